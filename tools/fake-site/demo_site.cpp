#include "tools/fake-site/demo_site.hpp"

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config/platform_constants.hpp"
#include "testing/zip_builder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

namespace quorvel::demo {

namespace {

using testing::FakeRequest;
using testing::FakeResponse;

constexpr char const* PLAYER_NAME = "Demo Player";
constexpr char const* SESSION_COOKIE = "demo_session";
// Target length of the paced package download: its bytes per second are the package size divided
// by this.
constexpr std::uint64_t SAMPLE_DOWNLOAD_SECONDS = 4;

// Every answer built here also sends Cache-Control: no-cache, so a client revalidates rather than
// reusing a stored copy.
FakeResponse answer(int status, std::string content_type, std::string body) {
    FakeResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", std::move(content_type));
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.body = std::move(body);
    return response;
}

FakeResponse json_answer(Json const& body, int status = 200) {
    return answer(status, "application/json", dump_json(body));
}

// The value of `name` in a query ("a=1&b=2"), "+" read as a space and percent-decoded; empty when absent.
std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto const amp = query.find('&');
        auto part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto const eq = part.find('=');
        // The first pair whose name matches wins; a pair without '=' is skipped.
        if (eq == std::string_view::npos || part.substr(0, eq) != name)
            continue;
        // Plus signs become spaces before percent-decoding, so an encoded plus stays a plus:
        // "return=a+b%2Bc" gives "a b+c".
        std::string value(part.substr(eq + 1));
        for (char& c : value)
            if (c == '+')
                c = ' ';
        return percent_decode(value);
    }
    return {};
}

// The value of one cookie in a Cookie header ("a=1; b=2").
std::string cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto const semi = header.find(';');
        auto part = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        // The name must be followed directly by '=', so with name "a" the part "ab=1" does not
        // match; leading spaces were trimmed first, so "x=1; a=2" gives "2".
        if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
    }
    return {};
}

std::string random_token() {
    std::uint8_t bytes[16];
    random_bytes(bytes);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two lowercase hex digits, high half first (0xa7 gives "a7"), so a token is
    // always 32 characters.
    for (auto b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// Codes handed to the browser and sessions handed out for them. A code is good for one exchange.
struct Sessions {
    // Guards both sets, since the three sign-in handlers share this object and may run at the same
    // time.
    std::mutex mutex;
    std::set<std::string> codes;
    std::set<std::string> sessions;
};

// Each placeholder must stay in the page exactly as written, because /api/auth/start replaces text
// at the position where it finds %NAME% and %LINK%.
constexpr char const* SIGN_IN_PAGE = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in to the demo site</title>
<style>
body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #080b1b; color: #eef1fb;
       font: 18px system-ui, sans-serif; }
a.button { display: inline-block; padding: 10px 22px; border-radius: 6px; background: #5b6cff; color: white;
           text-decoration: none; }
</style></head>
<body><main>
<h1>Sign in</h1>
<p>This is the demo site: there is no password. Sign in as <strong>%NAME%</strong>?</p>
<p><a class="button" id="continue" href="%LINK%">Sign in and go back to Quorvel</a></p>
</main></body></html>
)";

constexpr char const* EDITOR_PAGE = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sample editor</title></head>
<body style="font: 16px system-ui, sans-serif; margin: 2em">
<h1>Sample ORX editor</h1>
<p>A real ORX editor would show the game here. This stand-in only proves that Quorvel started it.</p>
</body></html>
)";

// Packed as launcher/index.html, it loads launcher.css and launcher.js from the same folder.
constexpr char const* LAUNCHER_HTML = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>ORX</title><link rel="stylesheet" href="launcher.css"></head>
<body>
<h1>ORX <small>sample component</small></h1>
<p>This launcher comes with the sample editor component from the demo site.</p>
<p><button id="open">Open a game folder…</button> <button id="new">New game…</button></p>
<h2>Recent games</h2>
<ul id="recent"><li>Asking the editor…</li></ul>
<p id="status"></p>
<script src="launcher.js"></script>
</body></html>
)";

constexpr char const* LAUNCHER_CSS =
    R"(body { font: 15px system-ui, sans-serif; margin: 24px; background: #12172b; color: #e8ecff; }
small { color: #9fb4ff; font-size: 55%; }
button { font-size: 14px; padding: 4px 12px; }
)";

// Each button calls a plugin:orx command and, whether the call succeeds or fails, shows any error
// and reloads the recent list.
constexpr char const* LAUNCHER_JS =
    R"(// The sample launcher: lists the recent games and opens one, through the ORX plug-in's commands.
"use strict";
const orx = (cmd, args) => window.quorvel.core.invoke("plugin:orx|" + cmd, args);
const status = document.getElementById("status");

async function showRecent() {
  const list = document.getElementById("recent");
  try {
    const games = await orx("recent");
    if (games.length === 0) {
      list.innerHTML = "<li>No game opened yet.</li>";
      return;
    }
    list.replaceChildren(...games.map((game) => {
      const li = document.createElement("li");
      li.textContent = `${game.name} ${game.version ?? ""} `;
      const open = document.createElement("button");
      open.textContent = "Open";
      open.addEventListener("click", () => run(orx("open_recent", { dir: game.dir })));
      li.append(open);
      return li;
    }));
  } catch (e) {
    list.innerHTML = "";
    status.textContent = String(e);
  }
}

async function run(promise) {
  status.textContent = "";
  try { await promise; } catch (e) { status.textContent = String(e); }
  showRecent();
}

document.getElementById("open").addEventListener("click", () => run(orx("open_game")));
document.getElementById("new").addEventListener("click", () => run(orx("new_game")));
showRecent();
)";

// The editor's tool is run as "bin/bun <runtime>/editor-core/src/cli.ts ...": here "bun" is a shell and the
// tool a shell script that trusts every folder and, asked to open one, names the site's sample editor page
// and runs until its input ends.
std::string cli_script(std::string const& editor_url) {
    // editor_url is spliced inside a double-quoted echo, so it must hold no quote or dollar sign;
    // any other first argument exits with status 1.
    return "# A stand-in for the ORX editor's command-line tool, for the demo.\n"
           "case \"$1\" in\n"
           "  trust) exit 0 ;;\n"
           "  open)\n"
           "    echo \"ORX: $(basename \"$2\") at " +
           editor_url +
           "\" >&2\n"
           "    exec cat >/dev/null ;;\n"
           "  *) echo \"The sample editor can't $1.\" >&2; exit 1 ;;\n"
           "esac\n";
}

// ORX's game starter is run as "bin/bun <runtime>/sdk/create/index.mjs FOLDER"; this stand-in makes the
// folder with a one-page game, which the launcher then opens in the sample editor.
constexpr char const* STARTER_SCRIPT =
    R"SH(# A stand-in for ORX's game starter, for the demo: a new game of one page.
set -e
[ -n "$1" ] || { echo "The game starter needs the new game's folder." >&2; exit 1; }
if [ -e "$1" ] && [ -n "$(ls -A "$1" 2>/dev/null)" ]; then
  echo "$1 is not empty: choose a new folder for the game." >&2
  exit 1
fi
mkdir -p "$1"
name=$(basename "$1")
cat >"$1/index.html" <<PAGE
<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>$name</title></head>
<body><h1>$name</h1><p>A new ORX game. Make it yours in the editor.</p></body></html>
PAGE
)SH";

} // namespace

SampleComponent make_sample_component(std::string const& base_url) {
    SampleComponent component{.version = "1.0.0", .files = {}, .package = {}, .sha256 = {}};
    Json meta = Json::object();
    meta["id"] = "orx";
    meta["version"] = component.version;
    meta["target"] = std::string(config::EDITOR_COMPONENT_TARGET);
    // Only bin/bun is given a mode, a regular file with 0755, so it can be executed once unpacked.
    component.files = {
        {"component.json", dump_json(meta), std::nullopt},
        {"launcher/index.html", LAUNCHER_HTML, std::nullopt},
        {"launcher/launcher.css", LAUNCHER_CSS, std::nullopt},
        {"launcher/launcher.js", LAUNCHER_JS, std::nullopt},
        {"runtime/editor-core/src/cli.ts", cli_script(base_url + "/orx-editor/"), std::nullopt},
        {"runtime/sdk/create/index.mjs", STARTER_SCRIPT, std::nullopt},
        {"bin/bun", "#!/bin/sh\nexec /bin/sh \"$@\"\n", S_IFREG | 0755},
    };
    // The hash is taken over the exact zip bytes that the archive route serves and
    // /api/components/orx advertises, so the two always agree.
    component.package = testing::make_zip(component.files, testing::ZipCompression::Deflate);
    component.sha256 = sha256_hex(component.package);
    return component;
}

void add_demo_routes(testing::FakeSite& site) {
    // The site's own base URL, used in the game listing and in the editor address baked into the
    // component.
    std::string const base = site.url();
    SampleGame game = make_sample_game();
    SampleComponent component = make_sample_component(base);

    // The package is a static route, so downloads get an ETag and byte ranges and can resume.
    site.add_static(sample_package_path(game), game.package, {{"Content-Type", "application/zip"}},
                    "\"" + game.sha256.substr(0, 16) + "\"");
    // Over loopback the small package would be there before its progress could show: it takes a few seconds.
    site.pace(sample_package_path(game),
              std::max<std::uint64_t>(1, game.package.size() / SAMPLE_DOWNLOAD_SECONDS));
    // The listing is built once here and captured by value, so every request gets the same body.
    site.add_handler("/api/games", [listing = games_listing(game, base)](FakeRequest const&) {
        return answer(200, "application/json", listing);
    });
    // The package's files one by one, as the site serves a game played from it; names come percent-encoded.
    std::map<std::string, std::string> files;
    // Keyed by the file's plain name; for a duplicate name the first file is kept, because emplace
    // does not overwrite.
    for (auto const& file : game.files)
        files.emplace(file.name, file.data);
    auto const prefix = hosted_files_prefix(game) + "/";
    site.add_prefix_handler(prefix, [prefix, files = std::move(files)](FakeRequest const& request) {
        // The rest of the path after the prefix is percent-decoded before lookup, so "a%20b.png"
        // finds "a b.png"; anything not in the package gets 404.
        auto const found = files.find(percent_decode(std::string_view(request.path).substr(prefix.size())));
        if (found == files.end())
            return answer(404, "text/plain", "Not found");
        return answer(200, "application/octet-stream", found->second);
    });

    auto sessions = std::make_shared<Sessions>();
    site.add_handler("/api/auth/start", [sessions](FakeRequest const& request) {
        auto const back = query_value(request.query, "return");
        // Only a loopback return address with a port is accepted; anything else gets 400, and no
        // code is issued.
        if (!back.starts_with("http://127.0.0.1:"))
            return answer(400, "text/plain", "The return address must be Quorvel's own.");
        auto const code = random_token();
        {
            std::lock_guard lock(sessions->mutex);
            sessions->codes.insert(code);
        }
        auto const link =
            back + (back.find('?') == std::string::npos ? "?" : "&") + "quorvel-signin=ok&code=" + code;
        std::string page = SIGN_IN_PAGE;
        page.replace(page.find("%NAME%"), 6, PLAYER_NAME);
        // The link is HTML-escaped because it lands inside an href attribute.
        page.replace(page.find("%LINK%"), 6, html_escaped(link));
        return answer(200, "text/html; charset=utf-8", page);
    });
    site.add_handler("/api/auth/desktop/exchange", [sessions](FakeRequest const& request) {
        auto body = parse_json(request.body);
        std::string code;
        if (body && body->is_object() && body->contains("code") && (*body)["code"].is_string())
            code = (*body)["code"].get<std::string>();
        std::string session;
        {
            std::lock_guard lock(sessions->mutex);
            // Erasing the code under the lock consumes it, so of two exchanges of one code only
            // the first gets a session; a wrong method, an unknown code or a reused code all get
            // 410.
            if (request.method != "POST" || sessions->codes.erase(code) == 0)
                return answer(410, "text/plain", "This code is unknown or was used already.");
            session = random_token();
            sessions->sessions.insert(session);
        }
        FakeResponse response;
        // No body: the session travels only in the HttpOnly cookie, which page scripts cannot
        // read.
        response.status = 204;
        response.headers.emplace_back("Set-Cookie",
                                      std::string(SESSION_COOKIE) + "=" + session + "; Path=/; HttpOnly");
        return response;
    });
    site.add_handler("/api/me", [sessions](FakeRequest const& request) {
        // A request without a Cookie header, or without this cookie, counts as signed out.
        auto const session = cookie_value(request.header("Cookie").value_or(""), SESSION_COOKIE);
        bool known = false;
        {
            std::lock_guard lock(sessions->mutex);
            known = !session.empty() && sessions->sessions.contains(session);
        }
        Json me = Json::object();
        // Either way the answer is 200, with the name or null.
        me["name"] = known ? Json(PLAYER_NAME) : Json(nullptr);
        return json_answer(me);
    });

    std::string const archive = "/components/orx-" + component.version + ".zip";
    site.add_static(archive, component.package, {{"Content-Type", "application/zip"}});
    Json build = Json::object();
    build["version"] = component.version;
    build["size"] = component.package.size();
    build["sha256"] = component.sha256;
    build["url"] = archive;
    site.add_handler("/api/components/orx", [build = dump_json(build)](FakeRequest const& request) {
        // Only the exact configured target gets the build; any other target gets 404.
        if (query_value(request.query, "target") != config::EDITOR_COMPONENT_TARGET)
            return answer(404, "text/plain", "No build for this computer.");
        return answer(200, "application/json", build);
    });
    site.add_prefix_handler("/api/app-updates/", [](FakeRequest const&) {
        FakeResponse response;
        response.status = 204; // no release newer than the running one
        return response;
    });
    site.add_static("/orx-editor/", EDITOR_PAGE, {{"Content-Type", "text/html; charset=utf-8"}});

    // Paths under /api/ that reach this handler get 200 with JSON echoing ok, the method and the
    // path.
    site.add_prefix_handler("/api/", [](FakeRequest const& request) {
        Json echo = Json::object();
        echo["ok"] = true;
        echo["method"] = request.method;
        echo["path"] = request.path;
        return json_answer(echo);
    });
}

} // namespace quorvel::demo
