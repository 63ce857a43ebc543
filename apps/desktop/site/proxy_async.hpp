#pragma once

// The coroutine form of proxy_to_site, for tasks that already run on the run time's workers. Includes Asio:
// only for .cpp files.

#include "apps/desktop/site/proxy.hpp"
#include "runtime/asio.hpp"

namespace quorvel::site {

asio::awaitable<shell::SchemeResponse> proxy_to_site(shell::App& app, shell::SchemeRequest request,
                                                     std::string site_path, std::optional<PlayedCopy> played);

} // namespace quorvel::site
