#pragma once

// The download queue: every game version waiting to be downloaded, or being downloaded, verified or
// installed, in one ordered list. At most two jobs are active; jobs queued by the Hub on its own ("auto")
// wait behind the user's and while a game is played. Every change of a job is told to the pages
// ("game-download") and mirrored on the taskbar button of the window "main"; the list's membership is kept in
// ".downloads.json" in the games folder.
//
// One `Downloads` per process, in the application's shared state. Every function may be called from any
// thread (workers, the blocking pool, the main thread during set-up). The list has one lock, held only for
// short sections: the file's contents are taken under it (so the file's writes follow the order of the
// changes) and written by one writer off the lock, while events and the taskbar are reached with it
// released, in the order the changes were made. The list keeps an index by id and running sums, so no
// change or report walks the whole queue.

#include "apps/desktop/downloads/source.hpp"
#include "apps/desktop/games/games.hpp"
#include "apps/desktop/played/cancelled.hpp"
#include "base/guarded.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::runtime {
class WakeSignal;
}

namespace quorvel::downloads {

inline constexpr std::string_view DOWNLOADS_FILE = ".downloads.json";
inline constexpr std::string_view DOWNLOAD_FOLDER = ".download";
inline constexpr std::string_view GAME_DOWNLOAD_EVENT = "game-download";

// The persistent part of a job, one element of ".downloads.json".
struct Saved {
    std::string id;
    std::string version;
    std::optional<Source> source;             // none: the site's own package of the version
    std::map<std::string, std::string> notes; // release-notes name -> its path on the site
    bool auto_ = false;

    bool operator==(Saved const&) const = default;
};

enum class DownloadState { queued, downloading, waiting, verifying, installing };

std::string_view download_state_name(DownloadState state);

// The payload of "game-download" and an element of "games_downloads".
struct DownloadStatus {
    std::string id;
    std::string version;
    std::string state; // a state's name, or "done", "cancelled", "failed" in a job's last status
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::string> error;

    bool operator==(DownloadStatus const&) const = default;
};

Json download_status_to_json(DownloadStatus const& status);
std::string serialize_download_status(DownloadStatus const& status);

// What a job ends with: the installed version, or the failure text ("cancelled" for a cancelled job).
using DownloadOutcome = Result<games::Installed>;

// The receiving end of one job's outcome, answered once. Dropped or closed unanswered, it receives nothing
// (std::nullopt), which its owner reads as "cancelled". Move-only; any thread.
class DownloadWaiter {
  public:
    using Receive = std::function<void(std::optional<DownloadOutcome>)>;

    explicit DownloadWaiter(Receive receive) : m_receive(std::move(receive)) {}
    DownloadWaiter(DownloadWaiter&& other) noexcept : m_receive(std::exchange(other.m_receive, nullptr)) {}
    DownloadWaiter& operator=(DownloadWaiter&& other) noexcept;
    DownloadWaiter(DownloadWaiter const&) = delete;
    DownloadWaiter& operator=(DownloadWaiter const&) = delete;
    ~DownloadWaiter() { close(); }

    void send(DownloadOutcome outcome);
    void close();

  private:
    Receive m_receive;
};

// One entry of the queue.
struct DownloadJob {
    Saved saved;
    std::vector<DownloadWaiter> waiters;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<runtime::WakeSignal> wake;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    DownloadState state = DownloadState::queued;
};

// What a started job's worker is given: copies of the job and shared handles to its cancel flag and wake
// signal.
struct WorkerJob {
    std::string id;
    std::string version;
    std::optional<Source> source;
    std::map<std::string, std::string> notes;
    bool auto_ = false;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<runtime::WakeSignal> wake;
};

// The taskbar progress of the window "main", summed over the whole queue.
struct QueueProgress {
    enum class State { none, normal, indeterminate, paused };
    State state = State::none;
    unsigned percent = 0;

    bool operator==(QueueProgress const&) const = default;
};

// Counts and sums over the list, kept up to date as jobs come, change and go. The byte sums are exact (wider
// than any declared size), so a job can be taken out of them again.
struct QueueTotals {
    __extension__ typedef unsigned __int128 Wide;
    Wide received = 0; // over the jobs whose total is known
    Wide total = 0;
    std::size_t jobs = 0;
    std::size_t waiting = 0;
    std::size_t active = 0;      // started: every state but queued
    std::size_t queued_user = 0; // queued by the user
    std::size_t queued_auto = 0; // queued by the Hub on its own

    void add(DownloadJob const& job);
    void remove(DownloadJob const& job);
};

// How the queue reaches the rest of the application. Set once while the application is set up, before the
// first job is queued; each may be null (nothing is sent).
struct DownloadHooks {
    // Sends an event to every window.
    std::function<void(std::string const& event, Json const& payload)> emit_all;
    // Shows the queue's progress on the taskbar button of "main"; does nothing when there is no such window.
    std::function<void(QueueProgress)> show_progress;
    // Starts the worker of a job that has just become active. Called with the list's lock held: it must only
    // hand the job to the run time and return.
    std::function<void(WorkerJob)> start_worker;
    // Runs a write of ".downloads.json" off the workers (the blocking pool). Null: the write is made in
    // place.
    std::function<void(std::function<void()>)> run_blocking;
};

struct SavedListWriter; // the one writer of ".downloads.json"

// Made with std::make_shared: the list's writer holds it only weakly.
class Downloads : public std::enable_shared_from_this<Downloads> {
  public:
    Downloads(std::filesystem::path games_dir, std::string base, std::shared_ptr<games::Games> games);
    Downloads(Downloads const&) = delete;
    Downloads& operator=(Downloads const&) = delete;

    std::filesystem::path const dir; // the games folder
    std::string const base;          // the download server's base URL, no trailing "/"
    std::shared_ptr<games::Games> const games;
    DownloadHooks hooks;

    // A status waiting to be sent, and the waiters of a job that has ended, answered right after it.
    struct Answer {
        std::vector<DownloadWaiter> waiters;
        DownloadOutcome outcome;
    };
    struct Outgoing {
        DownloadStatus status;
        std::unique_ptr<Answer> answer; // only a job's last status has one: a restore queues many statuses
    };
    using Jobs = std::list<DownloadJob>;
    struct List {
        Jobs jobs;
        std::unordered_map<std::string, Jobs::iterator> by_id;
        // The first queued auto job, before which the user's jobs are placed.
        std::optional<Jobs::iterator> first_queued_auto;
        QueueTotals totals;
        // Statuses waiting to be sent, in the order of the changes; one thread at a time sends them.
        std::deque<Outgoing> outbox;
        bool sending = false;
        // Games whose folder "game_remove" is deleting, with how many removals run: their jobs wait.
        std::unordered_map<std::string, std::size_t> removing;
    };
    Guarded<List> list;
    std::shared_ptr<SavedListWriter> const writer;
};

// The download server's base URL from the value of QUORVEL_DOWNLOADS_URL (none when unset): the value
// unchanged when it is valid UTF-8 and not blank, else `built_in`; then without its trailing "/" characters.
std::string downloads_base_url(std::optional<std::string_view> env_value, std::string_view built_in);

// The queue of the games folder `games_dir`, with the base URL taken from the environment.
std::shared_ptr<Downloads> new_downloads(std::filesystem::path games_dir,
                                         std::shared_ptr<games::Games> games);

// Adds a job, or joins the job of the same version. Fails with "Version {} of this game is already
// downloading." when another version of the game has a job (the waiter is then closed unanswered), and with
// "That isn't a game the Hub lists." for an id or version that can't name folders.
Result<void> enqueue_download(Downloads& downloads, Saved saved, std::optional<DownloadWaiter> waiter);

// Adds the jobs in order, as `enqueue_download` would one by one (without answer channels), but writes
// ".downloads.json" once, after the last: restoring a long saved queue costs one write, not one per job.
// Refused and unusable jobs are dropped. Gives how many were queued or joined.
std::size_t enqueue_downloads(Downloads& downloads, std::vector<Saved> jobs);

// Starts queued jobs while fewer than two are active; auto jobs wait while a game runs.
void start_queued_downloads(Downloads& downloads);

// Ends a started job: takes it out of the list, deletes its partial files when it failed, sends its last
// status, answers its waiters and starts what may start. Called once per started job, by its worker.
void finish_download(Downloads& downloads, std::string const& id, std::string const& version,
                     DownloadOutcome outcome);

// "game_cancel": a queued job leaves the list at once; an active one is told to stop and ends through its
// worker. Nothing happens when the game has no job.
void cancel_download(Downloads& downloads, std::string const& id);

// Reports of the worker. A job no longer in the list is ignored.
void report_build_progress(Downloads& downloads, std::string const& id, std::uint64_t received,
                           std::uint64_t total);
void set_download_progress(Downloads& downloads, std::string const& id, std::uint64_t received,
                           std::optional<std::uint64_t> total);
void reset_download_progress(Downloads& downloads, std::string const& id);
void mark_download(Downloads& downloads, std::string const& id, DownloadState state);

bool find_download(Downloads& downloads, std::string const& id);

// The gate between "game_remove" and the game's jobs: true when the game has no job, and then none of its
// jobs starts until `end_removal` (jobs queued meanwhile wait), so that a download never writes into a folder
// being deleted; false when the game has a job. Checked and taken in one step under the list's lock.
bool begin_removal(Downloads& downloads, std::string const& id);
void end_removal(Downloads& downloads, std::string const& id);

// "games_downloads": the status of every job, in list order.
std::vector<DownloadStatus> download_record_list(Downloads& downloads);
Json download_record_list_json(Downloads& downloads);

// The progress the taskbar shows for a list of jobs, or for its totals.
QueueProgress queue_progress(QueueTotals const& totals);
QueueProgress queue_progress(std::vector<DownloadJob> const& jobs);

// The files of a job in its game's folder.
std::filesystem::path download_folder(std::filesystem::path const& games_dir, std::string const& id);
std::filesystem::path partial_package_path(std::filesystem::path const& games_dir, std::string const& id,
                                           std::string const& version);
std::filesystem::path resume_record_path(std::filesystem::path const& games_dir, std::string const& id,
                                         std::string const& version);

} // namespace quorvel::downloads
