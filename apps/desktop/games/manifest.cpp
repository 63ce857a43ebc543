/*
 * Reads and checks a game package's manifest and holds the character rules for game ids, versions
 * and entry paths. File, byte stream and text inputs all end in the text reader. It refuses text
 * over the size cap, parses the JSON and refuses repeated manifest keys, and checks the five
 * fields in object or five-element array form. It then compares id and version with the job's and
 * applies the default path and entry. ManifestPositions scans the already-valid text again to add
 * line and column to the shape faults found on the parsed value. hosted_file_name maps package
 * files to the names the hosted copy uses.
 */
#include "apps/desktop/games/manifest.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvel::games {

namespace {

// The byte cap shared by slugs and versions: a name of 64 bytes passes and one of 65 fails.
constexpr std::size_t MAX_NAME_BYTES = 64;

bool is_lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_ascii_alnum(char c) {
    return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z');
}

// One cause for both size checks, so the text reader and the stream reader refuse an oversized
// manifest with the same message.
constexpr std::string_view MANIFEST_TOO_LARGE = "it is larger than 1 MiB";

// Every parse and shape fault goes through here, so each appears as "The package's manifest can't
// be read: {cause}".
UserError unreadable(std::string_view cause) {
    return UserError("The package's manifest can't be read").because(cause);
}

// Where each part of a manifest's text ends, so that shape faults found on the parsed value can name the
// place where a streaming reader would have stopped. The text is already known to be valid JSON.
class ManifestPositions {
  public:
    explicit ManifestPositions(std::string_view text) : m_text(text) {}

    struct Member {
        std::string key;
        std::size_t value_last; // offset of the last byte of the member's value
    };

    // Offset of the last byte of the whole value, and the members (object) or elements (array) in order.
    std::size_t value_last = 0;
    std::vector<Member> members;
    std::vector<std::size_t> elements;

    // Walks only the top level. For an object it records each member's key and the last byte of
    // its value. For an array it records the last byte of each element. value_last is the closing
    // bracket, or for a scalar its last byte. For `{"version":"1.0"}` the closing brace sits at
    // offset 16, which at() reports as column 17.
    void scan() {
        std::size_t pos = skip_space(0);
        char const first = m_text[pos];
        if (first == '{') {
            pos = skip_space(pos + 1);
            while (m_text[pos] != '}') {
                std::size_t const key_end = skip_value(pos);
                // The key's raw text, quotes included, is parsed again so that escapes in it are
                // decoded before the key is compared.
                auto key = parse_json(m_text.substr(pos, key_end - pos));
                // Skips the space after the key, then the ':' itself, then the space before the
                // value.
                pos = skip_space(skip_space(key_end) + 1); // past ':'
                std::size_t const end = skip_value(pos);
                // A key that fails to decode becomes the empty string, which manifest_field_index
                // maps to Ignored.
                members.push_back({key ? key->get<std::string>() : std::string(), end - 1});
                pos = skip_space(end);
                if (m_text[pos] == ',')
                    pos = skip_space(pos + 1);
            }
            value_last = pos;
        } else if (first == '[') {
            pos = skip_space(pos + 1);
            while (m_text[pos] != ']') {
                std::size_t const end = skip_value(pos);
                elements.push_back(end - 1);
                pos = skip_space(end);
                if (m_text[pos] == ',')
                    pos = skip_space(pos + 1);
            }
            value_last = pos;
        } else {
            value_last = skip_value(pos) - 1;
        }
    }

    std::string at(std::size_t offset) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < offset && i < m_text.size(); ++i)
            if (m_text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
    }

  private:
    std::size_t skip_space(std::size_t pos) const {
        while (pos < m_text.size() &&
               (m_text[pos] == ' ' || m_text[pos] == '\t' || m_text[pos] == '\n' || m_text[pos] == '\r'))
            ++pos;
        return pos;
    }

    std::size_t
    skip_string(std::size_t pos) const { // pos at the opening quote; gives the offset past the closing one
        // A backslash skips the byte after it, so an escaped quote does not end the string.
        ++pos;
        while (m_text[pos] != '"')
            pos += m_text[pos] == '\\' ? 2 : 1;
        return pos + 1;
    }

    // Gives the offset just past the value. Brackets are counted to find the matching close, with
    // strings skipped so that brackets inside them are not counted. A number, true, false or null
    // ends at the first delimiter or white space.
    std::size_t skip_value(std::size_t pos) const {
        char const c = m_text[pos];
        if (c == '"')
            return skip_string(pos);
        if (c == '{' || c == '[') {
            int depth = 0;
            do {
                char const d = m_text[pos];
                if (d == '"') {
                    pos = skip_string(pos);
                    continue;
                }
                if (d == '{' || d == '[')
                    ++depth;
                else if (d == '}' || d == ']')
                    --depth;
                ++pos;
            } while (depth > 0);
            return pos;
        }
        while (pos < m_text.size() &&
               std::string_view(",]} \t\r\n").find(m_text[pos]) == std::string_view::npos)
            ++pos;
        return pos;
    }

    std::string_view m_text;
};

// Used as the parser's duplicate hook. A repeated key is an error only at the top level and only
// for the five manifest keys, so other keys may repeat freely.
bool is_manifest_key(std::string_view key, std::size_t depth) {
    return depth == 0 && manifest_field_index(key) != ManifestField::Ignored;
}

// Checks one of the five values: `id` and `version` must be strings, the others strings or null.
std::optional<std::string> type_fault(ManifestField field, Json const& value) {
    bool const nullable = field != ManifestField::Id && field != ManifestField::Version;
    if (value.is_string() || (nullable && value.is_null()))
        return std::nullopt;
    return "invalid type: " + json_type_name(value) + ", expected " +
           (nullable ? "a string or null" : "a string");
}

// An absent field (null pointer) and an explicit JSON null both give nullopt.
std::optional<std::string> optional_text(Json const* value) {
    if (value == nullptr || value->is_null())
        return std::nullopt;
    return value->get<std::string>();
}

// Syntax faults, repeated keys, trailing text and a byte-order mark come back from parse_json
// before any shape check runs. Positions are scanned only once the text is known to be valid JSON.
Result<Manifest> parse_manifest(std::string_view text) {
    JsonReadOptions options;
    options.duplicate_is_error = &is_manifest_key;
    auto parsed = parse_json(text, options);
    if (!parsed)
        return unexpected(unreadable(parsed.error().message()));
    Json const& value = *parsed;
    ManifestPositions positions(text);
    positions.scan();

    // Indexed by the ManifestField value, Id 0 to Achievements 4. A null pointer means the field
    // was not given.
    std::array<Json const*, 5> fields{};
    if (value.is_object()) {
        // Members are taken in text order, so the first faulty field in the text is reported at
        // its own position. Because repeated manifest keys were already refused, value.at finds
        // the one value of each key.
        for (auto const& member : positions.members) {
            ManifestField const field = manifest_field_index(member.key);
            if (field == ManifestField::Ignored)
                continue;
            Json const& v = value.at(member.key);
            if (auto fault = type_fault(field, v))
                return unexpected(unreadable(*fault + positions.at(member.value_last)));
            fields[static_cast<std::size_t>(field)] = &v;
        }
        // id is checked before version, so a manifest lacking both reports `id`, at the object's
        // closing brace.
        for (auto const& [field, name] :
             {std::pair{ManifestField::Id, "id"}, {ManifestField::Version, "version"}})
            if (fields[static_cast<std::size_t>(field)] == nullptr)
                return unexpected(unreadable("missing field `" + std::string(name) + "`" +
                                             positions.at(positions.value_last)));
    } else if (value.is_array()) {
        std::size_t const count = value.size();
        // Array form is positional: id, version, path, entry, achievements. Types of up to the
        // first five elements are checked before the length, so a wrong type is reported ahead of
        // a wrong count.
        for (std::size_t i = 0; i < count && i < fields.size(); ++i) {
            if (auto fault = type_fault(static_cast<ManifestField>(i), value[i]))
                return unexpected(unreadable(*fault + positions.at(positions.elements[i])));
            fields[i] = &value[i];
        }
        // For `["abc","1.0"]` the count is 2 and the closing bracket is at offset 12, so the fault
        // is reported at column 13.
        if (count != fields.size())
            return unexpected(unreadable("invalid length " + std::to_string(count) +
                                         ", expected struct Manifest with 5 elements" +
                                         positions.at(positions.value_last)));
    } else {
        return unexpected(unreadable("invalid type: " + json_type_name(value) + ", expected struct Manifest" +
                                     positions.at(positions.value_last)));
    }
    // fields[0] and fields[1] are set here on both paths: the object path returned if either was
    // missing, and the array path needs exactly five elements.
    return Manifest{
        .id = fields[0]->get<std::string>(),
        .version = fields[1]->get<std::string>(),
        .path = optional_text(fields[2]),
        .entry = optional_text(fields[3]),
        .achievements = optional_text(fields[4]),
    };
}

// Identity is checked first, so a package for the wrong game is reported as such even when its
// paths are invalid too. The default path is the id itself, so an id such as "Abc" fails the slug
// check.
Result<PackageLayout> check_manifest(Manifest manifest, std::string_view id, std::string_view version) {
    if (manifest.id != id || manifest.version != version)
        return fail("The package is " + manifest.id + " " + manifest.version + ", not " + std::string(id) +
                    " " + std::string(version) + ".");
    PackageLayout layout{
        .path = manifest.path.value_or(manifest.id),
        .entry = manifest.entry.value_or(std::string(default_manifest_entry())),
        .achievements = std::move(manifest.achievements),
    };
    if (!is_slug(layout.path) || !is_safe_entry_path(layout.entry) ||
        (layout.achievements && !is_safe_entry_path(*layout.achievements)))
        return fail("The package's manifest has an invalid path, entry or achievements file.");
    return layout;
}

} // namespace

bool is_slug(std::string_view text) {
    if (text.empty() || text.size() > MAX_NAME_BYTES || !is_lower_or_digit(text.front()))
        return false;
    for (char const c : text)
        if (!is_lower_or_digit(c) && c != '-')
            return false;
    return true;
}

bool is_valid_version(std::string_view text) {
    // Only the exact texts "." and ".." are excluded, so ".hidden" and "..1" are valid versions.
    if (text.empty() || text.size() > MAX_NAME_BYTES || text == "." || text == "..")
        return false;
    for (char const c : text)
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

bool is_version_folder_name(std::string_view text) {
    return is_valid_version(text) && !text.starts_with('.');
}

// After the shared relative-path check, the text is split on '/'. Any empty segment (from a
// leading, trailing or doubled slash) or a "." segment refuses the path. Segments that only start
// with a dot, such as ".b", pass.
bool is_safe_entry_path(std::string_view text) {
    if (text.empty() || !is_safe_relative_path(text))
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = text.find('/', start);
        std::string_view const segment =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        if (segment.empty() || segment == ".")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

ManifestField manifest_field_index(std::string_view key) {
    if (key == "id")
        return ManifestField::Id;
    if (key == "version")
        return ManifestField::Version;
    if (key == "path")
        return ManifestField::Path;
    if (key == "entry")
        return ManifestField::Entry;
    if (key == "achievements")
        return ManifestField::Achievements;
    return ManifestField::Ignored;
}

std::string_view default_manifest_entry() {
    return "dist/index.html";
}

Result<PackageLayout> read_package_manifest(std::string_view text, std::string_view id,
                                            std::string_view version) {
    // The check is strictly greater than, so a manifest of exactly MAX_MANIFEST_BYTES is still
    // parsed.
    if (text.size() > MAX_MANIFEST_BYTES)
        return unexpected(unreadable(MANIFEST_TOO_LARGE));
    QV_ASSIGN_OR_RETURN(Manifest manifest, parse_manifest(text));
    return check_manifest(std::move(manifest), id, version);
}

Result<PackageLayout> read_package_manifest(archives::ByteSource& source, std::string_view id,
                                            std::string_view version) {
    // A manifest is a few hundred bytes: the stream is never read past the cap, however much it would give.
    std::string text;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        // Leaves room for exactly one byte past the cap, which is enough to tell an oversized
        // stream without reading more of it. After 1 MiB has been read, room is 1, and one more
        // byte makes the size cap + 1, which is refused. room never reaches 0, since the loop
        // returns as soon as the size passes the cap.
        std::size_t const room = MAX_MANIFEST_BYTES + 1 - text.size();
        auto got = source.read(std::span<char>(buffer.data(), std::min(buffer.size(), room)));
        if (!got)
            return unexpected(unreadable(got.error().message()));
        // Only a read of zero bytes ends the stream. A source that fails on its last read is
        // reported even when every byte has already arrived.
        if (*got == 0)
            break;
        text.append(buffer.data(), *got);
        if (text.size() > MAX_MANIFEST_BYTES)
            return unexpected(unreadable(MANIFEST_TOO_LARGE));
    }
    return read_package_manifest(std::string_view(text), id, version);
}

Result<PackageLayout> read_package_manifest_file(std::filesystem::path const& file, std::string_view id,
                                                 std::string_view version) {
    // Opened, read and closed on every path before this returns.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return unexpected(unreadable(errno_text(errno)));
    class FileSource final : public archives::ByteSource {
      public:
        explicit FileSource(int fd) : m_fd(fd) {}
        // A read interrupted by a signal is retried. Any other error becomes the manifest's cause,
        // and 0 at end of file ends the stream reader's loop.
        Result<std::size_t> read(std::span<char> buffer) override {
            for (;;) {
                ssize_t const n = ::read(m_fd, buffer.data(), buffer.size());
                if (n >= 0)
                    return static_cast<std::size_t>(n);
                if (errno != EINTR)
                    return fail(errno_text(errno));
            }
        }

      private:
        int m_fd;
    } source(fd.get());
    return read_package_manifest(source, id, version);
}

// The checks run in order. Exact matches for the start page and the declared achievements file
// come first. Other files must lie under the start page's folder and are renamed relative to it.
// With entry "dist/index.html" the folder is "dist/", so "dist/js/app.js" becomes "js/app.js" and
// "assets/logo.png" gives nothing.
std::optional<std::string> hosted_file_name(PackageLayout const& layout, std::string_view package_path) {
    std::string_view const entry = layout.entry;
    if (package_path == entry)
        return "game.html";
    if (layout.achievements && package_path == *layout.achievements)
        return "achievements.json";
    std::size_t const slash = entry.rfind('/');
    // A start page at the top level has no folder, so every package path is taken whole as its own
    // relative name.
    bool const in_folder = slash != std::string_view::npos && slash != 0;
    std::string_view relative = package_path;
    if (in_folder) {
        std::string_view const folder = entry.substr(0, slash + 1); // with its "/"
        if (!package_path.starts_with(folder))
            return std::nullopt;
        relative = package_path.substr(folder.size());
    }
    std::string_view const entry_name = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
    // A file that would take the hosted start page's name, or that has the same name as the start
    // page beside it, is left out.
    if (relative == "game.html" || relative == entry_name)
        return std::nullopt;
    // "achievements.json" is left out only when the layout declares an achievements file;
    // otherwise it passes as an ordinary file.
    if (relative == "achievements.json" && layout.achievements)
        return std::nullopt;
    return std::string(relative);
}

} // namespace quorvel::games
