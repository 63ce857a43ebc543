#pragma once

// The "quorvel" scheme: every page of the application and every file a game asks for. Each request becomes
// one task on the run time's workers, which finds where the answer comes from, in this order: release notes
// kept with an installed game, the site (every "/api/" call), the Hub's own files, a game's files by id and
// version ("/g/"), an installed game's files by its path, and the Hub's index page. The task answers exactly
// once and holds no lock while it waits for the site.

#include "shell/responders.hpp"

namespace quorvel::shell {
class App;
}

namespace quorvel::site {

// Starts the request's task and returns at once; the answer goes to `responder` from a worker. Reads the
// shared state games::Games and played::Played when they are placed (without them nothing counts as installed
// or played) and remote::Remote, which must be placed.
void handle_site_request(shell::App& app, shell::SchemeRequest request, shell::SchemeResponder responder);

// The asynchronous scheme handler for "quorvel" (shell::AsyncSchemeHandler): called on the main thread, it
// starts handle_site_request.
void site_protocol_handler(shell::App& app, shell::SchemeRequest request, shell::SchemeResponder responder);

} // namespace quorvel::site
