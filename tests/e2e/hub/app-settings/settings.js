// The sample settings pages: start with the computer, storage, downloads and about, each through the app's
// commands. The section comes from the address's fragment, or from the event "settings-section" when the
// window is already open.
const invoke = (cmd, args) => window.quorvel.core.invoke(cmd, args);
const $ = (id) => document.getElementById(id);
const SECTIONS = ["general", "storage", "downloads", "about"];

function show(section) {
  if (!SECTIONS.includes(section)) section = "general";
  for (const name of SECTIONS) $(name).classList.toggle("shown", name === section);
  if (section === "storage") showStorage();
  if (section === "downloads") showDownloads();
}

function gigabytes(bytes) {
  return `${(bytes / 1e9).toFixed(1)} GB`;
}

async function showStartup() {
  try {
    const startup = await invoke("startup_get");
    $("enabled").checked = startup.enabled;
    $("minimized").checked = startup.minimized;
  } catch (e) {
    $("general-note").textContent = String(e);
  }
}

async function setStartup() {
  $("general-note").textContent = "";
  try {
    const startup = await invoke("startup_set", { enabled: $("enabled").checked, minimized: $("minimized").checked });
    $("enabled").checked = startup.enabled;
    $("minimized").checked = startup.minimized;
    // The change is on the computer now: say what it is.
    $("general-note").textContent = !startup.enabled
      ? "Quorvel won't start when you sign in to the computer."
      : `Quorvel will start when you sign in to the computer${startup.minimized ? ", minimised" : ""}.`;
  } catch (e) {
    $("general-note").textContent = String(e);
    showStartup();
  }
}

async function showStorage() {
  try {
    const info = await invoke("storage_info");
    const disk = info.disk ? `the disk "${info.disk}"` : "its disk";
    $("storage-info").textContent =
      `Games are kept in ${info.folder}, on ${disk}: ${gigabytes(info.free)} free of ${gigabytes(info.total)}. ` +
      `Games played on the site take ${(info.played / 1024).toFixed(1)} KB.` +
      (info.running ? ` ${info.running} is running.` : "");
  } catch (e) {
    $("storage-info").textContent = String(e);
  }
}

async function showDownloads() {
  const list = $("download-list");
  try {
    const downloads = await invoke("games_downloads");
    if (downloads.length === 0) {
      list.innerHTML = "<li>Nothing is downloading.</li>";
      return;
    }
    list.replaceChildren(...downloads.map((d) => {
      const li = document.createElement("li");
      li.textContent = `${d.id} ${d.version}: ${d.state}`;
      return li;
    }));
  } catch (e) {
    list.innerHTML = "";
    list.textContent = String(e);
  }
}

async function note(id, promise) {
  $(id).textContent = "";
  try { await promise; } catch (e) { $(id).textContent = String(e); }
}

async function showAbout() {
  try {
    const info = await invoke("app_info");
    $("about-info").textContent = `Quorvel ${info.version} on ${info.platform}.`;
  } catch (e) {
    $("about-info").textContent = String(e);
  }
}

$("enabled").addEventListener("change", setStartup);
$("minimized").addEventListener("change", setStartup);
$("folder-open").addEventListener("click", () => note("storage-note", invoke("games_folder_open")));
$("played-clear").addEventListener("click", async () => {
  await note("storage-note", invoke("played_clear"));
  $("storage-note").textContent = "The played history is cleared: games played on the site load afresh.";
  showStorage();
});
$("update-check").addEventListener("click", async () => {
  $("update").textContent = "Checking…";
  try {
    const update = await invoke("update_check");
    $("update").textContent = update ? `Quorvel ${update.version} is available.` : "Quorvel is up to date.";
  } catch (e) {
    $("update").textContent = String(e);
  }
});
window.addEventListener("hashchange", () => show(location.hash.slice(1)));
window.quorvel.event.listen("settings-section", (e) => show(e.payload));

showStartup();
showAbout();
show(location.hash.slice(1));
