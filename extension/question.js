// The background's question about a site: asked once in a window of the extension's own, and
// answered only from that window. The browser may stop the background at any moment, and
// starts it again for the window's answer or its closing: the open questions live in the
// session's storage, the listeners are added when the background starts (this module is the
// background's alone), and an answer is stored and let through to the site's waiting calls
// whether or not the background was stopped in between.
import { api } from "./common.js";
import { choiceFor, remember } from "./sites.js";

// The question window's size: room for the icon, the question, its explanation and the two
// buttons without scrolling.
const QUESTION_WIDTH = 560;
const QUESTION_HEIGHT = 420;
// The session storage key of the open question for a site: { url, windowId }, the address of
// its window (unique to the question) and, once the browser has made it, the window's id.
const PREFIX = "question:";
const keyOf = (site) => PREFIX + site;

// The calls of this run of the background that wait for a site's answer: site to
// { resolvers, url }, the functions that resolve them and the address of the question they
// wait on, once it is found or opened. A call lives in its page's connection, which ends when
// the background stops; so do these.
const waiting = new Map();
// Calls are numbered as they arrive; for each site, the number of the latest call that had
// arrived when its question was closed without an answer (in this run, as the calls are).
let arrivals = 0;
const dismissedUpTo = new Map();

// The steps that read and change the open questions run one after the other, so that a call,
// an answer and a closed window never see a question half made or half answered.
let turn = Promise.resolve();
function inTurn(step) {
  const next = turn.then(step);
  turn = next.catch(() => {});
  return next;
}

// The open question for site, or null.
async function questionOf(site) {
  const stored = await api.storage.session.get(keyOf(site));
  return stored[keyOf(site)] ?? null;
}

// Gives answer to every call of this run waiting on site's question.
function settle(site, answer) {
  const { resolvers } = waiting.get(site) ?? { resolvers: [] };
  waiting.delete(site);
  if (answer === "dismissed") dismissedUpTo.set(site, arrivals);
  for (const resolve of resolvers) resolve(answer);
}

// Notes that the calls waiting for site's answer wait on the question at url.
function waitOn(site, url) {
  const entry = waiting.get(site);
  if (entry) entry.url = url;
}

// Where the question window goes: centred over the browser window the person used last, so
// that it opens where they look (a browser puts a new popup window in a corner of the screen
// otherwise). Nothing when that window's place is unknown.
async function centredOver() {
  try {
    const over = await api.windows.getLastFocused({ windowTypes: ["normal"] });
    const { left, top, width, height } = over;
    if (![left, top, width, height].every(Number.isInteger)) return {};
    return {
      left: Math.round(left + Math.max(0, width - QUESTION_WIDTH) / 2),
      top: Math.round(top + Math.max(0, height - QUESTION_HEIGHT) / 2),
    };
  } catch {
    return {};
  }
}

// Whether the window of id is still open.
function windowOpen(id) {
  return api.windows.get(id).then(
    () => true,
    () => false,
  );
}

// Makes sure a question about site is open, opening its window unless one is open already (a
// run of the background before this one may have opened it).
async function ensureQuestion(site) {
  // An answer may have come since the call looked.
  const choice = await choiceFor(site);
  if (choice) {
    settle(site, choice);
    return;
  }
  const open = await questionOf(site);
  if (open && open.windowId !== undefined && (await windowOpen(open.windowId))) {
    waitOn(site, open.url);
    return;
  }
  const url = api.runtime.getURL(
    "prompt.html?site=" + encodeURIComponent(site) + "&question=" + crypto.randomUUID(),
  );
  // Stored before the window exists, so that its answer is taken even if the background is
  // stopped before it learns the window's id.
  await api.storage.session.set({ [keyOf(site)]: { url } });
  waitOn(site, url);
  let created;
  try {
    created = await api.windows.create({
      url,
      type: "popup",
      width: QUESTION_WIDTH,
      height: QUESTION_HEIGHT,
      ...(await centredOver()),
    });
  } catch {
    await api.storage.session.remove(keyOf(site));
    settle(site, "dismissed");
    return;
  }
  await api.storage.session.set({ [keyOf(site)]: { url, windowId: created.id } });
}

// A click in a question window: taken only from the window of that site's open question, not
// from a page or another of the extension's pages; stored, given to the waiting calls, and
// the window closes.
async function chosen(site, allow, sender) {
  const open = await questionOf(site);
  const windowId = sender.tab?.windowId;
  const fromQuestion =
    open !== null &&
    sender.id === api.runtime.id &&
    sender.url === open.url &&
    windowId !== undefined &&
    (open.windowId === undefined || windowId === open.windowId);
  if (!fromQuestion) return;
  const choice = allow ? "allowed" : "denied";
  // The choice is stored before the calls go on, so that the next call finds it.
  await remember(site, choice);
  await api.storage.session.remove(keyOf(site));
  settle(site, choice);
  api.windows.remove(windowId).catch(() => {});
}

// A window closed: if it held an open question, that question was closed without an answer,
// which the calls waiting on it get. (A call that came after it closed, and before the
// background heard so, waits on no question yet: it opens a new one.)
async function windowClosed(windowId) {
  const stored = await api.storage.session.get(null);
  for (const [key, question] of Object.entries(stored)) {
    if (!key.startsWith(PREFIX) || question?.windowId !== windowId) continue;
    await api.storage.session.remove(key);
    const site = key.slice(PREFIX.length);
    if (waiting.get(site)?.url === question.url) settle(site, "dismissed");
  }
}

api.runtime.onMessage.addListener((message, sender) => {
  if (!message || message.type !== "quendral-site-choice" || typeof message.site !== "string") return;
  inTurn(() => chosen(message.site, message.allow === true, sender));
});
api.windows.onRemoved.addListener((windowId) => {
  inTurn(() => windowClosed(windowId));
});

// A number for a call that has just arrived, larger than that of every call before it.
export function arrival() {
  return ++arrivals;
}

// What site may do for a call numbered arrived (see arrival()): "allowed" or "denied" as the
// user chose, now or before; "dismissed" when the question was closed without an answer
// after the call had arrived. Every call that arrived before a question was closed gets that
// one answer: the next question opens only for a call that comes later. However many calls
// wait, one window asks.
export async function decide(site, arrived) {
  const choice = await choiceFor(site);
  if (choice) return choice;
  if ((dismissedUpTo.get(site) ?? 0) >= arrived) return "dismissed";
  return new Promise((resolve) => {
    const entry = waiting.get(site);
    if (entry) {
      entry.resolvers.push(resolve);
      return;
    }
    waiting.set(site, { resolvers: [resolve], url: null });
    inTurn(() => ensureQuestion(site)).catch(() => settle(site, "dismissed"));
  });
}
