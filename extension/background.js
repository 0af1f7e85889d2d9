// The background: for every page connection from the relay, one connection to the
// native-messaging host, opened at the page's first call once the user allows its site and
// the host is found to be of the extension's release, and closed with the page's. Calls and
// answers pass through unchanged; a call that can no longer be answered fails with an error,
// so that no page waits for ever. The browser may stop the background at any moment: its
// listeners are added as it starts, and what must outlive a stop is in the extension's
// storage (the question's part in question.js); a page's connection, and so its calls, end
// with the background, and the relay fails them.
import { clearBadge, showOnBadge } from "./badge.js";
import { api, HOST, PAGE_METHODS } from "./common.js";
import { BUSY, CANCELLED, NO_HOST, NO_UNIT, NOT_ALLOWED, UNIT_FULL } from "./errors.js";
import { text } from "./i18n.js";
import { recordTransfer, transferRecord } from "./last-transfer.js";
import { notifyIfAway } from "./notification.js";
import { arrival, decide } from "./question.js";
import { HOST_OUTDATED, releaseMismatch, releaseOf } from "./release.js";
import { settings } from "./settings.js";
import { moveFormerChoices, siteName } from "./sites.js";

// The id of the extension's own question to a new host, its release. Nothing else goes to
// that host before the answer, so no page's call can share the id.
const RELEASE_QUESTION_ID = 0;

moveFormerChoices().catch(() => {});

// Whether message is a page's call as PROTOCOL.md describes it.
function isCall(message) {
  return (
    message !== null &&
    typeof message === "object" &&
    Number.isSafeInteger(message.id) &&
    PAGE_METHODS.has(message.method) &&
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

// Why a call of site is turned away, for the user's decision about it (see question.js).
function refusal(site, decision) {
  const who = site ? siteName(site) : "this page";
  return text(decision === "dismissed" ? "errorDismissed" : "errorNotAllowed", who);
}

// The reasons the host gives for a transfer's 1: the code for the page's script, and the
// words for a person.
const REASONS = {
  "unit-full": { code: UNIT_FULL, words: "reasonUnitFull" },
  "no-unit": { code: NO_UNIT, words: "reasonNoUnit" },
};
// The codes the host gives its own errors that a page may see.
const HOST_CODES = new Set([BUSY]);

// The answer to the page for the host's answer to a call: a result with the reason in words
// and its code where the host told one; an error with its code where it is one a page knows.
function forPage(answer) {
  if ("result" in answer) {
    const reason = REASONS[answer.reason];
    const { id, result } = answer;
    return reason ? { id, result, code: reason.code, reason: text(reason.words) } : { id, result };
  }
  const { id, error, cancelled } = answer;
  const extra = cancelled === true ? { cancelled: true, code: CANCELLED } : {};
  if (HOST_CODES.has(answer.code)) extra.code = answer.code;
  if (answer.code === BUSY) return { id, error: text("errorBusy"), ...extra };
  return { id, error: String(error), ...extra };
}

// Where a call of a page stands: waiting, its first message waits for the site's answer or
// for the host's release; at-host, a message of it went to the host; cancelling, the page
// cancelled it at the host, which answers it; over, it was answered or failed, and what still
// comes of it is dropped.
const WAITING = "waiting";
const AT_HOST = "at-host";
const CANCELLING = "cancelling";
const OVER = "over";

api.runtime.onConnect.addListener((page) => {
  if (page.name !== "quendral-page" || !page.sender || page.sender.id !== api.runtime.id) return;
  const site = siteOf(page.sender);
  const tabId = page.sender.tab?.id;
  // The host of this page: { port, release, why }, release the Promise of its release (null:
  // it told none; undefined: it ended before it told), why the reason it ended.
  let host = null;
  let closed = false;
  // The page's calls, by id, from their first message on until they are over and their last
  // piece has arrived: { state (above), whole (its last piece has arrived), progress (the
  // host's latest progress), download (whether it is a DownloadGeocache), startedAt (when it
  // went to the host) }.
  const calls = new Map();
  // Messages are handled one after the other, so that the pieces of a text keep their order.
  let queue = Promise.resolve();

  // Posts message to the page, unless it has gone.
  const toPage = (message) => {
    if (!closed) page.postMessage(message);
  };
  // Drops the record of a call that is over and whose last piece has arrived.
  const forgetIfDone = (id, call) => {
    if (call.state === OVER && call.whole) calls.delete(id);
  };
  // A transfer has ended with answer (as the page gets it): it is recorded for the popup, its
  // badge goes, and the person hears of it when the tab is not in front.
  const transferEnded = (call, answer) => {
    let record;
    if ("result" in answer) {
      const done = answer.result === 0;
      const reason = done ? null : (answer.reason ?? text("reasonNotWritten"));
      record = transferRecord(site, done ? "done" : "failed", answer.result, reason, call.progress);
    } else if (answer.code === CANCELLED) {
      record = transferRecord(site, "cancelled", null, text("reasonCancelled"), call.progress);
    } else {
      record = transferRecord(site, "failed", null, answer.error, call.progress);
    }
    recordTransfer(record).catch(() => {});
    if (call.startedAt !== undefined) {
      clearBadge(tabId);
      notifyIfAway(tabId, site, call.startedAt, record).catch(() => {});
    }
  };
  // Ends the call id with answer, which goes to the page.
  const end = (id, answer) => {
    const call = calls.get(id);
    if (call && call.state !== OVER) {
      call.state = OVER;
      forgetIfDone(id, call);
      if (call.download) transferEnded(call, answer);
    }
    toPage(answer);
  };
  const fail = (id, error, extra = {}) => end(id, { id, error, ...extra });
  // The calls the host has and has not answered.
  const atHost = () =>
    [...calls].filter(([, call]) => call.state === AT_HOST || call.state === CANCELLING).map(([id]) => id);
  // Lets the host go: it stops, and removes what it was writing, when its input ends.
  const dropHost = () => {
    const old = host;
    host = null;
    if (old) old.port.disconnect();
  };

  // An error without an id from the host: it fails the one call it can only belong to. When
  // several calls are at the host none can be told apart, so all fail, and the host, whose
  // stream can no longer be followed, is let go; the next call starts a new one.
  const unattributed = (answer) => {
    const waiting = atHost();
    if (!("error" in answer) || waiting.length === 0) return;
    if (waiting.length > 1) dropHost();
    for (const id of waiting) end(id, forPage({ ...answer, id }));
  };

  // An answer from the host: progress and results go to the page for a call under way.
  const fromHost = (answer) => {
    if (!answer || typeof answer !== "object") return;
    if (!Number.isSafeInteger(answer.id)) {
      unattributed(answer);
      return;
    }
    const call = calls.get(answer.id);
    if (!call || call.state === OVER) return;
    if ("progress" in answer) {
      call.progress = answer.progress;
      if (call.download) showOnBadge(tabId, call.progress);
      toPage(answer);
      return;
    }
    end(answer.id, forPage(answer));
  };

  // Starts the host for this page and asks it its release; when it ends, the calls it had
  // fail.
  const connectHost = () => {
    const port = api.runtime.connectNative(HOST);
    const started = { port, why: "it ended" };
    let told = null;
    started.release = new Promise((resolve) => {
      told = resolve;
    });
    port.onMessage.addListener((answer) => {
      // The host's first message answers the question about its release (an error, from a
      // host that does not know the question, tells none).
      if (told) {
        const tell = told;
        told = null;
        tell(answer?.id === RELEASE_QUESTION_ID ? releaseOf(answer) : null);
        return;
      }
      fromHost(answer);
    });
    port.onDisconnect.addListener(() => {
      started.why = (api.runtime.lastError && api.runtime.lastError.message) || "it ended";
      if (told) told(undefined);
      told = null;
      if (host !== started) return;
      host = null;
      // Its calls fail; the pieces of theirs still to come are dropped, so that a new host
      // never takes the tail of a text for a whole one.
      for (const id of atHost()) fail(id, text("errorHostEnded"), { code: NO_HOST });
    });
    host = started;
    try {
      port.postMessage({ id: RELEASE_QUESTION_ID, method: "DescribeUnit" });
    } catch {
      // The host has ended: its onDisconnect tells no release.
    }
    return started;
  };

  // Whether the host is of the extension's release, once it has told; fails the call id when
  // it is not (or has ended), and lets a host of another release go, so that the next call
  // asks a new one (the user may have updated it meanwhile).
  const hostReady = async (id) => {
    const asked = host ?? connectHost();
    const release = await asked.release;
    if (release === undefined) {
      // The browser's own words ("Specified native messaging host not found") tell a person
      // nothing to do: the message says what to install.
      fail(id, text("errorNoHost"), { code: NO_HOST });
      return false;
    }
    const mismatch = releaseMismatch(release);
    if (!mismatch) return true;
    if (host === asked) dropHost();
    fail(id, mismatch.message, { code: HOST_OUTDATED });
    return false;
  };

  // One message of the page, in its turn: a call (or a piece of one) goes to the host once
  // the site is allowed and the host is of the extension's release; anything else fails its
  // call.
  const handle = async (message, arrived) => {
    if (!isCall(message)) {
      if (message && Number.isSafeInteger(message.id)) fail(message.id, "not a call of the QUENDRAL unit");
      return;
    }
    const call = calls.get(message.id);
    if (!message.more) call.whole = true;
    if (call.state === OVER || call.state === CANCELLING) {
      forgetIfDone(message.id, call);
      return;
    }
    // The site and the host are looked at for a call's first message; its other pieces follow
    // that. GetVersion asks nothing: it tells no more than the extension's presence does, and
    // the site's question comes when the page first asks for the unit.
    const first = call.state === WAITING;
    if (first) {
      const decision = message.method === "GetVersion" ? "allowed" : site ? await decide(site, arrived) : "denied";
      // The page may have cancelled the call while the question was open.
      if (call.state === OVER) {
        forgetIfDone(message.id, call);
        return;
      }
      if (decision !== "allowed") {
        fail(message.id, refusal(site, decision), { code: NOT_ALLOWED });
        return;
      }
      if (closed) return;
      if (!(await hostReady(message.id))) return;
      if (call.download) {
        const chosen = await settings();
        call.pictures = chosen.pictures;
        call.replaceEarlier = chosen.replaceEarlier === true;
      }
      if (call.state === OVER) {
        forgetIfDone(message.id, call);
        return;
      }
      if (closed) return;
      call.state = AT_HOST;
      if (call.download) {
        call.startedAt = Date.now();
        showOnBadge(tabId, null);
      }
    }
    if (!host) return;
    // How a transfer's pictures go onto the unit, and whether it replaces an earlier copy, are
    // the user's settings, never the page's: the first piece carries them, the others nothing.
    const outgoing = { ...message };
    delete outgoing.replace_earlier;
    delete outgoing.pictures;
    if (first && call.download) {
      outgoing.replace_earlier = call.replaceEarlier;
      outgoing.pictures = call.pictures;
    }
    try {
      host.port.postMessage(outgoing);
    } catch {
      // The host has ended: its onDisconnect fails the call.
    }
  };

  // A call at the host is cancelled there: the host answers "cancelled", or the result when
  // the call had ended already. A call that has not reached it yet fails here and now.
  const cancel = (id) => {
    const call = calls.get(id);
    if (!call || call.state === OVER || call.state === CANCELLING) return;
    if (call.state === AT_HOST) {
      call.state = CANCELLING;
      if (host) host.port.postMessage({ id, cancel: true });
      return;
    }
    fail(id, text("errorCancelled"), { cancelled: true, code: CANCELLED });
  };

  page.onMessage.addListener((message) => {
    if (isCancel(message)) {
      cancel(message.id);
      return;
    }
    const arrived = arrival();
    if (isCall(message) && !calls.has(message.id)) {
      calls.set(message.id, {
        state: WAITING,
        whole: false,
        progress: null,
        download: message.method === "DownloadGeocache",
      });
    }
    queue = queue.then(() => handle(message, arrived)).catch(() => {});
  });
  page.onDisconnect.addListener(() => {
    closed = true;
    dropHost();
  });
});
