// The relay between a page and the extension's background: it takes calls that the page's own
// window posts on the "quendral" channel, passes them on in the messages of the
// native-messaging host (PROTOCOL.md beside the host's code), and posts the answers back to
// the page's origin alone. It sends nothing until the page speaks to it.
(() => {
  "use strict";
  const api = globalThis.browser ?? globalThis.chrome;
  const CHANNEL = "quendral";
  const METHODS = new Set(["GetVersion", "IsDeviceAvailable", "DownloadGeocache"]);
  // A GPX text goes to the host in pieces of at most this many characters.
  const PIECE = 1 << 20;

  let port = null;
  let nextId = 1;
  // The calls under way: our id for the host, the page's id for the answer.
  const calls = new Map();

  // Posts an answer to the page, and only to the page's own origin.
  function toPage(message) {
    window.postMessage(Object.assign({ channel: CHANNEL }, message), window.location.origin);
  }

  function fail(id, error) {
    toPage({ kind: "error", id, error });
  }

  // Opens the connection to the background at the page's first call.
  function background() {
    if (port) return port;
    port = api.runtime.connect({ name: "quendral-page" });
    port.onMessage.addListener((answer) => {
      const pageId = calls.get(answer && answer.id);
      if (pageId === undefined) return;
      if ("progress" in answer) {
        toPage({ kind: "progress", id: pageId, progress: answer.progress });
      } else if ("result" in answer) {
        calls.delete(answer.id);
        toPage({ kind: "result", id: pageId, result: answer.result });
      } else {
        calls.delete(answer.id);
        fail(pageId, String(answer.error));
      }
    });
    port.onDisconnect.addListener(() => {
      port = null;
      // A call whose connection is gone will never be answered: it fails now.
      for (const pageId of calls.values())
        fail(pageId, "the connection to the QUENDRAL extension ended");
      calls.clear();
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

  function call(data) {
    const { id: pageId, method, args } = data;
    if (!METHODS.has(method) || !Array.isArray(args)) {
      fail(pageId, "not a call of the QUENDRAL unit");
      return;
    }
    const id = nextId++;
    calls.set(id, pageId);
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

  window.addEventListener("message", (event) => {
    // Only the page's own window speaks to the relay: not frames, not other windows.
    if (event.source !== window || event.origin !== window.location.origin) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.channel !== CHANNEL) return;
    if (data.kind === "hello") toPage({ kind: "ready", version: api.runtime.getManifest().version });
    else if (data.kind === "call") call(data);
  });
})();
