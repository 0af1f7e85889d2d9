// The last transfer a site made through the extension, kept in the extension's storage for
// the toolbar's popup: which site, when, how it ended and why, and what became of its
// pictures (stored on the unit, kept their web address, did not fit, and the room that fitting
// them saved).
import { api } from "./common.js";

const KEY = "lastTransfer";

// The record of a transfer from site that ended: outcome "done", "failed" or "cancelled";
// answer, the call's result (null when it ended with an error); reason, why it is not on the
// unit, in words (null when it is); progress, the host's last progress message for it (null
// when the text held no image or none was tried).
export function transferRecord(site, outcome, answer, reason, progress) {
  const count = (name) => (Number.isSafeInteger(progress?.[name]) ? progress[name] : 0);
  const total = count("images_total");
  return {
    site,
    when: Date.now(),
    outcome,
    answer,
    reason: outcome === "done" ? null : reason,
    imagesTotal: total,
    imagesStored: progress?.images_stored ?? (total === 0 ? 0 : null),
    imagesKept: count("images_kept"),
    imagesFull: count("images_full"),
    bytesSaved: count("bytes_saved"),
  };
}

// A record's reason as a sentence of its own: "the unit is full" as "The unit is full.", a
// message that is one already as it is.
export function asSentence(reason) {
  const words = String(reason ?? "").trim();
  if (words === "") return words;
  const first = words[0].toLocaleUpperCase(api.i18n.getUILanguage());
  return first + words.slice(1) + (/[.!?]$/.test(words) ? "" : ".");
}

// Stores the record of the transfer that has just ended (see transferRecord).
export function recordTransfer(record) {
  return api.storage.local.set({ [KEY]: record });
}

// The last transfer as recordTransfer stored it, or null when there was none. A record from
// before outcomes were kept tells its outcome by its answer.
export async function lastTransfer() {
  const stored = await api.storage.local.get(KEY);
  const last = stored[KEY] || null;
  if (last && !last.outcome) last.outcome = last.answer === 0 ? "done" : "failed";
  return last;
}
