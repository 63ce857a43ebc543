// The package manifest reader, from text and from a stream cut into pieces of any size: both forms agree,
// each keeps to the 1 MiB cap on its own, and an accepted manifest names only safe paths.
//
// Input: two bytes giving the stream's piece size, one byte that pads the text with trailing white space to
// 3 bytes below the cap up to 2 bytes above it when it is 250 to 255 (so the cap is reached without a
// megabyte of input, and rarely, since a padded text takes thousands of times longer to read), then the
// manifest's text.

#include "apps/desktop/games/manifest.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/path_oracle.hpp"

#include <algorithm>

using namespace quorvel;

namespace {

// The largest manifest read, written here on its own so that a cap changed in either form is caught.
constexpr std::size_t CAP = 1'048'576;

// Hands out the text in pieces whose lengths come from the input, as an archive entry does, and counts what
// it gave.
class PieceSource final : public archives::ByteSource {
  public:
    PieceSource(std::string_view text, unsigned piece) : m_text(text), m_piece(std::max(1u, piece)) {}
    Result<std::size_t> read(std::span<char> buffer) override {
        auto const n = std::min({buffer.size(), m_text.size(), std::size_t(m_piece)});
        std::copy_n(m_text.data(), n, buffer.data());
        m_text.remove_prefix(n);
        given += n;
        return n;
    }
    std::size_t given = 0;

  private:
    std::string_view m_text;
    unsigned m_piece;
};

bool refused_as_too_large(Result<games::PackageLayout> const& read) {
    return !read && read.error().message().ends_with("it is larger than 1 MiB");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto input = fuzz::as_text(data, size);
    unsigned const piece = fuzz::take_byte(input) * 64 + fuzz::take_byte(input);
    unsigned const pad = fuzz::take_byte(input);
    std::string text(input);
    if (pad >= 250 && text.size() < CAP - 3 + (pad - 250))
        text.resize(CAP - 3 + (pad - 250), ' ');
    static constexpr std::string_view ID = "star-jumper", VERSION = "1.2.0";

    auto const from_text = games::read_package_manifest(std::string_view(text), ID, VERSION);
    PieceSource source(text, piece);
    auto const from_stream = games::read_package_manifest(source, ID, VERSION);

    // Each form on its own: the text by its length, the stream by what it took, never more than one byte
    // past the cap.
    QV_FUZZ_CHECK(refused_as_too_large(from_text) == (text.size() > CAP));
    QV_FUZZ_CHECK(refused_as_too_large(from_stream) == (text.size() > CAP));
    QV_FUZZ_CHECK(source.given <= CAP + 1);

    QV_FUZZ_CHECK(from_text.has_value() == from_stream.has_value());
    if (!from_text) {
        QV_FUZZ_CHECK(from_text.error().message() == from_stream.error().message());
        QV_FUZZ_CHECK(from_text.error().message().starts_with("The package"));
        return 0;
    }
    QV_FUZZ_CHECK(*from_text == *from_stream);
    QV_FUZZ_CHECK(fuzz::looks_like_slug(from_text->path));
    QV_FUZZ_CHECK(fuzz::stays_inside(from_text->entry));
    QV_FUZZ_CHECK(!from_text->achievements || fuzz::stays_inside(*from_text->achievements));
    return 0;
}
