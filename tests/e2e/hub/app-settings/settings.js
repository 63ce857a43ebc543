// A small stand-in for the Hub's settings page: the two start-up switches. When the main page asked for a
// report (see hub.js), it turns starting with the computer on by itself and reports the answer the same way.
const desktop = window.quorvel;
const enabled = document.getElementById("enabled");
const minimized = document.getElementById("minimized");
const message = document.getElementById("startup");

function show(startup) {
  enabled.checked = startup.enabled;
  minimized.checked = startup.minimized;
}

async function change(wanted) {
  try {
    show(await desktop.core.invoke("startup_set", wanted));
    message.textContent = "";
  } catch (e) {
    message.textContent = String(e);
  }
}

async function start() {
  show(await desktop.core.invoke("startup_get"));
  for (const box of [enabled, minimized])
    box.addEventListener("change", () => change({ enabled: enabled.checked, minimized: minimized.checked }));
  if (localStorage.getItem("report") !== "startup") return;
  localStorage.removeItem("report");
  let answer;
  try {
    answer = { startup: JSON.stringify(await desktop.core.invoke("startup_set", { enabled: true, minimized: false })) };
  } catch (e) {
    answer = { error: String(e) };
  }
  location.href = `https://report.invalid/startup_set?${new URLSearchParams(answer)}`;
}

start();
