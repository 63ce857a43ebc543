// Steps the sample Hub takes by itself, for the demo and the tests, where nobody can click. An installation
// leaves this file out (the Hub's address of it then answers with the Hub's page, which is no script), since
// any page that moves the main window to the Hub could ask for these steps.
//
// On the Hub's page, "?autorun=STEPS" does the steps named (comma-separated, in this order: signin,
// install, settings, orx, play); "?autoinstall=1" is "?autorun=install". With "&report=1" each step's
// outcome also goes to the command "plugin:e2e|report", which only the tests provide.
//
// "?tell=1" is for a test that runs the program itself: the page opens the settings window, whose page then
// turns starting with the computer on, and sends what "app_info" and "startup_set" answered to the site,
// below "/api/test-report/", where the test reads it.
(() => {
  const params = new URLSearchParams(location.search);
  const report = (path, answer) => fetch(`/api/test-report/${path}?${new URLSearchParams(answer)}`);

  if (location.pathname.startsWith("/app-settings/")) {
    if (localStorage.getItem("tell") !== "startup") return;
    localStorage.removeItem("tell");
    (async () => {
      let answer;
      try {
        answer = { startup: JSON.stringify(await invoke("startup_set", { enabled: true, minimized: false })) };
      } catch (e) {
        answer = { error: String(e) };
      }
      await report("startup_set", answer);
    })();
    return;
  }

  // The steps, each answering whether it worked and what the page shows.
  const STEPS = {
    signin: async () => ({ ok: (await signIn()) !== null, text: $("me").textContent }),
    install: async (offers) => ({
      ok: offers.length > 0 && (await install(offers[0].game, offers[0].button)),
      text: $("progress").textContent,
    }),
    settings: async () => ({ ok: await openSettings("storage"), text: "" }),
    orx: async () => {
      const ok = (await installOrx()) && (await openOrx());
      return { ok, text: $("orx-progress").textContent };
    },
    play: async () => {
      const games = await showInstalled();
      if (games.length === 0) return { ok: false, text: "Nothing installed to play." };
      setTimeout(() => location.assign(playUrl(games[0])), 0);
      return { ok: true, text: playUrl(games[0]) };
    },
  };

  (async () => {
    const offers = await shown;
    const named = params.get("autorun") ?? (params.has("autoinstall") ? "install" : "");
    const tell = params.has("report") ? (r) => invoke("plugin:e2e|report", r).catch(() => {}) : async () => {};
    for (const step of named.split(",").filter(Boolean)) {
      const run = STEPS[step];
      const outcome = run ? await run(offers) : { ok: false, text: `No step called ${step}.` };
      await tell({ step, ...outcome });
      if (!outcome.ok) break;
    }
  })();

  if (params.has("tell")) {
    (async () => {
      let answer;
      try {
        answer = { info: JSON.stringify(await invoke("app_info")) };
      } catch (e) {
        answer = { error: String(e) };
      }
      try {
        localStorage.setItem("tell", "startup");
        await invoke("app_settings_open", { section: "general" });
      } catch (e) {
        answer.settings = String(e);
      }
      await report("app_info", answer);
    })();
  }
})();
