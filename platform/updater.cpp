#include "platform/updater.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "net/http_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace quorvel::platform {

namespace {

constexpr std::string_view MANAGED_BY_THE_SYSTEM =
    "This copy of Quorvel is managed by the system: update it the way it was installed.";

// Nobody waits on an updater that can't even connect: the check runs on a worker that pages wait for.
constexpr std::chrono::seconds CONNECT_TIMEOUT{30};

Unexpected<UserError> fail_because(std::string message, std::string_view cause) {
    return unexpected(UserError(std::move(message)).because(cause));
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

bool is_https_url(std::string_view text) {
    auto const url = Url::parse(text);
    return url && url->scheme == "https" && !url->host.empty();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// An optional text field: absent and null give nothing; any other type is an error.
Result<std::optional<std::string>> optional_text(Json const& object, char const* key) {
    auto const it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return fail(std::string("The release description's \"") + key + "\" is not text.");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(Json const& object, char const* key) {
    QV_ASSIGN_OR_RETURN(auto value, optional_text(object, key));
    if (!value)
        return fail(std::string("The release description has no \"") + key + "\".");
    return std::move(*value);
}

// Writes all of `bytes`, across short writes and interruptions.
} // namespace

Result<Release> parse_release(std::string_view body, std::string_view platform_key) {
    auto parsed = parse_json(body);
    if (!parsed)
        return fail_because("The release description is not valid JSON", parsed.error().message());
    Json const& object = *parsed;
    if (!object.is_object())
        return fail("The release description is not a JSON object.");

    Release release;
    QV_ASSIGN_OR_RETURN(release.version, required_text(object, "version"));
    QV_ASSIGN_OR_RETURN(release.notes, optional_text(object, "notes"));
    QV_ASSIGN_OR_RETURN(release.pub_date, optional_text(object, "pub_date"));

    // A description for one platform names its package at the top level; one for several lists them.
    Json const* package = &object;
    if (!object.contains("url")) {
        auto const platforms = object.find("platforms");
        if (platforms == object.end() || !platforms->is_object())
            return fail("The release description names no package.");
        auto const entry = platforms->find(platform_key);
        if (entry == platforms->end() || !entry->is_object())
            return fail("The release description has no package for " + std::string(platform_key) + ".");
        package = &*entry;
    }
    QV_ASSIGN_OR_RETURN(release.url, required_text(*package, "url"));
    QV_ASSIGN_OR_RETURN(release.signature, required_text(*package, "signature"));
    if (!is_https_url(release.url))
        return fail("The release package's address is not an https URL: " + release.url);
    return release;
}

Result<void> ExecRestarter::restart(std::filesystem::path const& program,
                                    std::vector<std::string> const& args) {
    std::vector<std::string> strings{program.string()};
    if (args.size() > 1)
        strings.insert(strings.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (auto& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // The new program must not inherit our sockets, keyring connection or files; marking them is enough,
    // and leaves them working should exec fail.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), environ);
    return fail("Quorvel couldn't start its new version: " + errno_text(errno));
}

Result<std::filesystem::path> replaceable_appimage(std::optional<std::filesystem::path> const& appimage) {
    if (!appimage || appimage->empty())
        return fail(std::string(MANAGED_BY_THE_SYSTEM));
    if (!appimage->is_absolute())
        return fail("Quorvel can't tell where its AppImage is: " + appimage->string());
    std::error_code ec;
    // The link's target is what runs, and renaming over a link would only replace the link.
    auto const file = std::filesystem::canonical(*appimage, ec);
    if (ec)
        return fail_because("Quorvel can't find its AppImage " + appimage->string(), ec.message());
    if (!std::filesystem::is_regular_file(file, ec))
        return fail("Quorvel's AppImage " + file.string() + " is not a file.");
    if (::access(file.parent_path().c_str(), W_OK) != 0) {
        int const err = errno;
        return fail_because("Quorvel can't write to the folder of its AppImage " +
                                file.parent_path().string(),
                            errno_text(err));
    }
    return file;
}

Result<void> replace_program(std::filesystem::path const& target, std::string_view package) {
    auto const temp = unique_temp_path_beside(target, ".update");
    auto const failed = [&](int err) -> Result<void> {
        ::unlink(temp.c_str());
        return fail_because("Quorvel can't write its new version to " + target.parent_path().string(),
                            errno_text(err));
    };
    int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) {
        int const err = errno;
        return fail_because("Quorvel can't write its new version to " + target.parent_path().string(),
                            errno_text(err));
    }
    bool const written = write_all(fd, package) && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    int const write_err = written ? 0 : errno;
    if (::close(fd) != 0 && written)
        return failed(errno);
    if (!written)
        return failed(write_err);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return failed(errno);
    // The rename is on disk only once the folder is; a failure here leaves the new file in place anyway.
    int const dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<std::shared_ptr<UpdaterService>> UpdaterService::create(Options options) {
    net::HttpClient::Options client_options;
    client_options.user_agent = options.user_agent;
    client_options.extra_ca_file = options.extra_ca_file;
    client_options.connect_timeout = CONNECT_TIMEOUT;
    QV_ASSIGN_OR_RETURN(auto client, net::HttpClient::create(std::move(client_options)));
    return std::shared_ptr<UpdaterService>(new UpdaterService(std::move(options), std::move(client)));
}

UpdaterService::UpdaterService(Options options, std::shared_ptr<net::HttpClient> client)
    : m_options(std::move(options)), m_client(std::move(client)) {}

UpdaterService::~UpdaterService() = default;

void UpdaterService::shutdown() {
    m_client->shutdown();
}

Result<Updater> UpdaterService::updater(UpdaterSettings const& settings) const {
    std::string endpoint = replace_all(settings.endpoint, "{{target}}", settings.target);
    endpoint = replace_all(std::move(endpoint), "{{arch}}", settings.arch);
    endpoint = replace_all(std::move(endpoint), "{{current_version}}", settings.current_version);
    if (!is_https_url(endpoint))
        return fail("The update endpoint is not an https URL: " + endpoint);
    QV_ASSIGN_OR_RETURN(auto key, MinisignKey::parse(settings.public_key));
    return Updater(shared_from_this(), std::move(endpoint), key, settings);
}

Updater::Updater(std::shared_ptr<UpdaterService const> service, std::string endpoint, MinisignKey key,
                 UpdaterSettings const& settings)
    : m_service(std::move(service)), m_endpoint(std::move(endpoint)), m_key(key),
      m_current_version(settings.current_version), m_platform_key(settings.platform_key) {}

Result<std::optional<Release>> Updater::check() const {
    net::HttpRequest request{"GET", m_endpoint, {{"Accept", "application/json"}}, {}};
    auto response = m_service->m_client->fetch_blocking(std::move(request));
    if (!response)
        return fail(response.error().message);
    if (response->status == 204)
        return std::optional<Release>();
    if (!is_success(response->status))
        return fail("The update server answered " + response->status_text() + ".");
    QV_ASSIGN_OR_RETURN(auto release, parse_release(response->body, m_platform_key));
    return std::optional<Release>(std::move(release));
}

Result<void> Updater::download_and_install(Release const& release, ChunkCallback const& on_chunk) const {
    auto const& options = m_service->m_options;
    // Said before the download, which may be large, rather than after it.
    QV_ASSIGN_OR_RETURN(auto const target, replaceable_appimage(options.appimage));

    net::HttpRequest request{"GET", release.url, {{"Accept", "application/octet-stream"}}, {}};
    auto stream = m_service->m_client->open_blocking(std::move(request));
    if (!stream)
        return fail_because("Quorvel couldn't reach the download server", stream.error().message);
    if (!is_success(stream->head().status))
        return fail("Download request failed with status: " + stream->head().status_text());
    auto const total = stream->head().content_length();

    std::string package;
    for (;;) {
        auto piece = stream->read_some();
        if (!piece)
            return fail_because("The download broke off", piece.error().message);
        if (piece->empty())
            break;
        on_chunk(piece->size(), total);
        package.append(*piece);
    }

    QV_TRY(verify_minisign(m_key, package, release.signature));
    QV_TRY(replace_program(target, package));
    QV_CHECK(options.restarter != nullptr);
    return options.restarter->restart(target, options.args);
}

} // namespace quorvel::platform
