#pragma once

// The updater service: asks the site for a release description, downloads the release package, checks its
// minisign signature and puts it in place of the running AppImage, then starts the new program.
//
// `UpdaterService` is built once at start-up and shared for the whole process; it owns its own HTTP client
// (no cookie store: nothing of the user's session goes with update requests). Each check builds an `Updater`
// from the settings of that moment. Every method may be called from any thread except the HTTP client's I/O
// thread. `check` and `download_and_install` hold no thread while they wait: they run as coroutines on the
// run time's workers, put the flushing, checking and renaming of the package on its blocking pool, and give
// their outcome to a callback. A transfer that brings (almost) nothing for a while fails, as does a
// connection that is not made in time, so that a stalled server ends a check or an install.
//
// Only an AppImage replaces itself: it is the one kind of install whose file belongs to the user. Any other
// install (a distribution package, a build tree) is managed by the system, and installing says so before a
// byte is downloaded. The package streams into a new file beside the AppImage, never whole into memory, and
// its signature is checked on that file before it is renamed over the program.

#include "base/result.hpp"
#include "platform/minisign.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {
class HttpClient;
}
namespace quorvel::runtime {
class Runtime;
}

namespace quorvel::platform {

// What a release description offers.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;       // the package: https, or plain http to this computer
    std::string signature; // a minisign signature of the package
};

// Reads a release description: a JSON object with "version", optional "notes" and "pub_date", and the
// package's "url" and "signature" either at the top level or inside "platforms" under `platform_key`.
Result<Release> parse_release(std::string_view body, std::string_view platform_key);

// Starts a program in place of this process. Implementations never return on success, except fakes.
class Restarter {
  public:
    virtual ~Restarter() = default;
    // `args` are the process's arguments, the first being the program's name as it was started; the new
    // program gets `program` as its first argument instead and the rest unchanged.
    virtual Result<void> restart(std::filesystem::path const& program,
                                 std::vector<std::string> const& args) = 0;
};

// Replaces this process by the program (execve) with the same environment. Descriptors other than the
// standard three are closed on the way, so that the new program inherits no socket or file of this one.
class ExecRestarter final : public Restarter {
  public:
    Result<void> restart(std::filesystem::path const& program, std::vector<std::string> const& args) override;
};

// Where the running program can be replaced: the AppImage file, resolved and checked. Fails with the
// sentence to show when the program is not an AppImage or its file can't be replaced.
Result<std::filesystem::path> replaceable_appimage(std::optional<std::filesystem::path> const& appimage);

// Writes `package` to a new file beside `target`, flushes it to disk, makes it executable (0755) and
// renames it over `target`, so that the file at `target` is always a whole program. The new file is removed
// on failure.
Result<void> replace_program(std::filesystem::path const& target, std::string_view package);

// The largest package an install takes, whatever the server declares.
inline constexpr std::uint64_t UPDATE_PACKAGE_CEILING = std::uint64_t{2} << 30;

// One check's settings.
struct UpdaterSettings {
    // May hold the placeholders {{target}}, {{arch}} and {{current_version}}; must be https, or plain http to
    // a loopback host (nothing leaves the computer: the demo's site).
    std::string endpoint;
    std::string public_key; // the base64 text of a minisign public-key file
    std::string current_version;
    std::string target;
    std::string arch;
    std::string platform_key; // the release description's key for this platform's package
};

class Updater;

class UpdaterService : public std::enable_shared_from_this<UpdaterService> {
  public:
    struct Options {
        std::string user_agent;
        // The AppImage this process runs from (`running_appimage`), if any.
        std::optional<std::filesystem::path> appimage;
        std::vector<std::string> args; // the process's arguments, given again to the new program
        std::shared_ptr<Restarter> restarter;
        std::optional<std::filesystem::path> extra_ca_file; // trusted besides the system store (tests)
        std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
        // A request fails once fewer than `low_speed_limit` bytes a second arrive over `low_speed_time`
        // (an answer's head counts as nothing until it is there).
        std::uint64_t low_speed_limit = 1;
        std::chrono::milliseconds low_speed_time{std::chrono::seconds(30)};
        std::uint64_t package_ceiling = UPDATE_PACKAGE_CEILING;
    };

    // Fails only when the HTTP client can't be built.
    static Result<std::shared_ptr<UpdaterService>> create(Options options);
    ~UpdaterService();

    // Fails when the endpoint is neither an https URL nor an http one on this computer, or the public key
    // can't be read.
    Result<Updater> updater(UpdaterSettings const& settings) const;

    // Cancels the requests in flight; for the end of the process.
    void shutdown();

  private:
    friend class Updater;
    UpdaterService(Options options, std::shared_ptr<net::HttpClient> client);

    Options const m_options;
    std::shared_ptr<net::HttpClient> const m_client;
};

class Updater {
  public:
    // Called once per piece of the package received, with its length and the length the server declared.
    using ChunkCallback =
        std::function<void(std::size_t length, std::optional<std::uint64_t> declared_total)>;
    using CheckDone = std::function<void(Result<std::optional<Release>>)>;
    // Whether the new program had been put in place when an install ended without the process ending.
    enum class Placed { no, yes };
    using InstallDone = std::function<void(Result<void>, Placed)>;

    std::string const& current_version() const { return m_current_version; }

    // Asks the endpoint: nothing when it answers 204, the release it describes on another 2xx answer. A
    // failure says in one sentence which case it is: no answer, an answer that is no success, one that
    // stopped, or one that can't be read (with the reason after ": ").
    // `done` runs once, on a worker of `rt`.
    void check(runtime::Runtime& rt, CheckDone done) const;

    // Downloads the package into a new file beside the AppImage, checks its signature, renames it over the
    // program and restarts it: on success `done` runs only when the restarter returns (in tests). Nothing is
    // written where the program runs before the signature holds; a failure removes the new file. The
    // callbacks run on workers of `rt`.
    void download_and_install(runtime::Runtime& rt, Release release, ChunkCallback on_chunk,
                              InstallDone done) const;

  private:
    friend class UpdaterService;
    Updater(std::shared_ptr<UpdaterService const> service, std::string endpoint, MinisignKey key,
            UpdaterSettings const& settings);

    std::shared_ptr<UpdaterService const> m_service;
    std::string m_endpoint;
    MinisignKey m_key;
    std::string m_current_version;
    std::string m_platform_key;
};

} // namespace quorvel::platform
