// A small stand-in for the Hub: it shows what the desktop app and the site answer.
const quorvel = window.quorvel;

async function showAppInfo() {
  const el = document.getElementById("app-info");
  try {
    const info = await quorvel.core.invoke("app_info");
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
    el.textContent = answer.ok ? `Signed in as ${body.name ?? "someone"}` : (body.message ?? `The site answered ${answer.status}`);
  } catch (e) {
    el.textContent = `The site can't be reached: ${e}`;
  }
}

showAppInfo();
showSession();
