#pragma once

// The saved queue ".downloads.json", the checks every job passes before it is queued (from a page or from the
// file), and the restore at start-up that re-queues the saved jobs and clears what an interrupted run left.
// Pure functions but `restore_downloads`; any thread.

#include "apps/desktop/downloads/download_queue.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::downloads {

Json source_to_json(Source const& source);
Json saved_to_json(Saved const& saved);
// The file's text: a pretty array, two blanks per level, no line break at the end; "[]" when empty.
std::string serialize_saved_list(std::vector<Saved> const& records);
// The same text for the jobs of the queue, written into `out` without copying their records.
void serialize_saved_jobs(Downloads::Jobs const& jobs, std::string& out);
// The whole file; any fault (not JSON, a missing or repeated member, a wrong type) makes it unusable.
Result<std::vector<Saved>> read_saved_list(std::string_view text);

// A package URL on the download server for the game: the server's scheme, host and port (compared as parsed,
// never as a text prefix), a path under the server's own path + "/games/{id}/" with a file after it, no "."
// or
// ".." segment (also percent-encoded), no user name and no fragment.
bool is_download_url(std::string_view url, std::string_view base, std::string_view id);

// 64 hexadecimal digits, either case.
bool is_sha256_text(std::string_view text);

// Whether a release-notes name may name a kept document: empty, a lower-case word, or letter-and-digit parts
// joined by single "-" signs (en, pt-BR, zh-Hant-TW; not EN, -en, en- or en--us).
bool is_notes_name(std::string_view name);

// The notes entries whose name passes `is_notes_name` and whose path lies under "/api/hosted-notes/{id}/"
// without "..".
std::map<std::string, std::string> kept_notes(std::string_view id, std::map<std::string, std::string> notes);

// The checks of a job, from a page or from the saved file: the id and version rules ("That isn't a game the
// Hub lists."), then the source's URL and digest form ("That isn't a download the Hub lists."). Gives the job
// with only its acceptable notes.
Result<Saved> checked_job(Saved saved, std::string_view base);

// Re-queues the saved jobs that pass `checked_job`, after clearing the leftovers of an interrupted run in
// every game folder: ".download.zip", ".unpacking", and partial files no kept job resumes. Never fails.
void restore_downloads(Downloads& downloads);

} // namespace quorvel::downloads
