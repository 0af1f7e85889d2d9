// Which sites may use the unit: the user's choice for each origin, asked once in a window of
// the extension's own and remembered in the extension's storage.
const api = globalThis.browser ?? globalThis.chrome;

const KEY = "sites";
// Calls that wait for the user's answer about a site, by origin.
const asking = new Map();

// The remembered choices: origin to "allowed" or "denied".
export async function choices() {
  const stored = await api.storage.local.get(KEY);
  return stored[KEY] || {};
}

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

// Opens the question for site and waits for the answer: true for Allow, false for Deny or a
// window closed without an answer.
function ask(site) {
  return new Promise((resolve) => {
    let windowId = null;
    let answered = false;
    const settle = (answer) => {
      api.runtime.onMessage.removeListener(onAnswer);
      api.windows.onRemoved.removeListener(onClosed);
      resolve(answer);
    };
    const onAnswer = (message, sender) => {
      if (!message || message.type !== "quendral-site-choice" || message.site !== site) return;
      // Only the extension's own question may answer it.
      const question = api.runtime.getURL("prompt.html");
      if (sender.id !== api.runtime.id || !String(sender.url).startsWith(question)) return;
      answered = true;
      const allow = message.allow === true;
      // The choice is stored before the calls go on, so that the next call finds it.
      remember(site, allow ? "allowed" : "denied").finally(() => settle(allow));
      if (windowId !== null) api.windows.remove(windowId).catch(() => {});
    };
    const onClosed = (closed) => {
      if (closed === windowId && !answered) settle(false);
    };
    api.runtime.onMessage.addListener(onAnswer);
    api.windows.onRemoved.addListener(onClosed);
    const url = api.runtime.getURL("prompt.html?site=" + encodeURIComponent(site));
    api.windows
      .create({ url, type: "popup", width: 480, height: 260 })
      .then((created) => {
        windowId = created.id;
      })
      .catch(() => settle(false));
  });
}

// Whether site may use the unit: the remembered choice, or the user's answer now. Calls that
// come while the question is open wait for the same answer.
export async function allowed(site) {
  const choice = (await choices())[site];
  if (choice) return choice === "allowed";
  if (!asking.has(site)) {
    asking.set(
      site,
      ask(site).finally(() => asking.delete(site)),
    );
  }
  return asking.get(site);
}
