/*
 * Builds the demo's sample game in memory: a manifest and three page files are packed into a
 * deflated ZIP, hashed, and returned as one SampleGame value. The path helpers and the games
 * listing work only from the game's id, version, package and hash. So the listing's url, size and
 * sha256 describe the same bytes the site serves at sample_package_path. Nothing is cached, and
 * each call to make_sample_game builds the archive again.
 */
#include "tools/fake-site/sample_game.hpp"

#include "base/hash.hpp"
#include "base/json.hpp"
#include "testing/zip_builder.hpp"

namespace quorvel::demo {

namespace {

// The start page loads game.css and game.js by relative name, so both must sit beside it in the
// package.
constexpr char const* INDEX_HTML = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Star Catcher</title>
  <link rel="stylesheet" href="game.css">
</head>
<body>
  <header>
    <a href="/">&larr; Back to the Hub</a>
    <h1>Star Catcher</h1>
    <p>Click the star as often as you can in 20 seconds. <span id="score">Score: 0</span></p>
    <button id="start">Start</button>
  </header>
  <canvas id="field" width="640" height="400"></canvas>
  <script src="game.js"></script>
</body>
</html>
)";

// The Start button begins a 20-second round, and a 900 ms interval moves the star and ends the
// round when time is up. A click within RADIUS of the star's centre counts only while the interval
// runs, adds one to the score and moves the star at once.
constexpr char const* GAME_JS =
    R"(// Star Catcher: a star jumps around the field; every click on it scores, until the time runs out.
"use strict";
const field = document.getElementById("field");
const pen = field.getContext("2d");
const scoreLine = document.getElementById("score");
const startButton = document.getElementById("start");
const ROUND_MS = 20000;
const RADIUS = 22;
let star = { x: 320, y: 200 };
let score = 0;
let endsAt = 0;
let mover = null;

function drawStar(x, y) {
  pen.beginPath();
  for (let i = 0; i < 10; i++) {
    const r = i % 2 === 0 ? RADIUS : RADIUS / 2.4;
    const a = (Math.PI / 5) * i - Math.PI / 2;
    pen.lineTo(x + r * Math.cos(a), y + r * Math.sin(a));
  }
  pen.closePath();
  pen.fillStyle = "#ffd34d";
  pen.fill();
}

function draw() {
  pen.fillStyle = "#101830";
  pen.fillRect(0, 0, field.width, field.height);
  const left = Math.max(0, endsAt - Date.now());
  pen.fillStyle = "#c8d0ff";
  pen.font = "16px sans-serif";
  pen.fillText(left > 0 ? `${Math.ceil(left / 1000)} s left` : "Press Start", 12, 24);
  drawStar(star.x, star.y);
}

function jump() {
  star = {
    x: RADIUS + Math.random() * (field.width - 2 * RADIUS),
    y: RADIUS + 30 + Math.random() * (field.height - 2 * RADIUS - 30),
  };
  draw();
}

function tick() {
  if (Date.now() >= endsAt) {
    clearInterval(mover);
    mover = null;
    scoreLine.textContent = `Final score: ${score}`;
    startButton.disabled = false;
  }
  jump();
}

startButton.addEventListener("click", () => {
  score = 0;
  scoreLine.textContent = "Score: 0";
  endsAt = Date.now() + ROUND_MS;
  startButton.disabled = true;
  mover = setInterval(tick, 900);
  jump();
});

field.addEventListener("click", (e) => {
  if (!mover) return;
  const box = field.getBoundingClientRect();
  const dx = e.clientX - box.left - star.x;
  const dy = e.clientY - box.top - star.y;
  if (dx * dx + dy * dy <= RADIUS * RADIUS) {
    score += 1;
    scoreLine.textContent = `Score: ${score}`;
    jump();
  }
});

draw();
)";

// Only looks; the script reads no style from here.
constexpr char const* GAME_CSS =
    R"(body { margin: 0; font-family: sans-serif; background: #0a0f1f; color: #e8ecff; }
header { padding: 16px 24px; }
header a { color: #9fb4ff; }
h1 { margin: 8px 0; }
canvas { display: block; margin: 0 24px; border: 2px solid #34407a; border-radius: 6px; cursor: crosshair; }
button { font-size: 15px; padding: 4px 14px; }
)";

} // namespace

SampleGame make_sample_game() {
    // files, package and sha256 start empty and are filled below in that order, because the
    // package is built from the files and the hash from the package.
    SampleGame game{.id = "sample-game",
                    .version = "1.0.0",
                    .title = "Star Catcher",
                    .files = {},
                    .package = {},
                    .sha256 = {}};
    // The start page sits at the package's root, so the manifest names it; the slug defaults to the id.
    Json manifest = Json::object();
    manifest["id"] = game.id;
    manifest["version"] = game.version;
    manifest["entry"] = "index.html";
    // The manifest comes first, and the entries keep this order in the archive. No entry sets a
    // unix mode.
    game.files = {
        {"zelmar.manifest.json", dump_json(manifest), std::nullopt},
        {"index.html", INDEX_HTML, std::nullopt},
        {"game.js", GAME_JS, std::nullopt},
        {"game.css", GAME_CSS, std::nullopt},
    };
    // The hash and the listed size are taken from these exact bytes, so changing any file's text
    // or the compression changes both.
    game.package = testing::make_zip(game.files, testing::ZipCompression::Deflate);
    game.sha256 = sha256_hex(game.package);
    return game;
}

std::string hosted_files_prefix(SampleGame const& game) {
    // With id "sample-game" and version "1.0.0" this gives "/api/hosted-files/sample-game/1.0.0",
    // with no trailing slash.
    return "/api/hosted-files/" + game.id + "/" + game.version;
}

std::string sample_package_path(SampleGame const& game) {
    // With the same values this gives "/games/sample-game/sample-game-1.0.0.zip".
    return "/games/" + game.id + "/" + game.id + "-" + game.version + ".zip";
}

std::string games_listing(SampleGame const& game, std::string_view base_url) {
    Json download = Json::object();
    download["url"] = std::string(base_url) + sample_package_path(game);
    // The archive's byte count, not the sum of the files' sizes.
    download["size"] = game.package.size();
    download["sha256"] = game.sha256;
    Json entry = Json::object();
    entry["id"] = game.id;
    entry["title"] = game.title;
    entry["version"] = game.version;
    entry["download"] = std::move(download);
    // The array holds this one entry and no other.
    return dump_json(Json::array({std::move(entry)}));
}

} // namespace quorvel::demo
