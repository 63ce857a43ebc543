// Start-up of the whole program against a bare WebKitGTK window (startup_bare_window) that shows the same Hub
// page from a custom scheme, in one run:
//  - from the moment the process is started to the Hub's first frame on screen;
//  - the memory in use once the page has been idle for a few seconds: the native process alone, and the
//    native process with every process it started (web, network, sandbox helpers), as RSS and as PSS.
// Each program runs once to warm the disk caches, then the programs take turns for the timed runs. Prints
// each run, the medians and the ratios; never fails on them.
//
// Both programs load a copy of the sample Hub with one more script: after the second animation frame (the
// first one has then been painted) it asks for "/api/bench-painted". Quorvel passes that request on to the
// site, which here is a loopback server of this program that notes the time; the bare window writes
// "painted" on its standard output.
//
// Needs a display (bench/startup_bench.sh runs it under Xvfb when there is none).
//
//   startup_bench [--runs N] [--idle SECONDS] [--app PATH] [--bare PATH] [--hub FOLDER] [--verbose]

#include "testing/fake_site.hpp"
#include "testing/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto PAINT_TIMEOUT = std::chrono::seconds(60);
constexpr auto EXIT_GRACE = std::chrono::seconds(5);
constexpr auto SLICE = std::chrono::milliseconds(10);

constexpr std::string_view MARKER_PATH = "/api/bench-painted";
constexpr std::string_view MARKER_FILE = "startup_painted.js";
constexpr std::string_view MARKER_SCRIPT =
    "// The second animation frame after this script ran comes only once the first one is on screen.\n"
    "requestAnimationFrame(() => requestAnimationFrame(() => {\n"
    "  fetch(\"/api/bench-painted\", { cache: \"no-store\" });\n"
    "}));\n";

struct Options {
    int runs = 7;
    int idle_seconds = 5;
    fs::path app = QV_BENCH_APP;
    fs::path bare = QV_BENCH_BARE;
    fs::path hub = QV_BENCH_HUB;
    bool verbose = false;
};

// How a program tells that its page is painted.
enum class Marker { site_request, stdout_line };

struct Contender {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> extra_env; // NAME=VALUE
    Marker marker;
    fs::path home;
};

struct Sample {
    double painted_ms = 0;
    double native_rss_mib = 0;
    double tree_rss_mib = 0;
    double tree_pss_mib = 0;
    int processes = 0;
};

// The moment the loopback site saw the marker request. Written by the site's threads, read by the runner.
class PaintedSignal {
  public:
    void arm() {
        std::lock_guard lock(m_mutex);
        m_at.reset();
    }
    void note() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_at)
                m_at = Clock::now();
        }
        m_changed.notify_all();
    }
    std::optional<Clock::time_point> wait_for(Clock::duration timeout) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_at.has_value(); });
        return m_at;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Clock::time_point> m_at;
};

// Ends the benchmark with a message; thrown so that the temporary folders are still removed.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void die(std::string const& what) {
    throw Failure(what);
}

std::string read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(fs::path const& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        die("can't write " + path.string());
}

// The sample Hub copied into `to`, its index.html loading the marker script last.
void prepare_hub(fs::path const& from, fs::path const& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive, ec);
    if (ec)
        die("can't copy the Hub from " + from.string() + ": " + ec.message());
    std::string index = read_text(to / "index.html");
    if (index.empty())
        die("the Hub at " + from.string() + " has no index.html");
    std::string const tag = "<script src=\"/" + std::string(MARKER_FILE) + "\"></script>\n";
    auto const body_end = index.rfind("</body>");
    index.insert(body_end == std::string::npos ? index.size() : body_end, tag);
    write_text(to / "index.html", index);
    write_text(to / MARKER_FILE, MARKER_SCRIPT);
}

// This environment with the program's own home and XDG folders, no QUORVEL_ settings of the caller, and the
// contender's extra variables.
std::vector<std::string> child_environment(Contender const& c) {
    static constexpr std::string_view REPLACED[] = {
        "HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_STATE_HOME=", "QUORVEL_"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view const entry = *e;
        if (std::none_of(std::begin(REPLACED), std::end(REPLACED),
                         [&](std::string_view prefix) { return entry.starts_with(prefix); }))
            env.emplace_back(entry);
    }
    env.push_back("HOME=" + c.home.string());
    env.push_back("XDG_DATA_HOME=" + (c.home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (c.home / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (c.home / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (c.home / "state").string());
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The parent of every process now running, from /proc.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto const name = entry.path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // The command name in parentheses may hold spaces and parentheses: the fields start after the last
        // ")".
        std::string const stat = read_text(entry.path() / "stat");
        auto const close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (fields && state != 'Z')
            out[static_cast<pid_t>(std::stol(name))] = parent;
    }
    return out;
}

// `root` and every live process below it.
std::vector<pid_t> process_tree(pid_t root, std::map<pid_t, pid_t> const& parent_of) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (auto const& [pid, parent] : parent_of)
            if (parent == tree[i])
                tree.push_back(pid);
    return tree;
}

std::vector<pid_t> process_tree(pid_t root) {
    return process_tree(root, parents());
}

// A "Name:   N kB" field of a /proc file, in kB; 0 when it is missing.
long kb_field(fs::path const& file, std::string_view name) {
    std::istringstream in(read_text(file));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
}

std::string process_name(pid_t pid) {
    std::string name = read_text(fs::path("/proc") / std::to_string(pid) / "comm");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// Reaps every child that has ended (this program adopts the orphans of the programs it runs).
void reap_ended() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Those of `tree` still running below this program. Checking the parentage keeps a process id that was
// reused by another program out of it.
std::vector<pid_t> still_running(std::vector<pid_t> const& tree) {
    auto const ours = process_tree(getpid());
    std::vector<pid_t> out;
    for (pid_t p : tree)
        if (p != getpid() && std::find(ours.begin(), ours.end(), p) != ours.end())
            out.push_back(p);
    return out;
}

// Ends a run: the program is asked to close; whatever of it is still running after a grace period is
// stopped by its process id.
void stop(pid_t pid, std::vector<pid_t> const& tree, bool verbose) {
    kill(pid, SIGTERM);
    auto const deadline = Clock::now() + EXIT_GRACE;
    while (Clock::now() < deadline) {
        reap_ended();
        if (still_running(tree).empty())
            return;
        std::this_thread::sleep_for(SLICE);
    }
    for (pid_t p : still_running(tree)) {
        if (verbose)
            std::fprintf(stderr, "  stopping %d (%s), still running\n", p, process_name(p).c_str());
        kill(p, SIGKILL);
    }
    while (!still_running(tree).empty()) {
        reap_ended();
        std::this_thread::sleep_for(SLICE);
    }
}

// Reads from the pipe until it has seen a line "painted"; false when the program ended or time ran out.
bool wait_for_line(int fd, pid_t pid, Clock::time_point deadline, Clock::time_point& seen) {
    std::string received;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int const ready = poll(&p, 1, static_cast<int>(SLICE.count()));
        if (ready > 0) {
            char buffer[256];
            auto const n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            received.append(buffer, static_cast<std::size_t>(n));
            if (received.find("painted\n") != std::string::npos) {
                seen = Clock::now();
                return true;
            }
        } else if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return false;
        }
    }
    return false;
}

std::optional<Sample> run_once(Contender const& c, PaintedSignal& painted, Options const& options) {
    // Only the bare window reports on its standard output; the pipe stays open until the run ends, so that
    // no program is stopped by a write to a closed pipe.
    bool const reads_stdout = c.marker == Marker::stdout_line;
    int out[2] = {-1, -1};
    if (reads_stdout && pipe2(out, O_CLOEXEC) != 0)
        die("pipe2: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (reads_stdout)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    else if (!options.verbose)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!options.verbose)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    auto args = c.argv;
    auto env = child_environment(c);
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    painted.arm();
    pid_t pid = 0;
    auto const started = Clock::now();
    int const rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (reads_stdout)
        close(out[1]);
    if (rc != 0) {
        if (reads_stdout)
            close(out[0]);
        die("can't start " + c.argv[0] + ": " + std::strerror(rc));
    }
    struct ClosePipe {
        int fd;
        ~ClosePipe() {
            if (fd >= 0)
                close(fd);
        }
    } const pipe_end{out[0]};

    auto const deadline = started + PAINT_TIMEOUT;
    std::optional<Clock::time_point> seen;
    if (reads_stdout) {
        Clock::time_point at;
        if (wait_for_line(out[0], pid, deadline, at))
            seen = at;
    } else {
        while (!seen && Clock::now() < deadline) {
            seen = painted.wait_for(SLICE);
            if (!seen && waitpid(pid, nullptr, WNOHANG) == pid)
                break;
        }
    }
    if (!seen) {
        std::fprintf(stderr,
                     "startup_bench: %s never showed its page (run with --verbose to see its output)\n",
                     c.name.c_str());
        stop(pid, process_tree(pid), options.verbose);
        return std::nullopt;
    }

    Sample sample;
    sample.painted_ms = std::chrono::duration<double, std::milli>(*seen - started).count();
    std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
    auto const tree = process_tree(pid);
    long rss = 0;
    long pss = 0;
    for (pid_t p : tree) {
        auto const dir = fs::path("/proc") / std::to_string(p);
        long const process_rss = kb_field(dir / "status", "VmRSS");
        if (p == pid)
            sample.native_rss_mib = static_cast<double>(process_rss) / 1024.0;
        rss += process_rss;
        pss += kb_field(dir / "smaps_rollup", "Pss");
        if (options.verbose)
            std::fprintf(stderr, "  %-22s %6d %-24s RSS %7.1f MiB\n", c.name.c_str(), p,
                         process_name(p).c_str(), static_cast<double>(process_rss) / 1024.0);
    }
    sample.tree_rss_mib = static_cast<double>(rss) / 1024.0;
    sample.tree_pss_mib = static_cast<double>(pss) / 1024.0;
    sample.processes = static_cast<int>(tree.size());
    stop(pid, tree, options.verbose);
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto const n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

Sample medians(std::vector<Sample> const& samples) {
    auto const of = [&](auto field) {
        std::vector<double> values;
        for (auto const& s : samples)
            values.push_back(static_cast<double>(s.*field));
        return median(values);
    };
    Sample m;
    m.painted_ms = of(&Sample::painted_ms);
    m.native_rss_mib = of(&Sample::native_rss_mib);
    m.tree_rss_mib = of(&Sample::tree_rss_mib);
    m.tree_pss_mib = of(&Sample::tree_pss_mib);
    m.processes = static_cast<int>(of(&Sample::processes));
    return m;
}

double paired_ratio(std::vector<Sample> const& a, std::vector<Sample> const& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        ratios.push_back(a[i].painted_ms / b[i].painted_ms);
    return median(ratios);
}

void print_row(std::string const& name, Sample const& s) {
    std::printf("  %-28s %9.1f %10.1f %10.1f %10.1f %6d\n", name.c_str(), s.painted_ms, s.native_rss_mib,
                s.tree_rss_mib, s.tree_pss_mib, s.processes);
}

void print_ratio(std::string const& name, Sample const& a, Sample const& b) {
    std::printf("  %-28s %8.2fx %9.2fx %9.2fx %9.2fx\n", name.c_str(), a.painted_ms / b.painted_ms,
                a.native_rss_mib / b.native_rss_mib, a.tree_rss_mib / b.tree_rss_mib,
                a.tree_pss_mib / b.tree_pss_mib);
}

int usage() {
    std::fprintf(stderr, "usage: startup_bench [--runs N] [--idle SECONDS] [--app PATH] [--bare PATH] "
                         "[--hub FOLDER] [--verbose]\n");
    return 2;
}

std::optional<int> positive(char const* text) {
    char* end = nullptr;
    long const value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 1000)
        return std::nullopt;
    return static_cast<int>(value);
}

int run(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        bool const has_value = i + 1 < argc;
        if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--runs" && has_value) {
            auto n = positive(argv[++i]);
            if (!n)
                return usage();
            options.runs = *n;
        } else if (arg == "--idle" && has_value) {
            auto n = positive(argv[++i]);
            if (!n)
                return usage();
            options.idle_seconds = *n;
        } else if (arg == "--app" && has_value) {
            options.app = argv[++i];
        } else if (arg == "--bare" && has_value) {
            options.bare = argv[++i];
        } else if (arg == "--hub" && has_value) {
            options.hub = argv[++i];
        } else {
            return usage();
        }
    }
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
        die("needs a display; bench/startup_bench.sh runs it under Xvfb");
    for (auto const& program : {options.app, options.bare})
        if (access(program.c_str(), X_OK) != 0)
            die(program.string() + " is not a program that can be run; build it first");

    // The programs' web processes outlive them by a moment: adopting them lets each run end only when all
    // of them are gone, and reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    testing::TempDir temp;
    auto const hub = temp.path() / "hub";
    prepare_hub(options.hub, hub);

    PaintedSignal painted;
    testing::FakeSite site;
    site.add_handler(std::string(MARKER_PATH), [&](testing::FakeRequest const&) {
        painted.note();
        testing::FakeResponse response;
        response.status = 204;
        return response;
    });
    site.add_prefix_handler("/api/", [](testing::FakeRequest const&) {
        testing::FakeResponse response;
        response.headers.emplace_back("Content-Type", "application/json");
        response.headers.emplace_back("Cache-Control", "no-cache");
        response.body = "{\"ok\":true}";
        return response;
    });

    std::vector<Contender> contenders{
        {"quorvel",
         {options.app.string()},
         {"QUORVEL_REMOTE=" + site.url(), "QUORVEL_DOWNLOADS_URL=" + site.url(),
          "QUORVEL_HUB_DIR=" + hub.string()},
         Marker::site_request,
         temp.path() / "home-quorvel"},
        {"bare window",
         {options.bare.string(), hub.string()},
         {},
         Marker::stdout_line,
         temp.path() / "home-bare"},
        {"bare window, sandbox on",
         {options.bare.string(), hub.string(), "--sandbox"},
         {},
         Marker::stdout_line,
         temp.path() / "home-bare-sandbox"},
    };
    for (auto const& c : contenders)
        fs::create_directories(c.home);

    std::printf("Start-up: %d runs each after one warm-up, memory read after %d s idle\n", options.runs,
                options.idle_seconds);
    std::printf("  %-28s %9s %10s %10s %10s %6s\n", "run", "painted ms", "native MiB", "tree RSS", "tree PSS",
                "procs");
    std::fflush(stdout);
    std::vector<std::vector<Sample>> samples(contenders.size());
    for (int round = 0; round <= options.runs; ++round) {
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            auto const sample = run_once(contenders[i], painted, options);
            if (!sample)
                return 1;
            if (round == 0)
                continue;
            samples[i].push_back(*sample);
            print_row(contenders[i].name + " #" + std::to_string(round), *sample);
        }
        std::fflush(stdout);
    }

    std::printf("\nMedians\n");
    std::vector<Sample> m;
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        m.push_back(medians(samples[i]));
        print_row(contenders[i].name, m.back());
    }
    std::printf("\nRatios (goal: painted <= 1.20x, native memory <= 1.30x against the bare window)\n");
    print_ratio("quorvel / bare window", m[0], m[1]);
    print_ratio("quorvel / bare, sandbox on", m[0], m[2]);
    // Other work on the machine slows whole rounds at once; the programs of a round ran back to back, so
    // the ratio within each round is steadier than the ratio of the medians.
    std::printf("  painted, median of the ratios within each round: %.2fx against the bare window, %.2fx "
                "against the bare window with the sandbox on\n",
                paired_ratio(samples[0], samples[1]), paired_ratio(samples[0], samples[2]));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "startup_bench: %s\n", e.what());
        return 1;
    }
}
