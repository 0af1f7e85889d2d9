// Which sites may use the unit: the user's choice for each origin, asked once in a window of
// the extension's own and remembered in the extension's storage.
const api = globalThis.browser ?? globalThis.chrome;

const KEY = "sites";
// The question window's size: room for the icon, the question, its explanation and the two
// buttons without scrolling.
const QUESTION_WIDTH = 560;
const QUESTION_HEIGHT = 420;
// The question open for each site: a Promise of its answer, which every call of the site
// that comes meanwhile waits for.
const asking = new Map();
// Calls are numbered as they arrive; for each site, the number of the latest call that had
// arrived when its question was closed without an answer.
let arrivals = 0;
const dismissedUpTo = new Map();

// The site's host name (and port, when it is not the scheme's own), as an address bar shows it:
// the name a person knows the site by.
export function siteName(origin) {
  try {
    return new URL(origin).host || origin;
  } catch {
    return origin;
  }
}

// The remembered choices: origin to "allowed" or "denied".
export async function choices() {
  const stored = await api.storage.local.get(KEY);
  return stored[KEY] || {};
}

// Stores choice ("allowed" or "denied") for site; null forgets it.
async function remember(site, choice) {
  const all = await choices();
  if (choice) all[site] = choice;
  else delete all[site];
  await api.storage.local.set({ [KEY]: all });
}

// Forgets the choice for site, so that its next call asks again.
export function forget(site) {
  return remember(site, null);
}

// A number for a call that has just arrived, larger than that of every call before it.
export function arrival() {
  return ++arrivals;
}

// Opens the question for site and waits for the answer: "allowed", "denied", or "dismissed"
// for a window closed without an answer (or one that could not be opened). Only the question
// window itself can answer: not a page, not another of the extension's pages.
function ask(site) {
  return new Promise((resolve) => {
    const url = api.runtime.getURL("prompt.html?site=" + encodeURIComponent(site));
    let windowId = null;
    let answered = false;
    // Stops listening and gives the answer to every call waiting on the question.
    const settle = (answer) => {
      api.runtime.onMessage.removeListener(onAnswer);
      api.windows.onRemoved.removeListener(onClosed);
      resolve(answer);
    };
    // A click in the question window: remembered, then the window closes.
    const onAnswer = (message, sender) => {
      if (!message || message.type !== "quendral-site-choice" || message.site !== site) return;
      const fromQuestion =
        sender.id === api.runtime.id &&
        sender.url === url &&
        windowId !== null &&
        sender.tab?.windowId === windowId;
      if (!fromQuestion || answered) return;
      answered = true;
      const choice = message.allow === true ? "allowed" : "denied";
      // The choice is stored before the calls go on, so that the next call finds it.
      remember(site, choice).finally(() => settle(choice));
      api.windows.remove(windowId).catch(() => {});
    };
    // The window closed: without an answer, that is "dismissed".
    const onClosed = (closed) => {
      if (closed === windowId && !answered) settle("dismissed");
    };
    api.runtime.onMessage.addListener(onAnswer);
    api.windows.onRemoved.addListener(onClosed);
    api.windows
      .create({ url, type: "popup", width: QUESTION_WIDTH, height: QUESTION_HEIGHT })
      .then((created) => {
        windowId = created.id;
      })
      .catch(() => settle("dismissed"));
  });
}

// What site may do for a call numbered arrived (see arrival()): "allowed" or "denied" as the
// user chose, now or before; "dismissed" when the question was closed without an answer
// after the call had arrived. Every call that arrived before a question was closed gets that
// one answer: the next question opens only for a call that comes later.
export async function decide(site, arrived) {
  const choice = (await choices())[site];
  if (choice) return choice;
  if (!asking.has(site)) {
    if ((dismissedUpTo.get(site) ?? 0) >= arrived) return "dismissed";
    const question = ask(site).then((answer) => {
      if (answer === "dismissed") dismissedUpTo.set(site, arrivals);
      return answer;
    });
    asking.set(
      site,
      question.finally(() => asking.delete(site)),
    );
  }
  return asking.get(site);
}
