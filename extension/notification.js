// A word from the system when a transfer that took a while ends while its tab is not in
// front: the person has turned to something else and would not see the page's answer.
import { api } from "./common.js";
import { text } from "./i18n.js";
import { asSentence } from "./last-transfer.js";
import { siteName } from "./sites.js";

// Transfers shorter than this end while the person still looks at the page.
export const NOTIFY_AFTER_MS = 5000;

// Whether the tab tabId is the one in front: the active tab of the focused window.
async function inFront(tabId) {
  try {
    const tab = await api.tabs.get(tabId);
    if (!tab.active) return false;
    const window = await api.windows.get(tab.windowId);
    return window.focused === true;
  } catch {
    // A tab that has gone is not in front.
    return false;
  }
}

// What the notification says of a transfer from site that ended as record tells (see
// last-transfer.js).
function message(site, record) {
  const name = siteName(site);
  if (record.outcome === "done")
    return record.imagesFull > 0 ? text("notifyDoneFull", name, record.imagesFull) : text("notifyDone", name);
  if (record.outcome === "cancelled") return text("notifyCancelled", name);
  return text("notifyFailed", name, asSentence(record.reason));
}

// Tells how the transfer from site in tabId went, begun at startedAt (Date.now()), when it
// took longer than NOTIFY_AFTER_MS and its tab is not in front.
export async function notifyIfAway(tabId, site, startedAt, record) {
  if (!Number.isFinite(startedAt) || Date.now() - startedAt < NOTIFY_AFTER_MS) return;
  if (Number.isInteger(tabId) && (await inFront(tabId))) return;
  await api.notifications.create("quendral-transfer-" + startedAt, {
    type: "basic",
    iconUrl: api.runtime.getURL("icons/icon-128.png"),
    title: text("extensionName"),
    message: message(site, record),
  });
}
