// A small stand-in for the Hub: it shows what the desktop app and the site answer, lists the site's games,
// installs one with its progress, and plays the installed ones offline. With "?autoinstall=1" it installs the
// first listed game by itself, for runs where nobody can click. With "?report=1" it leaves for an outside
// address that carries what "app_info" answered: the app hands it to the default browser, where a test that
// runs the program reads it. Before that it opens the settings window, whose page then reports in turn.
const desktop = window.quorvel;
const params = new URLSearchParams(location.search);

function item(text) {
  const li = document.createElement("li");
  li.textContent = text;
  return li;
}

function sizeText(bytes) {
  if (bytes == null) return "?";
  return bytes < 1024 ? `${bytes} B` : `${(bytes / 1024).toFixed(1)} KB`;
}

async function showAppInfo() {
  const el = document.getElementById("app-info");
  try {
    const info = await desktop.core.invoke("app_info");
    el.textContent = `Quorvel ${info.version} on ${info.platform}, talking to ${info.remote}`;
  } catch (e) {
    el.textContent = `The desktop app didn't answer: ${e}`;
  }
}

async function showSession() {
  const el = document.getElementById("me");
  try {
    const answer = await fetch("/api/me");
    const body = await answer.json();
    if (!answer.ok)
      el.textContent = body.message ?? `The site answered ${answer.status}`;
    else
      el.textContent = body.name ? `Signed in as ${body.name}` : "Not signed in.";
  } catch (e) {
    el.textContent = `The site can't be reached: ${e}`;
  }
}

function showProgress(status) {
  const el = document.getElementById("progress");
  const name = `${status.id} ${status.version}`;
  switch (status.state) {
    case "done":
      el.textContent = `${name} is installed.`;
      break;
    case "failed":
      el.textContent = `${name} couldn't be installed: ${status.error ?? "unknown error"}`;
      break;
    case "cancelled":
      el.textContent = `${name} was cancelled.`;
      break;
    default: {
      const total = status.total ?? null;
      const share = total ? ` (${Math.floor((100 * status.received) / total)}%)` : "";
      el.textContent = `${name}: ${status.state}, ${sizeText(status.received)} of ${sizeText(total)}${share}`;
    }
  }
}

async function install(game, button) {
  button.disabled = true;
  document.getElementById("progress").textContent = `${game.id} ${game.version}: asking the app…`;
  try {
    await desktop.core.invoke("game_install", { id: game.id, version: game.version, download: game.download });
  } catch (e) {
    document.getElementById("progress").textContent = `${game.id} ${game.version} couldn't be installed: ${e}`;
  }
  button.disabled = false;
  await showInstalled();
}

async function showOffered() {
  const list = document.getElementById("offered");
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
  const buttons = games.map((game) => {
    const li = item(`${game.title} ${game.version} (${sizeText(game.download?.size)})`);
    const button = document.createElement("button");
    button.textContent = "Install";
    button.addEventListener("click", () => install(game, button));
    li.append(button);
    return { li, button };
  });
  list.replaceChildren(...buttons.map((b) => b.li));
  return buttons.map((b) => b.button);
}

async function showInstalled() {
  const list = document.getElementById("installed");
  let games;
  try {
    games = await desktop.core.invoke("games_installed");
  } catch (e) {
    list.replaceChildren(item(`The desktop app didn't list the games: ${e}`));
    return;
  }
  if (games.length === 0) {
    list.replaceChildren(item("Nothing installed yet."));
    return;
  }
  list.replaceChildren(
    ...games.map((game) => {
      const ready = game.ready ? `, ${game.ready} ready when you stop playing` : "";
      const li = item(`${game.id} ${game.version} (${sizeText(game.bytes)}${ready})`);
      // An installed game's start page is always served as "game.html", whatever its file is called.
      const play = document.createElement("a");
      play.href = `/g/${encodeURIComponent(game.id)}/${encodeURIComponent(game.version)}/game.html`;
      play.textContent = "Play";
      play.className = "play";
      li.append(play);
      return li;
    }),
  );
}

async function showGames() {
  try {
    await desktop.event.listen("game-download", (e) => {
      showProgress(e.payload);
      if (e.payload.state === "done") showInstalled();
    });
  } catch (e) {
    document.getElementById("progress").textContent = `Download progress won't show: ${e}`;
  }
  const [buttons] = await Promise.all([showOffered(), showInstalled()]);
  if (params.has("autoinstall") && buttons.length > 0) buttons[0].click();
}

async function reportAppInfo() {
  let answer;
  try {
    answer = { info: JSON.stringify(await desktop.core.invoke("app_info")) };
  } catch (e) {
    answer = { error: String(e) };
  }
  try {
    localStorage.setItem("report", "startup");
    await desktop.core.invoke("app_settings_open", { section: "general" });
  } catch (e) {
    answer.settings = String(e);
  }
  location.href = `https://report.invalid/app_info?${new URLSearchParams(answer)}`;
}

showAppInfo();
showSession();
showGames();
if (params.has("report")) reportAppInfo();
