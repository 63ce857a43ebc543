// The package manifest reader, from text and from a stream cut into pieces of any size: both forms agree,
// and an accepted manifest names only safe paths.

#include "apps/desktop/games/manifest.hpp"
#include "fuzz/fuzz_support.hpp"

#include <algorithm>

using namespace quorvel;

namespace {

// Hands out the text in pieces whose lengths come from the input, as an archive entry does.
class PieceSource final : public games::ByteSource {
  public:
    PieceSource(std::string_view text, unsigned piece) : m_text(text), m_piece(std::max(1u, piece)) {}
    Result<std::size_t> read(std::span<char> buffer) override {
        auto const n = std::min({buffer.size(), m_text.size(), std::size_t(m_piece)});
        std::copy_n(m_text.data(), n, buffer.data());
        m_text.remove_prefix(n);
        return n;
    }

  private:
    std::string_view m_text;
    unsigned m_piece;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto input = fuzz::as_text(data, size);
    unsigned const piece = fuzz::take_byte(input) * 64 + fuzz::take_byte(input);
    static constexpr std::string_view ID = "star-jumper", VERSION = "1.2.0";

    auto const from_text = games::read_package_manifest(input, ID, VERSION);
    PieceSource source(input, piece);
    auto const from_stream = games::read_package_manifest(source, ID, VERSION);

    QV_FUZZ_CHECK(from_text.has_value() == from_stream.has_value());
    if (!from_text) {
        QV_FUZZ_CHECK(from_text.error().message() == from_stream.error().message());
        QV_FUZZ_CHECK(from_text.error().message().starts_with("The package"));
        return 0;
    }
    QV_FUZZ_CHECK(*from_text == *from_stream);
    QV_FUZZ_CHECK(games::is_slug(from_text->path));
    QV_FUZZ_CHECK(games::is_safe_entry_path(from_text->entry));
    QV_FUZZ_CHECK(!from_text->achievements || games::is_safe_entry_path(*from_text->achievements));
    return 0;
}
