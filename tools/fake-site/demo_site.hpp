#pragma once

// What the demo's fake site answers beyond its files: the sample game and its hosted files, a browser sign-in
// that hands out a session cookie, who is signed in, the sample editor component, and "no update". Shared by
// the fake-site program and the demo's real-window test, so both drive the same site.
//
// `DemoSite` owns the sample content and registers its routes on a FakeSite; the routes keep what they need
// by value or through a shared session table, so they may run on the site's threads after `add_demo_routes`
// returns.

#include "testing/fake_site.hpp"
#include "tools/fake-site/sample_game.hpp"

#include <string>
#include <vector>

namespace quorvel::demo {

// The sample editor component: its record, a launcher page, stand-ins for the editor's tool and for its game
// starter, packed as the site serves it.
struct SampleComponent {
    std::string version;
    std::vector<testing::ZipEntry> files; // what the package holds, in its order
    std::string package;                  // the ZIP archive's bytes
    std::string sha256;                   // of `package`, lower-case hex
};

// The stand-in editor tool answers "open" with an editor page on the site at `base_url` + "/orx-editor/".
SampleComponent make_sample_component(std::string const& base_url);

// Adds every demo route to `site`: "/api/games", the package, "/api/hosted-files/…", "/api/auth/start",
// "/api/auth/desktop/exchange", "/api/me", "/api/components/orx" with its archive, "/api/app-updates/…"
// (always 204: no release) and "/orx-editor/", then any other "/api/…" path as a small JSON echo. Throws when
// the sample content can't be built.
void add_demo_routes(testing::FakeSite& site);

} // namespace quorvel::demo
