// The background: for every page connection from the relay, one connection to the
// native-messaging host, opened at the page's first call once the user allows its site, and
// closed with the page's. Calls and answers pass through unchanged; a call that can no longer
// be answered fails with an error, so that no page waits for ever.
import { allowed } from "./sites.js";

const api = globalThis.browser ?? globalThis.chrome;
const HOST = "org.quendral.npquendral";
const METHODS = new Set(["GetVersion", "IsDeviceAvailable", "DownloadGeocache"]);

// Whether message is a call as PROTOCOL.md describes it.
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

// The origin of the page behind a connection, as the browser tells it.
function siteOf(sender) {
  if (sender.origin && sender.origin !== "null") return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch {
    return null;
  }
}

api.runtime.onConnect.addListener((page) => {
  if (page.name !== "quendral-page" || !page.sender || page.sender.id !== api.runtime.id) return;
  const site = siteOf(page.sender);
  let host = null;
  let closed = false;
  // The ids of the calls sent to the host and not answered yet.
  const unanswered = new Set();
  // Messages are handled one after the other, so that the pieces of a text keep their order.
  let queue = Promise.resolve();

  const fail = (id, error) => {
    unanswered.delete(id);
    if (!closed) page.postMessage({ id, error });
  };

  const connectHost = () => {
    host = api.runtime.connectNative(HOST);
    host.onMessage.addListener((answer) => {
      if (answer && !("progress" in answer)) unanswered.delete(answer.id);
      if (!closed) page.postMessage(answer);
    });
    host.onDisconnect.addListener(() => {
      const why = (api.runtime.lastError && api.runtime.lastError.message) || "it ended";
      host = null;
      for (const id of [...unanswered]) fail(id, "the QUENDRAL host is not available: " + why);
    });
  };

  const handle = async (message) => {
    if (!isCall(message)) {
      if (message && Number.isSafeInteger(message.id)) fail(message.id, "not a call of the QUENDRAL unit");
      return;
    }
    if (!site || !(await allowed(site))) {
      fail(message.id, (site || "this page") + " is not allowed to put geocaches onto your unit");
      return;
    }
    if (closed) return;
    if (!host) connectHost();
    if (!message.more) unanswered.add(message.id);
    host.postMessage(message);
  };

  page.onMessage.addListener((message) => {
    queue = queue.then(() => handle(message)).catch(() => {});
  });
  page.onDisconnect.addListener(() => {
    closed = true;
    if (host) host.disconnect();
  });
});
