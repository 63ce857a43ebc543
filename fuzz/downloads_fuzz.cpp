// ".downloads.json" as restore reads it: a list that reads is written back to the same list, and every job
// that passes the checks names a download of its own game on the download server, with a well-formed digest
// and only acceptable notes.

#include "apps/desktop/downloads/download_saved.hpp"
#include "apps/desktop/games/manifest.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quorvel;

namespace {

// Read on its own, apart from the checks: the URL parses, is on the server, lies under the game's folder and
// has no dot segment in any spelling.
bool lies_under_game(std::string const& text, std::string const& id) {
    auto const url = Url::parse(text);
    if (!url || url->scheme != "https" || url->host != "dl.example.test" || url->port || url->fragment)
        return false;
    auto const prefix = "/files/games/" + id + "/";
    if (!url->path.starts_with(prefix) || url->path.size() == prefix.size())
        return false;
    std::string_view rest(url->path);
    while (!rest.empty()) {
        auto const slash = rest.find('/');
        auto const segment = to_lower_ascii(rest.substr(0, slash));
        if (segment == "." || segment == ".." || segment == "%2e" || segment == "%2e%2e" ||
            segment == ".%2e" || segment == "%2e.")
            return false;
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static constexpr std::string_view BASE = "https://dl.example.test/files";
    auto const list = downloads::read_saved_list(fuzz::as_text(data, size));
    if (!list)
        return 0;
    auto const written = downloads::serialize_saved_list(*list);
    auto const again = downloads::read_saved_list(written);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(*again == *list);
    QV_FUZZ_CHECK(downloads::serialize_saved_list(*again) == written);

    for (auto const& saved : *list) {
        auto const job = downloads::checked_job(saved, BASE);
        if (!job)
            continue;
        QV_FUZZ_CHECK(games::is_slug(job->id));
        QV_FUZZ_CHECK(games::is_version_folder_name(job->version));
        if (job->source) {
            QV_FUZZ_CHECK(downloads::is_download_url(job->source->url, BASE, job->id));
            QV_FUZZ_CHECK(lies_under_game(job->source->url, job->id));
            QV_FUZZ_CHECK(downloads::is_sha256_text(job->source->sha256));
        }
        for (auto const& [name, path] : job->notes) {
            QV_FUZZ_CHECK(downloads::is_notes_name(name));
            QV_FUZZ_CHECK(saved.notes.contains(name));
            QV_FUZZ_CHECK(path.starts_with("/api/hosted-notes/" + job->id + "/"));
            QV_FUZZ_CHECK(path.find("..") == std::string::npos);
        }
        // The checks are a fixed point: a checked job passes them again unchanged.
        auto const twice = downloads::checked_job(*job, BASE);
        QV_FUZZ_CHECK(twice.has_value() && *twice == *job);
    }
    return 0;
}
