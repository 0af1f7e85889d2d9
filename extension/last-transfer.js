// The last transfer a site made through the extension, kept in the extension's storage for
// the toolbar's popup: which site, when, its answer, and how many of its pictures were stored
// on the unit and how many kept their web address.
import { api } from "./common.js";

const KEY = "lastTransfer";

// Stores the transfer that has just ended: site (an origin), answer (the call's result) and
// progress (the host's last progress message for it, or null when the text held no image).
export function recordTransfer(site, answer, progress) {
  const total = progress?.images_total ?? 0;
  const stored = progress?.images_stored ?? (total === 0 ? 0 : null);
  return api.storage.local.set({
    [KEY]: { site, when: Date.now(), answer, imagesTotal: total, imagesStored: stored, bytesSaved: progress?.bytes_saved ?? 0 },
  });
}

// The last transfer as recordTransfer stored it, or null when there was none.
export async function lastTransfer() {
  const stored = await api.storage.local.get(KEY);
  return stored[KEY] || null;
}
