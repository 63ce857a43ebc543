#pragma once

// The site query and the command plumbing as coroutines, for the component commands' sources (includes Asio).

#include "apps/desktop/components/site_query.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "runtime/asio.hpp"

namespace quorvel::components {

// The build the site offers for component `id` on this computer, nothing when it has none (404), or a failure
// with the code "offline" for everything else: no answer, another status (redirects included), a body that
// isn't a build.
asio::awaitable<Result<std::optional<Build>>> fetch_build(remote::Remote remote, std::string id);

// Runs a command's coroutine on the workers and hands its outcome to `answer`; a body that throws still
// answers, with "The command {name} failed: {what}".
void start_answered(runtime::Runtime& rt, char const* name, asio::awaitable<Result<Json>> body,
                    Answer answer);

} // namespace quorvel::components
