#include "apps/desktop/downloads/game_commands.hpp"

#include "apps/desktop/downloads/download_saved.hpp"
#include "apps/desktop/games/manifest.hpp"
#include "base/json.hpp"

#include <memory>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvel::downloads {

void game_install(Downloads& downloads, GameInstallRequest request, InstallAnswer answer) {
    Saved saved{std::move(request.id), std::move(request.version), std::move(request.download),
                std::move(request.notes), request.auto_};
    auto checked = checked_job(std::move(saved), downloads.base);
    if (!checked) {
        answer(unexpected(std::move(checked).error()));
        return;
    }
    games::Games& games = *downloads.games;
    if (auto waiting = games::pending_game(games, checked->id);
        waiting && waiting->version == checked->version) {
        answer(std::move(*waiting));
        return;
    }
    if (games::is_game_running(games, checked->id) &&
        games::installed_version(games, checked->id) == checked->version) {
        answer(fail("Leave the game first."));
        return;
    }
    // The queue closes the waiter unanswered when it refuses the job; the refusal then answers instead. A
    // waiter closed after the job was queued (the queue going away) answers "cancelled".
    struct Pending {
        InstallAnswer answer;
        std::mutex mutex;
        bool queued = false;
        bool closed = false;
    };
    auto pending = std::make_shared<Pending>();
    pending->answer = std::move(answer);
    DownloadWaiter waiter([pending](std::optional<DownloadOutcome> outcome) {
        if (outcome) {
            pending->answer(std::move(*outcome));
            return;
        }
        std::unique_lock lock(pending->mutex);
        pending->closed = true;
        if (!pending->queued)
            return;
        lock.unlock();
        pending->answer(fail(std::string(played::CANCELLED)));
    });
    auto queued = enqueue_download(downloads, std::move(*checked), std::move(waiter));
    if (!queued) {
        pending->answer(unexpected(std::move(queued).error()));
        return;
    }
    std::unique_lock lock(pending->mutex);
    pending->queued = true;
    if (pending->closed) {
        lock.unlock();
        pending->answer(fail(std::string(played::CANCELLED)));
    }
}

Json game_cancel(Downloads& downloads, std::string const& id) {
    cancel_download(downloads, id);
    return nullptr;
}

Json games_downloads(Downloads& downloads) {
    return download_record_list_json(downloads);
}

Json games_installed(games::Games& games) {
    auto const waiting = games.pending.snapshot();
    // Copied out first: the folder walks below must not hold the lock of the installed map.
    auto const installed = games.installed.snapshot();
    Json out = Json::array();
    for (auto const& [id, record] : installed) {
        Json entry = games::installed_to_json(record);
        auto ready = waiting.find(id);
        entry["ready"] = ready != waiting.end() ? Json(ready->second.version) : Json(nullptr);
        entry["bytes"] = games::directory_size(games.dir / id);
        out.push_back(std::move(entry));
    }
    return out;
}

Result<Json> game_remove(Downloads& downloads, games::Games& games, std::string const& id) {
    if (!games::is_slug(id))
        return fail("That isn't a game the Hub lists.");
    // From this check to the end of the deletion, no job of the game starts: one queued meanwhile waits and
    // then downloads into a fresh folder.
    if (!begin_removal(downloads, id))
        return fail("This game is still downloading. Cancel it first.");
    if (games::is_game_running(games, id)) {
        end_removal(downloads, id);
        return fail("Leave the game first.");
    }
    std::error_code ec;
    {
        // No commit of the game may write its folder while it is being deleted.
        auto claim = games.commits.claim(id);
        games.installed.with_lock([&](auto& map) { map.erase(id); });
        games.pending.with_lock([&](auto& map) { map.erase(id); });
        fs::remove_all(games.dir / id, ec);
    }
    end_removal(downloads, id);
    if (downloads.hooks.emit_all)
        downloads.hooks.emit_all(std::string(GAMES_CHANGED_EVENT), Json(id));
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(ec.message());
    return Json(nullptr);
}

Json game_running(Downloads& downloads, games::Games& games, std::optional<std::string> id) {
    if (id && !games::is_slug(*id))
        id.reset();
    games::set_running_game(games, std::move(id));
    start_queued_downloads(downloads);
    return nullptr;
}

} // namespace quorvel::downloads
