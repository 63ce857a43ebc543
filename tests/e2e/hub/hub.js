// A small stand-in for the Hub: it shows what the desktop app and the site answer, signs in through the
// browser, lists the site's games, installs one with its progress, plays and removes the installed ones,
// opens the settings window, checks for updates and installs and opens the ORX editor component. It does
// each only when asked by a click. (The demo's steps that act by themselves are in demo-steps.js, which an
// installation leaves out.)
const desktop = window.quorvel;
const invoke = (cmd, args) => desktop.core.invoke(cmd, args);
const $ = (id) => document.getElementById(id);

function item(text) {
  const li = document.createElement("li");
  li.textContent = text;
  return li;
}

function button(text, onClick) {
  const b = document.createElement("button");
  b.textContent = text;
  b.addEventListener("click", onClick);
  return b;
}

// A game is called by its title in every list: the site's list gives it; a game the site no longer lists is
// called by its id.
const titles = new Map();
const nameOf = (id) => titles.get(id) ?? id;

function sizeText(bytes) {
  if (bytes == null) return "?";
  return bytes < 1024 ? `${bytes} B` : `${(bytes / 1024).toFixed(1)} KB`;
}

async function showAppInfo() {
  try {
    const info = await invoke("app_info");
    $("app-info").textContent = `Quorvel ${info.version} on ${info.platform}, talking to ${info.remote}`;
  } catch (e) {
    $("app-info").textContent = `The desktop app didn't answer: ${e}`;
  }
}

// Who the site says is signed in: the session cookies travel with the Hub's own API calls.
async function showSession() {
  try {
    const answer = await fetch("/api/me");
    const body = await answer.json();
    if (!answer.ok) {
      $("me").textContent = body.message ?? `The site answered ${answer.status}`;
      return null;
    }
    $("me").textContent = body.name ? `Signed in as ${body.name}.` : "Not signed in.";
    $("sign-in").hidden = Boolean(body.name);
    return body.name ?? null;
  } catch (e) {
    $("me").textContent = `The site can't be reached: ${e}`;
    return null;
  }
}

async function signIn() {
  $("me").textContent = "Finish signing in in your browser…";
  try {
    await invoke("sign_in");
  } catch (e) {
    $("me").textContent = `Not signed in: ${e}`;
    return null;
  }
  return showSession();
}

function showProgress(status) {
  const name = `${nameOf(status.id)} ${status.version}`;
  switch (status.state) {
    case "done":
      $("progress").textContent = `${name} is installed.`;
      break;
    case "failed":
      $("progress").textContent = `${name} couldn't be installed: ${status.error ?? "unknown error"}`;
      break;
    case "cancelled":
      $("progress").textContent = `${name} was cancelled.`;
      break;
    default: {
      const total = status.total ?? null;
      const share = total ? ` (${Math.floor((100 * status.received) / total)}%)` : "";
      $("progress").textContent = `${name}: ${status.state}, ${sizeText(status.received)} of ${sizeText(total)}${share}`;
    }
  }
}

async function install(game, from) {
  from.disabled = true;
  $("progress").textContent = `${nameOf(game.id)} ${game.version}: asking the app…`;
  let ok = true;
  try {
    await invoke("game_install", { id: game.id, version: game.version, download: game.download });
  } catch (e) {
    $("progress").textContent = `${nameOf(game.id)} ${game.version} couldn't be installed: ${e}`;
    ok = false;
  }
  from.disabled = false;
  await showInstalled();
  return ok;
}

async function showOffered() {
  const list = $("offered");
  let games;
  try {
    const answer = await fetch("/api/games");
    games = await answer.json();
    if (!answer.ok || !Array.isArray(games)) {
      list.replaceChildren(item(games?.message ?? `The site answered ${answer.status}`));
      return [];
    }
  } catch (e) {
    list.replaceChildren(item(`The site can't be reached: ${e}`));
    return [];
  }
  if (games.length === 0) {
    list.replaceChildren(item("The site offers no games."));
    return [];
  }
  const offers = games.map((game) => {
    if (game.title) titles.set(game.id, game.title);
    const li = item(`${nameOf(game.id)} ${game.version} (${sizeText(game.download?.size)})`);
    const b = button("Install", () => install(game, b));
    li.append(b);
    return { li, game, button: b };
  });
  list.replaceChildren(...offers.map((o) => o.li));
  return offers;
}

// An installed game's start page is always served as "game.html", whatever its file is called.
const playUrl = (game) =>
  `/g/${encodeURIComponent(game.id)}/${encodeURIComponent(game.version)}/game.html`;

async function showInstalled() {
  const list = $("installed");
  let games;
  try {
    games = await invoke("games_installed");
  } catch (e) {
    list.replaceChildren(item(`The desktop app didn't list the games: ${e}`));
    return [];
  }
  if (games.length === 0) {
    list.replaceChildren(item("Nothing installed yet."));
    return [];
  }
  list.replaceChildren(
    ...games.map((game) => {
      const ready = game.ready ? `, ${game.ready} ready when you stop playing` : "";
      const li = item(`${nameOf(game.id)} ${game.version} (${sizeText(game.bytes)}${ready})`);
      const play = document.createElement("a");
      play.href = playUrl(game);
      play.textContent = "Play";
      play.className = "play";
      const remove = button("Remove", async () => {
        try {
          await invoke("game_remove", { id: game.id });
        } catch (e) {
          $("progress").textContent = `${nameOf(game.id)} couldn't be removed: ${e}`;
        }
        showInstalled();
      });
      li.append(play, remove);
      return li;
    }),
  );
  return games;
}

async function openSettings(section) {
  try {
    await invoke("app_settings_open", { section });
    return true;
  } catch (e) {
    $("update").textContent = `The settings didn't open: ${e}`;
    return false;
  }
}

async function checkForUpdates() {
  $("update").textContent = "Checking…";
  try {
    const update = await invoke("update_check");
    $("update").textContent = update
      ? `Quorvel ${update.version} is available (you have ${update.currentVersion}).`
      : "Quorvel is up to date.";
  } catch (e) {
    $("update").textContent = String(e);
  }
}

async function showOrx() {
  try {
    const status = await invoke("component_status", { id: "orx" });
    const offered = status.available ? `${status.available.version} (${sizeText(status.available.size)})` : null;
    if (status.installed)
      $("orx").textContent = `ORX ${status.installed} is installed.` + (offered ? ` The site offers ${offered}.` : "");
    else if (offered)
      $("orx").textContent = `ORX isn't installed. The site offers ${offered}.`;
    else
      $("orx").textContent = status.missing === "offline" ? "ORX isn't installed, and the site can't be reached." : "There's no ORX for this computer yet.";
    $("orx-install").textContent = status.installed ? "Reinstall ORX" : "Install ORX";
    $("orx-install").disabled = !status.available;
    $("orx-open").disabled = !status.installed;
    return status;
  } catch (e) {
    $("orx").textContent = String(e);
    return null;
  }
}

async function installOrx() {
  $("orx-install").disabled = true;
  $("orx-progress").textContent = "Asking the site…";
  let ok = true;
  try {
    const version = await invoke("component_install", { id: "orx" });
    $("orx-progress").textContent = `ORX ${version} is installed.`;
  } catch (e) {
    $("orx-progress").textContent = `ORX couldn't be installed: ${e}`;
    ok = false;
  }
  await showOrx();
  return ok;
}

async function openOrx() {
  try {
    await invoke("orx_open");
    return true;
  } catch (e) {
    $("orx-progress").textContent = String(e);
    return false;
  }
}

async function listen() {
  try {
    await desktop.event.listen("game-download", (e) => {
      showProgress(e.payload);
      if (e.payload.state === "done") showInstalled();
    });
    await desktop.event.listen("component-download", (e) => {
      const { received, total } = e.payload;
      $("orx-progress").textContent = `Downloading ORX: ${sizeText(received)} of ${sizeText(total)}`;
    });
  } catch (e) {
    $("progress").textContent = `Progress won't show: ${e}`;
  }
}

$("sign-in").addEventListener("click", signIn);
$("settings").addEventListener("click", () => openSettings("general"));
$("update-check").addEventListener("click", checkForUpdates);
$("orx-install").addEventListener("click", installOrx);
$("orx-open").addEventListener("click", openOrx);

// The site's offers, once the page shows what the app and the site answered.
const shown = (async () => {
  showAppInfo();
  showSession();
  showOrx();
  await listen();
  // The site's list first: it names the installed games too.
  const offers = await showOffered();
  await showInstalled();
  return offers;
})();
