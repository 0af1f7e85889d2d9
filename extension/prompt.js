// The extension's question about one site; the answer goes to the background, which
// remembers it and lets the site's waiting calls through or turns them away.
(() => {
  "use strict";
  const api = globalThis.browser ?? globalThis.chrome;
  const site = new URLSearchParams(window.location.search).get("site") || "";
  document.getElementById("question").textContent =
    "Allow " + site + " to put geocaches onto your unit?";
  const answer = (allow) => {
    api.runtime.sendMessage({ type: "quendral-site-choice", site, allow });
  };
  document.getElementById("allow").addEventListener("click", () => answer(true));
  document.getElementById("deny").addEventListener("click", () => answer(false));
})();
