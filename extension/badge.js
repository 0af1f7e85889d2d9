// The toolbar button's badge while a transfer runs in a tab: how far its pictures are, in at
// most four characters ("0%" to "100%"), shown for that tab alone and cleared when the
// transfer ends. The browser resets a tab's badge when the tab goes, so nothing outlives it.
import { api } from "./common.js";

const COLOUR = "#2e7d4f";

// The badge's text for the host's progress (null before the first one).
export function badgeText(progress) {
  const total = progress?.images_total ?? 0;
  const done = progress?.images_done ?? 0;
  if (!Number.isSafeInteger(total) || total <= 0) return "0%";
  return Math.min(100, Math.floor((100 * done) / total)) + "%";
}

// Shows the transfer's progress on tabId's badge.
export function showOnBadge(tabId, progress) {
  if (!Number.isInteger(tabId)) return;
  api.action.setBadgeBackgroundColor({ tabId, color: COLOUR }).catch(() => {});
  api.action.setBadgeText({ tabId, text: badgeText(progress) }).catch(() => {});
}

// The transfer of tabId has ended: its badge goes.
export function clearBadge(tabId) {
  if (!Number.isInteger(tabId)) return;
  api.action.setBadgeText({ tabId, text: "" }).catch(() => {});
}
