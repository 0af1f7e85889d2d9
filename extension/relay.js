// The relay between a page and the extension's background: it takes calls that the page's own
// window posts on the "quendral" channel, passes them on in the messages of the
// native-messaging host (PROTOCOL.md beside the host's code), and posts the answers back to
// the page's origin alone. It sends nothing until the page speaks to it.
(() => {
  "use strict";
  // A sandboxed document has no site of its own ("null"): the relay speaks for none.
  if (window.origin === "null") return;

  // A content script cannot import the extension's modules (common.js): this is the one
  // other place that names the API.
  const api = globalThis.browser ?? globalThis.chrome;
  const CHANNEL = "quendral";
  // A GPX text goes to the host in pieces of at most this many characters: the browsers'
  // channel carries pieces of this size fastest (a piece of 1 Mi characters takes it over
  // twice as long for the same text), and the host reads messages of up to 8 MiB, which a
  // piece stays far below however it is escaped.
  const PIECE = 1 << 16;

  let port = null;
  let nextId = 1;
  // The calls under way, by our id for the background: the page's id for the answer.
  const calls = new Map();
  // Our id of the latest call under way for each of the page's ids, for the page's cancel.
  const ours = new Map();

  // Posts an answer to the page, and only to the page's own origin.
  function toPage(message) {
    window.postMessage(Object.assign({ channel: CHANNEL }, message), window.location.origin);
  }

  // Tells the page that its call pageId failed, and why; code, when given, is the error's
  // stable name for a page's script (such as "host-outdated").
  function fail(pageId, error, { cancelled = false, code } = {}) {
    const extra = { ...(cancelled ? { cancelled: true } : {}), ...(typeof code === "string" ? { code } : {}) };
    toPage({ kind: "error", id: pageId, error, ...extra });
  }

  // Takes the call id out of the tables; gives the page's id for it.
  function finish(id) {
    const pageId = calls.get(id);
    calls.delete(id);
    if (ours.get(pageId) === id) ours.delete(pageId);
    return pageId;
  }

  // Fails every call under way with error, and forgets the connection: the next call opens
  // a new one.
  function failAll(error) {
    const failing = [...calls.values()];
    calls.clear();
    ours.clear();
    for (const pageId of failing) fail(pageId, error);
  }

  // Opens the connection to the background at the page's first call.
  function background() {
    if (port) return port;
    port = api.runtime.connect({ name: "quendral-page" });
    port.onMessage.addListener((answer) => {
      if (!answer || typeof answer !== "object") return;
      // The background answers every call by its id, an error without one from the host too.
      if (!Number.isSafeInteger(answer.id) || !calls.has(answer.id)) return;
      if ("progress" in answer) {
        toPage({ kind: "progress", id: calls.get(answer.id), progress: answer.progress });
      } else if ("result" in answer) {
        // A 1 may come with why, where the person can act on it: a code and words.
        const why = typeof answer.code === "string" ? { code: answer.code, reason: String(answer.reason) } : {};
        toPage({ kind: "result", id: finish(answer.id), result: answer.result, ...why });
      } else {
        fail(finish(answer.id), String(answer.error), { cancelled: answer.cancelled === true, code: answer.code });
      }
    });
    port.onDisconnect.addListener(() => {
      port = null;
      // A call whose connection is gone will never be answered: it fails now.
      failAll("the connection to the QUENDRAL extension ended");
    });
    return port;
  }

  // Only what JSON can carry of a script value: the host looks at the kind of each argument.
  function plain(value) {
    const kind = typeof value;
    return kind === "string" || kind === "number" || kind === "boolean" ? value : null;
  }

  // The pieces of a text, never cutting a character that takes two code units.
  function pieces(text) {
    const result = [];
    let at = 0;
    do {
      let end = Math.min(text.length, at + PIECE);
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
      result.push(text.slice(at, end));
      at = end;
    } while (at < text.length);
    return result;
  }

  // Passes the page's call on to the background: a GPX text in pieces, other calls whole. The
  // background alone decides which methods a page may call.
  function call(data) {
    const { id: pageId, method, args } = data;
    if (typeof method !== "string" || !Array.isArray(args)) {
      fail(pageId, "not a call of the QUENDRAL unit");
      return;
    }
    const id = nextId++;
    calls.set(id, pageId);
    ours.set(pageId, id);
    const to = background();
    if (method === "DownloadGeocache" && args.length === 1 && typeof args[0] === "string") {
      const all = pieces(args[0]);
      all.forEach((text, i) => {
        const message = { id, method, text };
        if (i < all.length - 1) message.more = true;
        to.postMessage(message);
      });
    } else {
      to.postMessage({ id, method, args: args.map(plain) });
    }
  }

  // Asks the background to cancel the page's call pageId, if it is under way.
  function cancel(pageId) {
    const id = ours.get(pageId);
    if (id !== undefined && port) port.postMessage({ id, cancel: true });
  }

  window.addEventListener("message", (event) => {
    // Only the page's own window speaks to the relay: not frames, not other windows.
    if (event.source !== window || event.origin !== window.location.origin) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.channel !== CHANNEL) return;
    if (data.kind === "hello") toPage({ kind: "ready", version: api.runtime.getManifest().version });
    else if (data.kind === "call") call(data);
    else if (data.kind === "cancel") cancel(data.id);
  });
})();
