// The "quorvel" scheme's reading of a request URL: taking it apart, decoding the path for routing, and the
// safe-path gate in front of every local look-up. A path the gate passes stays inside the folder it is
// joined to, and the Hub's file reader never answers with a file outside the Hub's folder.

#include "apps/desktop/site/site_files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_support.hpp"

#include <fstream>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SECRET = "outside the hub";

// Made once: a Hub folder with a few files, and a file beside it that no URL may reach.
fs::path const& hub() {
    static fs::path const folder = [] {
        auto const root = fuzz::scratch_root() / "routing";
        fs::create_directories(root / "hub" / "assets");
        std::ofstream(root / "hub" / "index.html") << "<!doctype html>";
        std::ofstream(root / "hub" / "assets" / "app.js") << "main()";
        std::ofstream(root / "secret.txt") << SECRET;
        std::ofstream(root / "hub" / "assets" / "index.html") << "assets";
        return root / "hub";
    }();
    return folder;
}

bool stays_inside(std::string_view relative) {
    int depth = 0;
    for (auto const& part : fs::path(std::string(relative)).lexically_normal()) {
        if (part == "..")
            --depth;
        else if (part != "." && !part.empty())
            ++depth;
        if (depth < 0 || part.is_absolute())
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const url = fuzz::as_text(data, size);
    auto const target = site::split_request_url(url);
    QV_FUZZ_CHECK(!target.path.empty());
    QV_FUZZ_CHECK(target.path.find_first_of("?#") == std::string::npos);
    QV_FUZZ_CHECK(!target.query || target.query->find('#') == std::string::npos);
    QV_FUZZ_CHECK(url.find(target.path) != std::string_view::npos || target.path == "/");

    auto routed = site::routing_path(target.path);
    QV_FUZZ_CHECK(is_valid_utf8(routed));
    QV_FUZZ_CHECK(site::to_valid_utf8(routed) == routed);

    for (std::string_view candidate : {std::string_view(routed), url}) {
        if (!is_safe_relative_path(candidate))
            continue;
        QV_FUZZ_CHECK(candidate.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos);
        QV_FUZZ_CHECK(!candidate.starts_with('/'));
        QV_FUZZ_CHECK(stays_inside(candidate));
    }

    auto const file = site::read_site_file(hub(), routed);
    QV_FUZZ_CHECK(!file || file->bytes != SECRET);
    return 0;
}
