// The unit's GPX files, for the popup and the options page: for each its geocaches (how many,
// and the first few codes and names), when it was written and its size with its pictures, and
// the unit's free room; a Remove button on each file this extension wrote, and a removal of
// those older than a number of days. The host reads the unit (its extension-only ListUnit and
// RemoveFromUnit); the list is asked for anew every 1.5 s while the page is shown, so that a
// unit attached or removed shows within two seconds.
import { api, HOST } from "./common.js";
import { bytes, text } from "./i18n.js";

// runtime.sendNativeMessage starts a host for this one question: any id will do.
const LIST_ID = 1;
const REMOVE_ID = 2;
const POLL_MS = 1500;
const DAY_MS = 86400 * 1000;
const language = api.i18n.getUILanguage();

function element(tag, properties = {}, ...children) {
  const made = Object.assign(document.createElement(tag), properties);
  made.append(...children);
  return made;
}

// The host's answer to ListUnit, or null when the host could not be asked.
async function listUnit() {
  try {
    const answer = await api.runtime.sendNativeMessage(HOST, { id: LIST_ID, method: "ListUnit" });
    return answer && answer.result && typeof answer.result === "object" ? answer.result : null;
  } catch {
    return null;
  }
}

// What the host said of a removal, in words.
function removalWords(result) {
  if (!result || typeof result !== "object") return text("unitRemoveFailed");
  if (result.outcome === "busy") return text("unitRemoveBusy");
  if (result.outcome === "no-unit") return text("popupNoUnit");
  if (result.outcome !== "done") return text("unitRemoveFailed");
  const words = [text("unitRemoved", result.removed, result.pictures)];
  if (result.failed > 0) words.push(text("unitRemovePartly", result.failed));
  else if (result.removed === 0 && result.refused > 0) words.push(text("unitRemoveGone"));
  return words.join(" ");
}

// Shows the unit's files in container and keeps them current until the page goes.
// container.dataset.state tells what it shows: looking, listed, none (no unit), no-host.
export function watchUnitFiles(container) {
  const state = element("p", { className: "unit-files-state" });
  const list = element("ul", { className: "unit-files" });
  const days = element("input", { type: "number", min: "0", max: "36525", value: "30", id: "older-days" });
  const older = element("button", { type: "button", id: "remove-older" });
  const olderForm = element("p", { className: "remove-older", hidden: true },
    element("label", { htmlFor: "older-days" }, text("unitOlderDays"), " "), days, " ", older);
  const told = element("p", { className: "small unit-removal", hidden: true });
  container.dataset.state = "looking";
  state.textContent = text("popupLooking");
  container.replaceChildren(state, list, olderForm, told);

  let shown = null; // the listing shown, as JSON: a list that did not change is not redrawn
  let listing = null;
  let busy = false;
  let timer = null;

  const olderThan = () => {
    const n = Number(days.value);
    return Number.isSafeInteger(n) && n >= 0 && n <= 36525 ? n : null;
  };
  const showOlderCount = () => {
    const n = olderThan();
    const cutoff = Date.now() - (n ?? 0) * DAY_MS;
    const matching = (listing?.files ?? []).filter((f) => f.ours && f.written * 1000 < cutoff).length;
    older.textContent = text("unitRemoveOlder", n ?? "?", matching);
    older.disabled = busy || n === null || matching === 0;
    older.dataset.matching = String(matching);
  };

  const remove = async (fields) => {
    busy = true;
    for (const button of container.querySelectorAll("button")) button.disabled = true;
    let result = null;
    try {
      const answer = await api.runtime.sendNativeMessage(HOST, { id: REMOVE_ID, method: "RemoveFromUnit", ...fields });
      result = answer?.result ?? null;
    } catch {
      result = null;
    }
    told.textContent = removalWords(result);
    told.dataset.outcome = result?.outcome ?? "failed";
    told.hidden = false;
    busy = false;
    shown = null;
    await refresh();
  };

  const fileItem = (file) => {
    const item = element("li", { className: "unit-file" });
    item.dataset.name = file.name;
    item.dataset.ours = String(file.ours === true);
    const labels = (file.first ?? []).map((c) => (c.name ? `${c.code} ${c.name}` : c.code)).join(", ");
    const more = file.caches > (file.first ?? []).length ? ", …" : "";
    const when = new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" }).format(
      new Date(file.written * 1000),
    );
    item.append(
      element("span", { className: "unit-file-caches" }, text("unitFileCaches", file.caches) + (labels ? ": " + labels + more : "")),
      element("br"),
      element("span", { className: "small" }, text("unitFileWritten", when, bytes(file.bytes + file.picture_bytes))),
    );
    item.title = file.name;
    if (file.ours) {
      const button = element("button", { type: "button", className: "remove-file" }, text("unitFileRemove"));
      button.dataset.name = file.name;
      button.addEventListener("click", () => remove({ name: file.name }));
      item.append(" ", button);
    } else {
      item.append(element("br"), element("span", { className: "small" }, text("unitFileForeign")));
    }
    return item;
  };

  const show = (result) => {
    // A host busy with a transfer of its own tells nothing new: what is shown stays.
    if (result?.busy === true) return;
    const json = JSON.stringify(result);
    if (json === shown) return;
    shown = json;
    listing = result && result.attached === true && Array.isArray(result.files) ? result : null;
    if (!result) {
      container.dataset.state = "no-host";
      state.textContent = text("popupNoHost");
    } else if (result.attached !== true) {
      container.dataset.state = "none";
      state.textContent = text("popupNoUnit");
    } else {
      container.dataset.state = "listed";
      const free = Number.isSafeInteger(result.free_bytes) ? bytes(result.free_bytes) : "?";
      state.textContent = text("unitFilesSummary", listing ? listing.files.length : 0, free);
      if (listing && listing.complete === false) state.textContent += " " + text("unitListPartial");
    }
    list.replaceChildren(...(listing ? listing.files.map(fileItem) : []));
    olderForm.hidden = !listing || !listing.files.some((f) => f.ours);
    showOlderCount();
  };

  // One question at a time: a refresh asked for while one is under way is that one.
  let asking = false;
  const refresh = async () => {
    if (asking) return;
    asking = true;
    clearTimeout(timer);
    try {
      if (!busy && document.visibilityState !== "hidden") {
        const result = await listUnit();
        if (!busy) show(result);
      }
    } finally {
      asking = false;
      timer = setTimeout(refresh, POLL_MS);
    }
  };

  days.addEventListener("input", showOlderCount);
  older.addEventListener("click", () => {
    const n = olderThan();
    if (n !== null) remove({ older_than_days: n });
  });
  return refresh();
}
