// The extension's question about one site: says which site asks, by the name a person knows
// it by, and sends the answer to the background, which remembers it and lets the site's
// waiting calls through or turns them away.
import { api } from "./common.js";
import { localize, text } from "./i18n.js";
import { siteName } from "./sites.js";

const site = new URLSearchParams(window.location.search).get("site") || "";

localize(document);
document.getElementById("question").textContent = text("promptQuestion", siteName(site));
document.getElementById("detail").textContent = text("promptDetail", site);
// Sends the user's answer (true: Allow) to the background.
const answer = (allow) => {
  api.runtime.sendMessage({ type: "quendral-site-choice", site, allow });
};
document.getElementById("allow").addEventListener("click", () => answer(true));
document.getElementById("deny").addEventListener("click", () => answer(false));
