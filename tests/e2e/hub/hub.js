// A small stand-in for the Hub: it shows what the desktop app and the site answer.
const desktop = window.quorvel;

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

showAppInfo();
showSession();
