#include "apps/desktop/downloads/download_saved.hpp"

#include "apps/desktop/games/manifest.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvel::downloads {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

unsigned effective_port(Url const& url) {
    if (url.port)
        return *url.port;
    if (url.scheme == "https")
        return 443;
    if (url.scheme == "http")
        return 80;
    return 0;
}

bool has_user_info(std::string_view url) {
    auto const start = url.find("://");
    if (start == std::string_view::npos)
        return false;
    auto const authority = url.substr(start + 3, url.find_first_of("/?#", start + 3) - (start + 3));
    return authority.find('@') != std::string_view::npos;
}

Result<std::string> string_member(Json const& object, char const* key) {
    auto it = object.find(key);
    if (it == object.end())
        return fail(std::string("missing field `") + key + "`");
    if (!it->is_string())
        return fail(std::string("invalid type for `") + key + "`");
    return it->get<std::string>();
}

Result<Source> source_from_json(Json const& value) {
    if (!value.is_object())
        return fail("invalid type, expected struct Source");
    Source source;
    QV_ASSIGN_OR_RETURN(source.url, string_member(value, "url"));
    auto size = value.find("size");
    if (size == value.end())
        return fail("missing field `size`");
    if (!size->is_number_unsigned())
        return fail("invalid type for `size`");
    source.size = size->get<std::uint64_t>();
    QV_ASSIGN_OR_RETURN(source.sha256, string_member(value, "sha256"));
    return source;
}

Result<Saved> saved_from_json(Json const& value) {
    if (!value.is_object())
        return fail("invalid type, expected struct Saved");
    Saved saved;
    QV_ASSIGN_OR_RETURN(saved.id, string_member(value, "id"));
    QV_ASSIGN_OR_RETURN(saved.version, string_member(value, "version"));
    if (auto it = value.find("source"); it != value.end() && !it->is_null()) {
        QV_ASSIGN_OR_RETURN(saved.source, source_from_json(*it));
    }
    if (auto it = value.find("auto"); it != value.end()) {
        if (!it->is_boolean())
            return fail("invalid type for `auto`");
        saved.auto_ = it->get<bool>();
    }
    if (auto it = value.find("notes"); it != value.end()) {
        if (!it->is_object())
            return fail("invalid type for `notes`");
        for (auto const& [name, path] : it->items()) {
            if (!path.is_string())
                return fail("invalid type for a member of `notes`");
            saved.notes.emplace(name, path.get<std::string>());
        }
    }
    return saved;
}

void remove_quietly(fs::path const& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// A version a kept job of a game resumes; views into the kept records.
struct KeptVersion {
    std::string_view id;
    std::string_view version;

    auto operator<=>(KeptVersion const&) const = default;
};

// Deletes what an interrupted run left in one game's folder; partial files stay only when a kept job of the
// game resumes them.
void clear_leftovers(fs::path const& game_dir, std::span<KeptVersion const> kept_versions) {
    std::error_code ec;
    remove_quietly(game_dir / ".download.zip");
    fs::remove_all(game_dir / ".unpacking", ec);
    fs::path const partial = game_dir / DOWNLOAD_FOLDER;
    fs::directory_iterator it(partial, ec);
    if (ec)
        return;
    // One listing serves both the clearing and the question whether the folder is left empty: a restore
    // looks into every game's folder, and each further listing is several system calls per game.
    bool left_something = false;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return;
        std::string const name = it->path().filename().string();
        bool keep = false;
        if (name.size() >= 5 && (name.ends_with(".part") || name.ends_with(".json"))) {
            std::string_view const version = std::string_view(name).substr(0, name.size() - 5);
            keep = std::any_of(kept_versions.begin(), kept_versions.end(),
                               [&](KeptVersion const& kept) { return kept.version == version; });
        }
        std::error_code removed;
        if (keep || it->is_directory(ec) || !fs::remove(it->path(), removed))
            left_something = true;
    }
    // A file that arrived after the listing makes the removal fail, which leaves the folder as it is.
    if (!left_something)
        fs::remove(partial, ec);
}

// Writes the file's text record by record, as `dump_json(list, 2)` of `saved_to_json` of each would, without
// the whole list as one JSON value: that value costs several times the text, and the list is written again
// at every change of the queue.
// The text's length, counted by the same steps that write it, so that the text is made in one allocation
// (grown piece by piece, a long list's text would briefly need half as much again).
struct TextLength {
    std::size_t size = 0;
    TextLength& operator+=(char) { return ++size, *this; }
    TextLength& operator+=(std::string_view text) { return size += text.size(), *this; }
    void append(char const* begin, char const* end) { size += static_cast<std::size_t>(end - begin); }
};

template <class Out> class SavedListText {
  public:
    explicit SavedListText(Out& out) : m_out(out) {}

    void add(Saved const& saved) {
        m_out += m_count++ == 0 ? "[\n  {\n" : ",\n  {\n";
        member("    ", "id");
        string(saved.id);
        m_out += ",\n";
        member("    ", "version");
        string(saved.version);
        m_out += ",\n";
        member("    ", "source");
        if (saved.source) {
            m_out += "{\n";
            member("      ", "url");
            string(saved.source->url);
            m_out += ",\n";
            member("      ", "size");
            char digits[24];
            auto const end = std::to_chars(digits, digits + sizeof digits, saved.source->size).ptr;
            m_out.append(digits, end);
            m_out += ",\n";
            member("      ", "sha256");
            string(saved.source->sha256);
            m_out += "\n    }";
        } else {
            m_out += "null";
        }
        m_out += ",\n";
        member("    ", "auto");
        m_out += saved.auto_ ? "true" : "false";
        m_out += ",\n";
        member("    ", "notes");
        if (saved.notes.empty()) {
            m_out += "{}";
        } else {
            m_out += "{\n";
            bool first = true;
            for (auto const& [name, path] : saved.notes) {
                if (!first)
                    m_out += ",\n";
                first = false;
                m_out += "      ";
                string(name);
                m_out += ": ";
                string(path);
            }
            m_out += "\n    }";
        }
        m_out += "\n  }";
    }

    void end() { m_out += m_count == 0 ? "[]" : "\n]"; }

  private:
    void member(char const* indent, char const* name) {
        m_out += indent;
        m_out += '"';
        m_out += name;
        m_out += "\": ";
    }

    // Plain text goes as it stands; anything the JSON writer would escape or check goes through it.
    void string(std::string const& text) {
        bool const plain = std::all_of(text.begin(), text.end(), [](char c) {
            auto const byte = static_cast<unsigned char>(c);
            return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
        });
        if (plain) {
            m_out += '"';
            m_out += text;
            m_out += '"';
        } else {
            m_out += dump_json(Json(text));
        }
    }

    Out& m_out;
    std::size_t m_count = 0;
};

// Writes the text into `out`, made in one allocation.
template <class Records, class Get> void saved_list_text(Records const& records, Get get, std::string& out) {
    TextLength length;
    SavedListText counting(length);
    for (auto const& record : records)
        counting.add(get(record));
    counting.end();
    out.clear();
    out.reserve(length.size);
    SavedListText text(out);
    for (auto const& record : records)
        text.add(get(record));
    text.end();
}

} // namespace

Json source_to_json(Source const& source) {
    Json out = Json::object();
    out["url"] = source.url;
    out["size"] = source.size;
    out["sha256"] = source.sha256;
    return out;
}

Json saved_to_json(Saved const& saved) {
    Json out = Json::object();
    out["id"] = saved.id;
    out["version"] = saved.version;
    out["source"] = saved.source ? source_to_json(*saved.source) : Json(nullptr);
    out["auto"] = saved.auto_;
    Json notes = Json::object();
    for (auto const& [name, path] : saved.notes)
        notes[name] = path;
    out["notes"] = std::move(notes);
    return out;
}

std::string serialize_saved_list(std::vector<Saved> const& records) {
    std::string out;
    saved_list_text(
        records, [](Saved const& saved) -> Saved const& { return saved; }, out);
    return out;
}

void serialize_saved_jobs(Downloads::Jobs const& jobs, std::string& out) {
    saved_list_text(
        jobs, [](DownloadJob const& job) -> Saved const& { return job.saved; }, out);
}

Result<std::vector<Saved>> read_saved_list(std::string_view text) {
    // Each record is read from its own small JSON value as the reader reaches it: the whole list as one
    // value would cost several times the file's size.
    std::vector<Saved> out;
    std::string fault;
    auto const each = [&](Json&& element) {
        auto saved = saved_from_json(element);
        if (!saved) {
            fault = saved.error().message();
            return false;
        }
        out.push_back(std::move(*saved));
        return true;
    };
    auto const read = parse_json_array(text, each);
    if (!read)
        return unexpected(read.error());
    if (!fault.empty())
        return fail(fault);
    return out;
}

bool is_download_url(std::string_view url, std::string_view base, std::string_view id) {
    if (has_user_info(url) || url.find('\\') != std::string_view::npos)
        return false;
    auto const parsed = Url::parse(url);
    auto const server = Url::parse(base);
    if (!parsed || !server || parsed->host.empty() || parsed->fragment)
        return false;
    if (parsed->scheme != server->scheme || parsed->host != server->host ||
        effective_port(*parsed) != effective_port(*server))
        return false;
    std::string server_path = server->path;
    while (server_path.ends_with('/'))
        server_path.pop_back();
    std::string const prefix = server_path + "/games/" + std::string(id) + "/";
    if (!parsed->path.starts_with(prefix) || parsed->path.size() == prefix.size())
        return false;
    // The server would resolve "." and ".." segments (in any spelling) to a path outside the game's folder.
    std::string_view rest(parsed->path);
    rest.remove_prefix(server_path.size());
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto const end = std::min(rest.find('/', start), rest.size());
        std::string const segment = to_lower_ascii(percent_decode(rest.substr(start, end - start)));
        if (segment == "." || segment == ".." || segment.find('/') != std::string::npos ||
            segment.find('\\') != std::string::npos)
            return false;
        start = end + 1;
    }
    return true;
}

bool is_sha256_text(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

bool is_notes_name(std::string_view name) {
    if (name.empty())
        return true;
    // Letter-and-digit parts joined by single "-" signs; a name without "-" must also be a slug (lower case).
    std::size_t part = 0;
    for (char c : name) {
        if (c == '-') {
            if (part == 0)
                return false;
            part = 0;
        } else if (is_ascii_alnum(c)) {
            ++part;
        } else {
            return false;
        }
    }
    if (part == 0)
        return false;
    return name.find('-') != std::string_view::npos || games::is_slug(name);
}

std::map<std::string, std::string> kept_notes(std::string_view id, std::map<std::string, std::string> notes) {
    std::string const prefix = "/api/hosted-notes/" + std::string(id) + "/";
    std::map<std::string, std::string> kept;
    for (auto& [name, path] : notes) {
        if (is_notes_name(name) && path.starts_with(prefix) && path.find("..") == std::string::npos)
            kept.emplace(name, std::move(path));
    }
    return kept;
}

Result<Saved> checked_job(Saved saved, std::string_view base) {
    // A version beginning with "." could name the game's working folders (".download", ".unpacking").
    if (!games::is_slug(saved.id) || !games::is_version_folder_name(saved.version))
        return fail("That isn't a game the Hub lists.");
    if (saved.source &&
        (!is_download_url(saved.source->url, base, saved.id) || !is_sha256_text(saved.source->sha256)))
        return fail("That isn't a download the Hub lists.");
    saved.notes = kept_notes(saved.id, std::move(saved.notes));
    return saved;
}

void restore_downloads(Downloads& downloads) {
    std::vector<Saved> kept;
    if (auto text = read_file(downloads.dir / DOWNLOADS_FILE)) {
        if (auto records = read_saved_list(*text))
            kept = std::move(*records);
    }
    // A damaged or edited file must not point downloads or notes anywhere a page couldn't. The records that
    // pass stay in place, in file order.
    std::size_t passed = 0;
    for (auto& record : kept) {
        if (auto checked = checked_job(std::move(record), downloads.base))
            kept[passed++] = std::move(*checked);
    }
    kept.resize(passed);

    // The kept versions of each game, found by a search of one sorted list rather than a map of sets: a
    // restore of a long queue would otherwise hold a few allocations more per job.
    std::vector<KeptVersion> kept_versions;
    kept_versions.reserve(kept.size());
    for (auto const& record : kept)
        kept_versions.push_back({record.id, record.version});
    std::sort(kept_versions.begin(), kept_versions.end());

    std::error_code ec;
    fs::directory_iterator it(downloads.dir, ec);
    if (!ec) {
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec)
                break;
            std::string const name = it->path().filename().string();
            auto const first =
                std::lower_bound(kept_versions.begin(), kept_versions.end(), KeptVersion{name, {}});
            auto last = first;
            while (last != kept_versions.end() && last->id == name)
                ++last;
            clear_leftovers(it->path(), std::span<KeptVersion const>(first, last));
        }
    }
    kept_versions = {};
    // All at once: one write of the list, after the last job is queued.
    (void)enqueue_downloads(downloads, std::move(kept));
}

} // namespace quorvel::downloads
