// The background: for every page connection from the relay, one connection to the
// native-messaging host, opened at the page's first call once the user allows its site, and
// closed with the page's. Calls and answers pass through unchanged; a call that can no longer
// be answered fails with an error, so that no page waits for ever.
import { recordTransfer } from "./last-transfer.js";
import { arrival, decide } from "./sites.js";

const api = globalThis.browser ?? globalThis.chrome;
const HOST = "org.quendral.npquendral";
// The calls a page may make. The host knows more (DescribeUnit, for the extension's popup),
// which no page may ask.
const METHODS = new Set(["GetVersion", "IsDeviceAvailable", "DownloadGeocache"]);

// Whether message is a page's call as PROTOCOL.md describes it.
function isCall(message) {
  return (
    message !== null &&
    typeof message === "object" &&
    Number.isSafeInteger(message.id) &&
    METHODS.has(message.method) &&
    (message.text === undefined || typeof message.text === "string") &&
    (message.more === undefined || typeof message.more === "boolean") &&
    (message.args === undefined || Array.isArray(message.args))
  );
}

// Whether message asks to cancel the call of its id.
function isCancel(message) {
  return (
    message !== null &&
    typeof message === "object" &&
    Number.isSafeInteger(message.id) &&
    message.cancel === true &&
    message.method === undefined
  );
}

// The origin of the page behind a connection, as the browser tells it; null for a document
// without one (a sandboxed document's origin is "null").
function siteOf(sender) {
  let origin = sender.origin;
  if (origin === undefined) {
    try {
      origin = new URL(sender.url).origin;
    } catch {
      return null;
    }
  }
  return origin && origin !== "null" ? origin : null;
}

// Why a call of site is turned away, for the user's decision about it (see sites.js).
function refusal(site, decision) {
  const who = (site || "this page") + " is not allowed to put geocaches onto your unit";
  return decision === "dismissed" ? who + ": the question was closed without an answer" : who;
}

api.runtime.onConnect.addListener((page) => {
  if (page.name !== "quendral-page" || !page.sender || page.sender.id !== api.runtime.id) return;
  const site = siteOf(page.sender);
  let host = null;
  let closed = false;
  // The page's calls, by id, from their first message on until they are answered and their
  // last piece has arrived: sent, a message of it went to the host; over, it was answered or
  // failed, and what still comes of it is dropped; whole, its last piece has arrived;
  // cancelling, the page cancelled it at the host; progress, the host's latest progress.
  const calls = new Map();
  // Messages are handled one after the other, so that the pieces of a text keep their order.
  let queue = Promise.resolve();

  // Posts message to the page, unless it has gone.
  const toPage = (message) => {
    if (!closed) page.postMessage(message);
  };
  // Drops the record of a call that is over and whose last piece has arrived.
  const forgetIfDone = (id, call) => {
    if (call.over && call.whole) calls.delete(id);
  };
  // Ends the call id with answer, which goes to the page.
  const end = (id, answer) => {
    const call = calls.get(id);
    if (call) {
      call.over = true;
      forgetIfDone(id, call);
    }
    toPage(answer);
  };
  const fail = (id, error, extra = {}) => end(id, { id, error, ...extra });
  // The calls the host has and has not answered.
  const atHost = () => [...calls].filter(([, call]) => call.sent && !call.over).map(([id]) => id);

  // An error without an id from the host: it fails the one call it can only belong to. When
  // several calls are at the host none can be told apart, so all fail, and the host, whose
  // stream can no longer be followed, is let go (it stops, and removes what it was writing,
  // when its input ends); the next call starts a new one.
  const unattributed = (answer) => {
    const waiting = atHost();
    if (!("error" in answer) || waiting.length === 0) return;
    if (waiting.length > 1) {
      const old = host;
      host = null;
      old.disconnect();
    }
    for (const id of waiting) fail(id, String(answer.error));
  };

  // An answer from the host: progress and results go to the page for a call under way.
  const fromHost = (answer) => {
    if (!answer || typeof answer !== "object") return;
    if (!Number.isSafeInteger(answer.id)) {
      unattributed(answer);
      return;
    }
    const call = calls.get(answer.id);
    if (!call || call.over) return;
    if ("progress" in answer) {
      call.progress = answer.progress;
      toPage(answer);
      return;
    }
    if (call.download && "result" in answer)
      recordTransfer(site, answer.result, call.progress).catch(() => {});
    end(answer.id, answer);
  };

  // Starts the host for this page; when it ends, the calls it had fail.
  const connectHost = () => {
    const port = api.runtime.connectNative(HOST);
    port.onMessage.addListener(fromHost);
    port.onDisconnect.addListener(() => {
      if (host !== port) return;
      const why = (api.runtime.lastError && api.runtime.lastError.message) || "it ended";
      host = null;
      // Its calls fail; the pieces of theirs still to come are dropped, so that a new host
      // never takes the tail of a text for a whole one.
      for (const id of atHost()) fail(id, "the QUENDRAL host is not available: " + why);
    });
    host = port;
  };

  // One message of the page, in its turn: a call (or a piece of one) goes to the host once
  // the site is allowed; anything else fails its call.
  const handle = async (message, arrived) => {
    if (!isCall(message)) {
      if (message && Number.isSafeInteger(message.id)) fail(message.id, "not a call of the QUENDRAL unit");
      return;
    }
    const call = calls.get(message.id);
    if (!message.more) call.whole = true;
    if (call.over || call.cancelling) {
      forgetIfDone(message.id, call);
      return;
    }
    // The site is decided on at a call's first message; its other pieces follow that.
    const decision = call.sent ? "allowed" : site ? await decide(site, arrived) : "denied";
    // The page may have cancelled the call while the question was open.
    if (call.over) {
      forgetIfDone(message.id, call);
      return;
    }
    if (decision !== "allowed") {
      fail(message.id, refusal(site, decision));
      return;
    }
    if (closed) return;
    if (!host) connectHost();
    call.sent = true;
    try {
      host.postMessage(message);
    } catch {
      // The host has ended: its onDisconnect fails the call.
    }
  };

  // A call at the host is cancelled there: the host answers "cancelled", or the result when
  // the call had ended already. A call that has not reached it yet fails here and now.
  const cancel = (id) => {
    const call = calls.get(id);
    if (!call || call.over) return;
    if (call.sent) {
      call.cancelling = true;
      if (host) host.postMessage({ id, cancel: true });
      return;
    }
    fail(id, "cancelled", { cancelled: true });
  };

  page.onMessage.addListener((message) => {
    if (isCancel(message)) {
      cancel(message.id);
      return;
    }
    const arrived = arrival();
    if (isCall(message) && !calls.has(message.id)) {
      calls.set(message.id, {
        sent: false,
        over: false,
        whole: false,
        cancelling: false,
        progress: null,
        download: message.method === "DownloadGeocache",
      });
    }
    queue = queue.then(() => handle(message, arrived)).catch(() => {});
  });
  page.onDisconnect.addListener(() => {
    closed = true;
    const old = host;
    host = null;
    if (old) old.disconnect();
  });
});
