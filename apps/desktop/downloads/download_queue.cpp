#include "apps/desktop/downloads/download_queue.hpp"

#include "apps/desktop/downloads/download_saved.hpp"
#include "apps/desktop/games/manifest.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config/build_settings.hpp"
#include "runtime/wake_signal.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvel::downloads {

namespace {

constexpr std::size_t MAX_ACTIVE = 2;

DownloadStatus status_of(DownloadJob const& job) {
    return {job.saved.id, job.saved.version, std::string(download_state_name(job.state)),
            job.received, job.total,         std::nullopt};
}

using JobRef = Downloads::Jobs::iterator;

bool is_queued_auto(DownloadJob const& job) {
    return job.saved.auto_ && job.state == DownloadState::queued;
}

std::optional<JobRef> find_job(Downloads::List& list, std::string const& id) {
    auto const found = list.by_id.find(id);
    if (found == list.by_id.end())
        return std::nullopt;
    return found->second;
}

// The first queued auto job has stopped being one (started, joined by the user, or leaving): the next one
// follows it, since the user's jobs are placed before it and auto jobs at the end.
void pass_first_queued_auto(Downloads::List& list, JobRef from) {
    if (list.first_queued_auto != from)
        return;
    auto next = std::next(from);
    while (next != list.jobs.end() && !is_queued_auto(*next))
        ++next;
    list.first_queued_auto = next == list.jobs.end() ? std::nullopt : std::optional(next);
}

// A new job: the user's go before the first queued auto job, auto ones at the end.
JobRef insert_job(Downloads::List& list, DownloadJob job) {
    bool const user = !job.saved.auto_;
    auto const place = user && list.first_queued_auto ? *list.first_queued_auto : list.jobs.end();
    auto const it = list.jobs.insert(place, std::move(job));
    list.by_id.emplace(it->saved.id, it);
    list.totals.add(*it);
    if (is_queued_auto(*it) && !list.first_queued_auto)
        list.first_queued_auto = it;
    return it;
}

template <class Change> void change_job(Downloads::List& list, JobRef it, Change change) {
    list.totals.remove(*it);
    change(*it);
    list.totals.add(*it);
    if (!is_queued_auto(*it))
        pass_first_queued_auto(list, it);
}

DownloadJob erase_job(Downloads::List& list, JobRef it) {
    pass_first_queued_auto(list, it);
    list.totals.remove(*it);
    list.by_id.erase(it->saved.id);
    DownloadJob job = std::move(*it);
    list.jobs.erase(it);
    return job;
}

} // namespace

// Writes ".downloads.json" one list at a time, always the latest: a change only marks the list as changed,
// and the writer takes the text of the list as it is when its write begins, so changes made while a write
// runs are all covered by the next one. A change therefore never copies the list (a long queue whose jobs end
// one after the other would otherwise copy it once per job), and at most one text of it exists at a time. The
// write goes through a temporary file and a rename: a crash mid-write leaves the former list, never a part of
// one (a truncated file would read as no list at all, and the next start-up would then delete every partial
// download). A write that fails (a full disk) is remembered, and made again at the next change or report, so
// that the file never keeps listing a job that has ended once there is room again.
struct SavedListWriter {
    std::mutex mutex;
    bool changed = false;
    bool writing = false;
    std::atomic<bool> failed{false};

    // Writes until no change is left unwritten. `downloads` is the queue, or null when it is gone.
    static void write_pending(std::shared_ptr<SavedListWriter> const& writer,
                              std::shared_ptr<Downloads> const& downloads, fs::path const& file) {
        for (;;) {
            {
                std::lock_guard lock(writer->mutex);
                if (!writer->changed || !downloads) {
                    writer->writing = false;
                    return;
                }
                writer->changed = false;
            }
            std::string text;
            downloads->list.with_lock(
                [&](Downloads::List const& list) { serialize_saved_jobs(list.jobs, text); });
            writer->failed = !write_file_atomic(file, text);
        }
    }
};

namespace {

// Marks the list as changed while its lock is held, and starts the writer unless it runs already; the writer
// writes off the lock and off the workers, and its writes follow the order of the changes.
void save_downloads_locked(Downloads& downloads, Downloads::List& list) {
    auto const& writer = downloads.writer;
    fs::path file = downloads.dir / DOWNLOADS_FILE;
    auto owner = downloads.weak_from_this();
    if (!downloads.hooks.run_blocking || owner.expired()) {
        // In place, from the list whose lock the caller holds (also for a queue no shared pointer owns,
        // which the writer could not reach).
        std::string text;
        serialize_saved_jobs(list.jobs, text);
        writer->failed = !write_file_atomic(file, text);
        return;
    }
    {
        std::lock_guard lock(writer->mutex);
        writer->changed = true;
        if (writer->writing)
            return;
        writer->writing = true;
    }
    downloads.hooks.run_blocking([writer, owner = std::move(owner), file = std::move(file)] {
        SavedListWriter::write_pending(writer, owner.lock(), file);
    });
}

// Sends the statuses queued in the outbox, in order, unless another thread is sending them already; that
// thread then sends this caller's status too. A job's waiters travel with its last status and are answered
// right after it went out, so no page hears of the outcome before the status. The list's lock is never held
// while an event goes out or a waiter is answered.
void send_pending_statuses(Downloads& downloads, bool claimed) {
    if (!claimed)
        return;
    for (;;) {
        auto batch = downloads.list.with_lock([](Downloads::List& list) {
            std::deque<Downloads::Outgoing> out;
            out.swap(list.outbox);
            if (out.empty())
                list.sending = false;
            return out;
        });
        if (batch.empty())
            return;
        // The taskbar shows the list as it is now, so one showing serves the statuses before it: after the
        // batch, and before any waiter hears of its job's end.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& outgoing = batch[i];
            if (downloads.hooks.emit_all)
                downloads.hooks.emit_all(std::string(GAME_DOWNLOAD_EVENT),
                                         download_status_to_json(outgoing.status));
            if (downloads.hooks.show_progress && (outgoing.answer || i + 1 == batch.size())) {
                auto progress = downloads.list.with_lock(
                    [](Downloads::List const& list) { return queue_progress(list.totals); });
                downloads.hooks.show_progress(progress);
            }
            if (outgoing.answer) {
                for (auto& waiter : outgoing.answer->waiters)
                    waiter.send(outgoing.answer->outcome);
            }
        }
    }
}

// Queues a status under the list's lock; true when the caller must send the outbox after releasing it.
bool post_status_locked(Downloads::List& list, DownloadStatus status,
                        std::vector<DownloadWaiter> waiters = {},
                        std::optional<DownloadOutcome> answer = std::nullopt) {
    std::unique_ptr<Downloads::Answer> ending;
    if (answer)
        ending.reset(new Downloads::Answer{std::move(waiters), std::move(*answer)});
    list.outbox.push_back(Downloads::Outgoing{std::move(status), std::move(ending)});
    if (list.sending)
        return false;
    list.sending = true;
    return true;
}

template <class Change> void update_job(Downloads& downloads, std::string const& id, Change change) {
    bool const send = downloads.list.with_lock([&](Downloads::List& list) {
        auto const it = find_job(list, id);
        if (!it)
            return false;
        change_job(list, *it, change);
        if (downloads.writer->failed)
            save_downloads_locked(downloads, list);
        return post_status_locked(list, status_of(**it));
    });
    send_pending_statuses(downloads, send);
}

void remove_quietly(fs::path const& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

} // namespace

std::string_view download_state_name(DownloadState state) {
    switch (state) {
    case DownloadState::queued:
        return "queued";
    case DownloadState::downloading:
        return "downloading";
    case DownloadState::waiting:
        return "waiting";
    case DownloadState::verifying:
        return "verifying";
    case DownloadState::installing:
        return "installing";
    }
    return "queued";
}

Json download_status_to_json(DownloadStatus const& status) {
    Json out = Json::object();
    out["id"] = status.id;
    out["version"] = status.version;
    out["state"] = status.state;
    out["received"] = status.received;
    out["total"] = status.total ? Json(*status.total) : Json(nullptr);
    out["error"] = status.error ? Json(*status.error) : Json(nullptr);
    return out;
}

std::string serialize_download_status(DownloadStatus const& status) {
    return dump_json(download_status_to_json(status));
}

DownloadWaiter& DownloadWaiter::operator=(DownloadWaiter&& other) noexcept {
    if (this != &other) {
        close();
        m_receive = std::exchange(other.m_receive, nullptr);
    }
    return *this;
}

void DownloadWaiter::send(DownloadOutcome outcome) {
    if (auto receive = std::exchange(m_receive, nullptr))
        receive(std::move(outcome));
}

void DownloadWaiter::close() {
    if (auto receive = std::exchange(m_receive, nullptr))
        receive(std::nullopt);
}

Downloads::Downloads(fs::path games_dir, std::string base_url, std::shared_ptr<games::Games> games_)
    : dir(std::move(games_dir)), base(std::move(base_url)), games(std::move(games_)),
      writer(std::make_shared<SavedListWriter>()) {}

void QueueTotals::add(DownloadJob const& job) {
    if (job.total) {
        received += job.received;
        total += *job.total;
    }
    ++jobs;
    waiting += job.state == DownloadState::waiting ? 1 : 0;
    if (job.state != DownloadState::queued)
        ++active;
    else if (job.saved.auto_)
        ++queued_auto;
    else
        ++queued_user;
}

void QueueTotals::remove(DownloadJob const& job) {
    if (job.total) {
        received -= job.received;
        total -= *job.total;
    }
    --jobs;
    waiting -= job.state == DownloadState::waiting ? 1 : 0;
    if (job.state != DownloadState::queued)
        --active;
    else if (job.saved.auto_)
        --queued_auto;
    else
        --queued_user;
}

std::string downloads_base_url(std::optional<std::string_view> env_value, std::string_view built_in) {
    return base_url_setting(env_value, built_in);
}

std::shared_ptr<Downloads> new_downloads(fs::path games_dir, std::shared_ptr<games::Games> games) {
    std::optional<std::string_view> env;
    if (char const* value = std::getenv("QUORVEL_DOWNLOADS_URL"))
        env = value;
    return std::make_shared<Downloads>(std::move(games_dir),
                                       downloads_base_url(env, config::built_in_downloads_base_url()),
                                       std::move(games));
}

fs::path download_folder(fs::path const& games_dir, std::string const& id) {
    return games_dir / id / DOWNLOAD_FOLDER;
}
fs::path partial_package_path(fs::path const& games_dir, std::string const& id, std::string const& version) {
    return download_folder(games_dir, id) / (version + ".part");
}
fs::path resume_record_path(fs::path const& games_dir, std::string const& id, std::string const& version) {
    return download_folder(games_dir, id) / (version + ".json");
}

namespace {

// Starts what may start, under the list's lock; `game_running` was read before it was taken.
// The counts say first whether anything may start, so that a full queue costs nothing to look at.
void start_queued_locked(Downloads& downloads, Downloads::List& list, bool game_running) {
    std::size_t const active = list.totals.active;
    std::size_t free = active >= MAX_ACTIVE ? 0 : MAX_ACTIVE - active;
    for (auto it = list.jobs.begin(); it != list.jobs.end(); ++it) {
        std::size_t const startable = list.totals.queued_user + (game_running ? 0 : list.totals.queued_auto);
        if (free == 0 || startable == 0)
            break;
        if (it->state != DownloadState::queued || (game_running && it->saved.auto_) ||
            (!list.removing.empty() && list.removing.contains(it->saved.id)))
            continue;
        change_job(list, it, [](DownloadJob& job) { job.state = DownloadState::downloading; });
        auto const& job = *it;
        if (downloads.hooks.start_worker)
            downloads.hooks.start_worker(WorkerJob{job.saved.id, job.saved.version, job.saved.source,
                                                   job.saved.notes, job.saved.auto_, job.cancel, job.wake});
        --free;
    }
}

} // namespace

void start_queued_downloads(Downloads& downloads) {
    bool const game_running = games::running_game(*downloads.games).has_value();
    downloads.list.with_lock(
        [&](Downloads::List& list) { start_queued_locked(downloads, list, game_running); });
}

namespace {

enum class Added { refused, joined, queued };

// Adds or joins one job under the list's lock, without saving; a new job's status goes to the outbox.
Added add_job_locked(Downloads::List& list, Saved& saved, std::optional<DownloadWaiter>& waiter,
                     std::string& other_version, bool& send) {
    auto const it = find_job(list, saved.id);
    if (it && (*it)->saved.version != saved.version) {
        other_version = (*it)->saved.version;
        return Added::refused;
    }
    if (it) {
        change_job(list, *it, [&](DownloadJob& job) {
            job.saved.auto_ = job.saved.auto_ && saved.auto_;
            if (waiter)
                job.waiters.push_back(std::move(*waiter));
        });
        return Added::joined;
    }
    DownloadJob job;
    job.saved = std::move(saved);
    if (waiter)
        job.waiters.push_back(std::move(*waiter));
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.wake = std::make_shared<runtime::WakeSignal>();
    auto const inserted = insert_job(list, std::move(job));
    send = post_status_locked(list, status_of(*inserted)) || send;
    return Added::queued;
}

} // namespace

Result<void> enqueue_download(Downloads& downloads, Saved saved, std::optional<DownloadWaiter> waiter) {
    // The id and version become folder and file names: never take one that could name anything else.
    if (!games::is_slug(saved.id) || !games::is_version_folder_name(saved.version))
        return fail("That isn't a game the Hub lists.");

    std::string other_version;
    bool send = false;
    auto const added = downloads.list.with_lock([&](Downloads::List& list) {
        auto const outcome = add_job_locked(list, saved, waiter, other_version, send);
        if (outcome != Added::refused)
            save_downloads_locked(downloads, list);
        return outcome;
    });
    if (added == Added::refused) {
        if (waiter)
            waiter->close();
        return fail("Version " + other_version + " of this game is already downloading.");
    }
    send_pending_statuses(downloads, send);
    start_queued_downloads(downloads);
    return {};
}

std::size_t enqueue_downloads(Downloads& downloads, std::vector<Saved> jobs) {
    std::size_t accepted = 0;
    bool send = false;
    // Each job is placed and started as if it had been queued alone, so the queue's order is the same.
    bool const game_running = games::running_game(*downloads.games).has_value();
    downloads.list.with_lock([&](Downloads::List& list) {
        for (auto& saved : jobs) {
            if (!games::is_slug(saved.id) || !games::is_version_folder_name(saved.version))
                continue;
            std::optional<DownloadWaiter> no_waiter;
            std::string other_version;
            if (add_job_locked(list, saved, no_waiter, other_version, send) == Added::refused)
                continue;
            ++accepted;
            start_queued_locked(downloads, list, game_running);
        }
        if (accepted != 0)
            save_downloads_locked(downloads, list);
    });
    // What is left of the records goes before their statuses go out: a long restore's list is being
    // written meanwhile.
    std::vector<Saved>().swap(jobs);
    send_pending_statuses(downloads, send);
    return accepted;
}

void finish_download(Downloads& downloads, std::string const& id, std::string const& version,
                     DownloadOutcome outcome) {
    // A failed job's files go first: when the disk is full, they are what takes the room that the list's
    // write needs, and the list must not keep naming a job that has ended.
    if (!outcome) {
        remove_quietly(partial_package_path(downloads.dir, id, version));
        remove_quietly(resume_record_path(downloads.dir, id, version));
    }

    DownloadStatus last{id, version, "done", 0, std::nullopt, std::nullopt};
    if (!outcome) {
        if (outcome.error().message() == played::CANCELLED) {
            last.state = "cancelled";
        } else {
            last.state = "failed";
            last.error = outcome.error().message();
        }
    }
    bool const send = downloads.list.with_lock([&](Downloads::List& list) {
        std::vector<DownloadWaiter> waiters;
        if (auto const it = find_job(list, id)) {
            DownloadJob ended = erase_job(list, *it);
            last.received = ended.received;
            last.total = ended.total;
            waiters = std::move(ended.waiters);
        }
        save_downloads_locked(downloads, list);
        return post_status_locked(list, std::move(last), std::move(waiters), std::move(outcome));
    });

    {
        std::error_code ec;
        fs::path const folder = download_folder(downloads.dir, id);
        if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec)
            fs::remove(folder, ec);
    }

    send_pending_statuses(downloads, send);
    start_queued_downloads(downloads);
}

void cancel_download(Downloads& downloads, std::string const& id) {
    bool send = false;
    downloads.list.with_lock([&](Downloads::List& list) {
        auto const it = find_job(list, id);
        if (!it)
            return;
        if ((*it)->state != DownloadState::queued) {
            (*it)->cancel->store(true);
            (*it)->wake->notify();
            return;
        }
        DownloadJob removed = erase_job(list, *it);
        save_downloads_locked(downloads, list);
        send = post_status_locked(list,
                                  DownloadStatus{removed.saved.id, removed.saved.version, "cancelled", 0,
                                                 std::nullopt, std::nullopt},
                                  std::move(removed.waiters),
                                  DownloadOutcome(unexpected(UserError(std::string(played::CANCELLED)))));
    });
    send_pending_statuses(downloads, send);
}

void report_build_progress(Downloads& downloads, std::string const& id, std::uint64_t received,
                           std::uint64_t total) {
    update_job(downloads, id, [&](DownloadJob& job) {
        job.received = received;
        job.total = total;
    });
}

void set_download_progress(Downloads& downloads, std::string const& id, std::uint64_t received,
                           std::optional<std::uint64_t> total) {
    update_job(downloads, id, [&](DownloadJob& job) {
        job.received = received;
        job.total = total;
    });
}

void reset_download_progress(Downloads& downloads, std::string const& id) {
    update_job(downloads, id, [](DownloadJob& job) {
        job.received = 0;
        job.total.reset();
    });
}

void mark_download(Downloads& downloads, std::string const& id, DownloadState state) {
    update_job(downloads, id, [state](DownloadJob& job) { job.state = state; });
}

bool find_download(Downloads& downloads, std::string const& id) {
    return downloads.list.with_lock([&](Downloads::List const& list) { return list.by_id.contains(id); });
}

bool begin_removal(Downloads& downloads, std::string const& id) {
    return downloads.list.with_lock([&](Downloads::List& list) {
        if (list.by_id.contains(id))
            return false;
        ++list.removing[id];
        return true;
    });
}

void end_removal(Downloads& downloads, std::string const& id) {
    downloads.list.with_lock([&](Downloads::List& list) {
        auto const it = list.removing.find(id);
        if (it != list.removing.end() && --it->second == 0)
            list.removing.erase(it);
    });
    start_queued_downloads(downloads);
}

std::vector<DownloadStatus> download_record_list(Downloads& downloads) {
    return downloads.list.with_lock([](Downloads::List const& list) {
        std::vector<DownloadStatus> out;
        out.reserve(list.jobs.size());
        for (auto const& job : list.jobs)
            out.push_back(status_of(job));
        return out;
    });
}

Json download_record_list_json(Downloads& downloads) {
    Json out = Json::array();
    for (auto const& status : download_record_list(downloads))
        out.push_back(download_status_to_json(status));
    return out;
}

QueueProgress queue_progress(std::vector<DownloadJob> const& jobs) {
    QueueTotals totals;
    for (auto const& job : jobs)
        totals.add(job);
    return queue_progress(totals);
}

QueueProgress queue_progress(QueueTotals const& totals) {
    if (totals.jobs == 0)
        return {QueueProgress::State::none, 0};
    // Declared sizes come from outside: the sums shown stop at the largest value instead of wrapping.
    auto const clamp = [](QueueTotals::Wide sum) {
        return sum > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(sum);
    };
    std::uint64_t const received = clamp(totals.received);
    std::uint64_t const total = clamp(totals.total);
    bool const all_waiting = totals.waiting == totals.jobs;
    if (total == 0)
        return {QueueProgress::State::indeterminate, 0};
    std::uint64_t percent = 100;
    if (received < total) {
        // Whole per cent, rounded down; the long double path only for sums too large to multiply exactly.
        percent = received <= UINT64_MAX / 100
                      ? received * 100 / total
                      : static_cast<std::uint64_t>(static_cast<long double>(received) * 100.0L /
                                                   static_cast<long double>(total));
    }
    return {all_waiting ? QueueProgress::State::paused : QueueProgress::State::normal,
            static_cast<unsigned>(std::min<std::uint64_t>(percent, 100))};
}

} // namespace quorvel::downloads
