// The toolbar button's popup: at a glance, whether a unit is attached and which kind, how much
// room it has, which sites may use it, and how the last transfer went (with the room that
// fitting its pictures saved); and, when the program
// on the computer is of another release than the extension, which of the two to update. The
// unit and the release are told by the host (its extension-only DescribeUnit), the rest by the
// extension's storage. The popup asks the host itself: it needs no running background.
import { api, HOST } from "./common.js";
import { bytes, localize, text } from "./i18n.js";
import { asSentence, lastTransfer } from "./last-transfer.js";
import { releaseMismatch, releaseOf } from "./release.js";
import { settings } from "./settings.js";
import { choices, siteName } from "./sites.js";
import { watchUnitFiles } from "./unit-list.js";

// runtime.sendNativeMessage starts a host for this one question: any id will do.
const DESCRIBE_ID = 1;
const language = api.i18n.getUILanguage();

// Asks the host about the unit and shows its answer; data-state tells which it was: attached,
// none, or no-host (the host could not be reached or did not describe the unit).
async function showUnit() {
  const unit = document.getElementById("unit");
  const room = document.getElementById("room");
  let answer = null;
  try {
    answer = await api.runtime.sendNativeMessage(HOST, { id: DESCRIBE_ID, method: "DescribeUnit" });
  } catch {
    answer = null;
  }
  const described = answer && answer.result && typeof answer.result === "object" ? answer.result : null;
  if (!described) {
    unit.dataset.state = "no-host";
    unit.textContent = text("popupNoHost");
    return;
  }
  showRelease(releaseOf(answer));
  await showFitting(described);
  if (described.attached !== true) {
    unit.dataset.state = "none";
    unit.textContent = text("popupNoUnit");
    return;
  }
  unit.dataset.state = "attached";
  unit.dataset.touch = String(described.touch === true);
  unit.textContent = text(described.touch === true ? "popupTouch" : "popupButtons");
  const { free_bytes: free, total_bytes: total } = described;
  if (Number.isSafeInteger(free) && Number.isSafeInteger(total)) {
    room.dataset.free = String(free);
    room.dataset.total = String(total);
    room.textContent = text("popupFree", bytes(free), bytes(total));
    room.hidden = false;
  }
}

// Tells, when the program on the computer and the extension are of different releases, which
// of the two to update and how: until then the extension turns away every page's call.
function showRelease(hostRelease) {
  const line = document.getElementById("release");
  const mismatch = releaseMismatch(hostRelease);
  line.dataset.state = mismatch ? mismatch.state : "same";
  line.textContent = mismatch ? mismatch.message : "";
  line.hidden = !mismatch;
}

// Lists the sites the user allowed.
async function showSites() {
  const all = await choices();
  const allowed = Object.keys(all)
    .filter((site) => all[site] === "allowed")
    .sort();
  const list = document.getElementById("sites");
  list.replaceChildren(
    ...allowed.map((site) => {
      const item = document.createElement("li");
      item.textContent = siteName(site);
      item.title = site;
      return item;
    }),
  );
  document.getElementById("no-sites").hidden = allowed.length > 0;
}

// Tells the last transfer: which site, when, how it ended and why, and, for one that is on the
// unit, what became of its pictures.
async function showLastTransfer() {
  const last = await lastTransfer();
  if (!last) return;
  const when = new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" }).format(
    new Date(last.when),
  );
  const line = document.getElementById("last");
  const site = siteName(last.site);
  line.dataset.site = last.site;
  line.dataset.outcome = last.outcome;
  if (last.outcome === "done") line.textContent = text("popupTransferDone", site, when);
  else if (last.outcome === "cancelled") line.textContent = text("popupTransferCancelled", site, when);
  else if (last.reason) line.textContent = text("popupTransferFailedBecause", site, when, asSentence(last.reason));
  else line.textContent = text("popupTransferFailed", site, when);
  // Nothing of a transfer that failed or was cancelled is on the unit: its pictures neither.
  if (last.outcome !== "done") return;
  const pictures = document.getElementById("pictures");
  if (Number.isSafeInteger(last.imagesStored)) {
    const full = last.imagesFull ?? 0;
    const kept = last.imagesTotal - last.imagesStored - full;
    pictures.dataset.stored = String(last.imagesStored);
    pictures.dataset.kept = String(kept);
    pictures.dataset.full = String(full);
    pictures.textContent =
      full > 0
        ? text("popupPicturesFull", last.imagesStored, kept, full)
        : text("popupPictures", last.imagesStored, kept);
  } else {
    pictures.textContent = text("popupPicturesUnknown", last.imagesTotal);
  }
  pictures.hidden = false;
  if (Number.isSafeInteger(last.bytesSaved) && last.bytesSaved > 0) {
    const saved = document.getElementById("saved");
    saved.dataset.bytes = String(last.bytesSaved);
    saved.textContent = text("popupSaved", bytes(last.bytesSaved));
    saved.hidden = false;
  }
}

// Tells why pictures are stored as downloaded when the user asked for them fitted and the
// computer cannot fit them (the host names what is missing).
async function showFitting(described) {
  const line = document.getElementById("fitting");
  if (typeof described.fitting_unavailable !== "string" || (await settings()).pictures === 0) return;
  line.textContent = text("popupNotFitted", described.fitting_unavailable);
  line.hidden = false;
}

localize(document);
document.getElementById("manage").addEventListener("click", (event) => {
  event.preventDefault();
  api.runtime.openOptionsPage();
  window.close();
});
watchUnitFiles(document.getElementById("unit-files"));
await Promise.all([showUnit(), showSites(), showLastTransfer()]);
document.body.dataset.ready = "true";
