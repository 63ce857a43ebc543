/*
 * Splits a request URL into its path and query, maps a URL path to a file below a root folder, and
 * reads that file whole with a content type. site_file_path drops leading slashes, rejects paths
 * that is_safe_relative_path refuses, and turns a folder into its "index.html". find_site_file,
 * read_site_file and has_site_file all start from it. find_site_file tells an absent file (an
 * empty optional) from a read failure (an error), while read_site_file folds both into nothing.
 * The Hub helpers pick the Hub folder and answer its index, or a 500 text.
 */
#include "apps/desktop/site/site_files.hpp"

#include "apps/desktop/games/content_type.hpp"
#include "apps/desktop/site/responses.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "shell/app.hpp"

#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace quorvel::site {

RequestTarget split_request_url(std::string_view url) {
    // The fragment never belongs to the request; everything before the path is the scheme and the authority.
    url = url.substr(0, url.find('#'));
    if (auto const scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        url.remove_prefix(scheme_end + 3);
        auto const path_start = url.find_first_of("/?");
        url.remove_prefix(path_start == std::string_view::npos ? url.size() : path_start);
    }
    RequestTarget target;
    // The first "?" splits, so "q=1?2" keeps its second "?" in the query.
    auto const question = url.find('?');
    target.path = std::string(url.substr(0, question));
    // A lone trailing "?" still sets the query, to an empty string.
    if (question != std::string_view::npos)
        target.query = std::string(url.substr(question + 1));
    if (target.path.empty())
        target.path.push_back('/'); // not `= "/"`: g++ 12 warns falsely (-Wrestrict) about that assignment here
    return target;
}

namespace {

// The file a URL path names below `root`: a folder means its "index.html". Nothing for an unsafe path.
std::optional<std::filesystem::path> site_file_path(std::filesystem::path const& root, std::string_view url_path) {
    // "///assets//app.js" becomes "assets//app.js", and "" or "/" becomes empty, which names the
    // root itself.
    while (url_path.starts_with('/'))
        url_path.remove_prefix(1);
    if (!is_safe_relative_path(url_path))
        return std::nullopt;
    std::filesystem::path joined = root / std::filesystem::path(std::string(url_path));
    // This is reached only when the root is empty too, as hub_dir may return; "." then looks in
    // the working folder.
    if (joined.empty())
        joined = ".";
    std::error_code ec;
    // The error_code form makes a failed status check count as "not a folder" instead of throwing;
    // the read below then reports the problem. "/assets" with no index.html inside ends as a
    // missing file.
    if (std::filesystem::is_directory(joined, ec))
        joined /= "index.html";
    return joined;
}

} // namespace

Result<std::optional<SiteFile>> find_site_file(std::filesystem::path const& root, std::string_view url_path) {
    auto const path = site_file_path(root, url_path);
    if (!path)
        return std::optional<SiteFile>();
    int error = 0;
    auto bytes = read_file(*path, &error);
    if (!bytes) {
        // means_absent sorts the code read_file leaves in `error`. Absent files give an empty
        // optional; other failures carry the system's reason up.
        if (means_absent(error))
            return std::optional<SiteFile>();
        return unexpected(std::move(bytes).error());
    }
    // The type comes from the final path, so "/docs" gets the type of "docs/index.html".
    return std::optional<SiteFile>(
        SiteFile{std::move(*bytes), std::string(games::content_type_for(path->string()))});
}

std::optional<SiteFile> read_site_file(std::filesystem::path const& root, std::string_view url_path) {
    auto found = find_site_file(root, url_path);
    // A read error and an absent file both end as nullopt here.
    return found ? std::move(*found) : std::nullopt;
}

bool has_site_file(std::filesystem::path const& root, std::string_view url_path) {
    auto const path = site_file_path(root, url_path);
    if (!path)
        return false;
    // Not blocking on a pipe or a device that someone put there: only a regular file counts.
    UniqueFd const fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

shell::SchemeResponse unreadable_hub_response(UserError const& cause) {
    // The body is the unreadable text, then the cause's reason, as in "Quorvel can't read the
    // Hub's files: Too many open files".
    return no_cache_response(500, "text/plain; charset=utf-8",
                             UserError(std::string(UNREADABLE_HUB_TEXT)).because(cause).message());
}

std::filesystem::path hub_dir(shell::App& app) {
    // An empty variable counts as unset.
    if (char const* value = std::getenv(std::string(HUB_DIR_ENV).c_str()); value && *value)
        return value;
    auto resources = app.paths().resource_dir();
    if (!resources)
        return {};
    return *resources / "hub";
}

shell::SchemeResponse hub_index_response(std::filesystem::path const& hub) {
    auto file = find_site_file(hub, "index.html");
    // An error answers with its reason, while an empty optional means the index is absent.
    if (!file)
        return unreadable_hub_response(file.error());
    if (*file)
        return no_cache_response(200, (*file)->content_type, std::move((*file)->bytes));
    return no_cache_response(500, "text/plain; charset=utf-8", std::string(MISSING_HUB_TEXT));
}

shell::SchemeResponse hub_index_response(shell::App& app) {
    return hub_index_response(hub_dir(app));
}

} // namespace quorvel::site
