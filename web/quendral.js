// The page's way to a QUENDRAL GPS unit: through the browser plug-in where the browser loads
// it, through the QUENDRAL browser extension otherwise. Whichever it is, every method answers
// with a Promise of the number the plug-in answers:
//
//   Quendral.connect().then(function (unit) {
//     return unit.DownloadGeocache(gpxText, {
//       onProgress: function (done, total, stored, counts) { ... },
//       onResult: function (outcome) { ... outcome.code, outcome.reason ... },
//       signal: controller.signal   // an AbortSignal: controller.abort() cancels
//     });
//   }).then(function (answer) { ... 0: the geocache is on the unit ... });
//
// A call that fails rejects with an Error whose message tells a person what to do, and whose
// code names the failure for the page's script: "no-extension", "no-host", "host-outdated",
// "not-allowed", "busy"; a cancelled call rejects with an AbortError whose code is
// "cancelled". A transfer that answers 1 tells onResult why where the person can act on it:
// "no-unit", "unit-full".
//
// Plain JavaScript without a build step or dependencies, written for old engines too (the
// plug-in runs in QtWebKit).
(function (global) {
  "use strict";
  // One library per page: a second copy would add a second listener and number its calls
  // from 1 again, and the two would take each other's answers.
  if (global.Quendral) return;

  var MIME_TYPE = "application/x-quendral-geocache";
  var CHANNEL = "quendral";
  // How long the extension may take to say it is there: its relay is in the page before the
  // page's own scripts and answers at once, so a second leaves room for a loaded machine.
  var EXTENSION_WAIT_MS = 1000;
  // A browser gives the plug-in's element its script methods once it has started the plug-in,
  // a few turns of the event loop after the element is made: it is looked at every 20 ms, for
  // a second at most.
  var PLUGIN_POLL_MS = 20;
  var PLUGIN_POLLS = 50;

  // The calls to the extension under way on this page, by id: one table, one counter and one
  // listener for the whole page, however many units connect() made.
  var calls = Object.create(null);
  var nextId = 1;
  var listening = false;

  // The library's own messages, in the page's language where it is one of these.
  var MESSAGES = {
    en: {
      noExtension: "Neither the QUENDRAL browser plug-in nor the QUENDRAL browser extension is " +
                   "installed. Install the npquendral package and restart the browser (or add " +
                   "the QUENDRAL extension to it), then reload the page.",
      cancelled: "The transfer was cancelled: nothing of it is on the unit."
    },
    de: {
      noExtension: "Weder das QUENDRAL-Browser-Plug-in noch die QUENDRAL-Browsererweiterung ist " +
                   "installiert. Installieren Sie das Paket " +
                   "npquendral und starten Sie den Browser neu (oder fügen Sie ihm die " +
                   "QUENDRAL-Erweiterung hinzu), dann laden Sie die Seite neu.",
      cancelled: "Die Übertragung wurde abgebrochen: Nichts davon ist auf dem Gerät."
    }
  };
  function message(name) {
    var language = String((global.navigator && global.navigator.language) || "en").slice(0, 2);
    return (MESSAGES[language] || MESSAGES.en)[name];
  }

  // An Error for a person, with its code for the page's script.
  function codedError(text, code) {
    var error = new Error(text);
    if (typeof code === "string") error.code = code;
    return error;
  }

  // Whether the browser knows the plug-in's MIME type and has a plug-in enabled for it.
  function pluginInstalled() {
    var type = global.navigator.mimeTypes && global.navigator.mimeTypes[MIME_TYPE];
    return !!(type && type.enabledPlugin);
  }

  // The text with U+FFFD in place of each lone surrogate, as a browser's TextEncoder writes
  // it: the unit's file is UTF-8, which cannot hold a lone surrogate, and the extension's host
  // refuses a message that holds one.
  function wellFormed(text) {
    if (typeof text.toWellFormed === "function") return text.toWellFormed();
    if (!/[\ud800-\udfff]/.test(text)) return text;
    return text.replace(/[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g, function (unit) {
      return unit.length === 2 ? unit : "\ufffd";
    });
  }

  // The arguments of a call as they are sent: strings made well-formed, the rest as given.
  function argumentsOf(args) {
    var result = [];
    for (var i = 0; i < args.length; ++i)
      result.push(typeof args[i] === "string" ? wellFormed(args[i]) : args[i]);
    return result;
  }

  // DownloadGeocache's second argument: an object { onProgress, onResult, signal }, or a
  // function that is onProgress itself (as the library first took it).
  function transferOptions(options) {
    if (typeof options === "function") return { onProgress: options, onResult: null, signal: null };
    options = options || {};
    return {
      onProgress: typeof options.onProgress === "function" ? options.onProgress : null,
      onResult: typeof options.onResult === "function" ? options.onResult : null,
      signal: options.signal || null
    };
  }

  // The counts of the host's progress, by name; 0 for one an older extension does not tell.
  function countsOf(progress) {
    function count(name) {
      var value = progress[name];
      return typeof value === "number" ? value : 0;
    }
    return {
      done: count("images_done"),
      total: count("images_total"),
      stored: count("images_stored"),
      kept: count("images_kept"),
      full: count("images_full"),
      bytes: count("bytes"),
      bytesSaved: count("bytes_saved")
    };
  }

  // The error a cancelled call rejects with, a DOMException named AbortError where the engine
  // has one (as fetch rejects), else an Error of that name.
  function abortError() {
    var text = message("cancelled");
    var error = null;
    if (typeof global.DOMException === "function") {
      try {
        error = new global.DOMException(text, "AbortError");
      } catch (ignored) {
        // An old engine's DOMException is no constructor.
      }
    }
    if (!error) {
      error = new Error(text);
      error.name = "AbortError";
    }
    try {
      error.code = "cancelled";
    } catch (ignored) {
      // A DOMException's own code (20 for an AbortError) is read-only: an own property of
      // that name shadows it where the engine allows; below, where it does not.
    }
    if (error.code !== "cancelled") Object.defineProperty(error, "code", { value: "cancelled" });
    return error;
  }

  // The Error a call the extension failed rejects with: its message for a person, and, where
  // the extension gives one, a stable code for the page's script (error.code; for example
  // "host-outdated": the program on the computer and the extension are of different releases).
  function extensionError(data) {
    return codedError(data.error, data.code);
  }

  // The plug-in's script object: the given element, or one made for the purpose.
  function pluginElement(element) {
    if (element) return element;
    element = global.document.createElement("object");
    element.type = MIME_TYPE;
    element.width = 0;
    element.height = 0;
    global.document.body.appendChild(element);
    return element;
  }

  // Resolves with the element once its plug-in answers script calls; rejects when it has not
  // started within PLUGIN_POLLS looks.
  function whenScriptable(element) {
    return new Promise(function (resolve, reject) {
      var tries = 0;
      (function look() {
        if (typeof element.GetVersion === "function") resolve(element);
        else if (++tries > PLUGIN_POLLS) reject(new Error("The QUENDRAL plug-in did not start."));
        else global.setTimeout(look, PLUGIN_POLL_MS);
      })();
    });
  }

  // A unit behind the plug-in: its answers, which the plug-in gives at once, as Promises. The
  // plug-in holds the page while it works, so nothing can cancel it: canCancel says so, and a
  // signal is only looked at before the call.
  function pluginUnit(element) {
    // The Promise of what call answers (or throws).
    function later(call) {
      return new Promise(function (resolve) {
        resolve(call());
      });
    }
    return {
      via: "plug-in",
      canCancel: false,
      GetVersion: function () {
        return later(function () { return element.GetVersion(); });
      },
      IsDeviceAvailable: function () {
        return later(function () { return element.IsDeviceAvailable(); });
      },
      // The plug-in tells no progress: onProgress is not called.
      DownloadGeocache: function (gpx, options) {
        var signal = transferOptions(options).signal;
        if (signal && signal.aborted) return Promise.reject(abortError());
        return later(function () {
          return element.DownloadGeocache(typeof gpx === "string" ? wellFormed(gpx) : gpx);
        });
      }
    };
  }

  // Takes a call out of the table and stops listening to its signal; gives the call.
  function settle(id) {
    var call = calls[id];
    delete calls[id];
    if (call.signal) call.signal.removeEventListener("abort", call.onAbort);
    return call;
  }

  // The page's one listener for the relay's answers: each goes to the call of its id.
  function onAnswer(event) {
    var data = event.data;
    if (event.source !== global || !data || data.channel !== CHANNEL) return;
    var call = calls[data.id];
    if (!call) return;
    if (data.kind === "progress") {
      var counts = countsOf(data.progress || {});
      call.counts = counts;
      if (call.onProgress) call.onProgress(counts.done, counts.total, counts.stored, counts);
    } else if (data.kind === "result") {
      settle(data.id);
      var answer = data.result === null ? undefined : data.result;
      if (call.onResult) {
        call.onResult({
          answer: answer,
          code: typeof data.code === "string" ? data.code : null,
          reason: typeof data.reason === "string" ? data.reason : null,
          counts: call.counts || null
        });
      }
      call.resolve(answer);
    } else if (data.kind === "error") {
      settle(data.id).reject(data.cancelled ? abortError() : extensionError(data));
    }
  }

  // Posts a call to the extension's relay in this window; resolves with its result. A signal
  // that aborts asks the extension to cancel the call: the call then rejects with an
  // AbortError once nothing of it is left on the unit, or resolves as usual when it had ended
  // already.
  function sendToExtension(method, args, how) {
    how = how || {};
    var signal = how.signal || null;
    return new Promise(function (resolve, reject) {
      if (signal && signal.aborted) {
        reject(abortError());
        return;
      }
      var id = nextId++;
      var call = { resolve: resolve, reject: reject, onProgress: how.onProgress || null,
                   onResult: how.onResult || null, signal: signal, counts: null };
      if (signal) {
        call.onAbort = function () {
          global.postMessage({ channel: CHANNEL, kind: "cancel", id: id }, global.location.origin);
        };
        signal.addEventListener("abort", call.onAbort);
      }
      calls[id] = call;
      global.postMessage({ channel: CHANNEL, kind: "call", id: id, method: method,
                           args: argumentsOf(args) },
                         global.location.origin);
    });
  }

  // A unit behind the extension, which can cancel a transfer.
  function extensionUnit(version) {
    if (!listening) {
      global.addEventListener("message", onAnswer);
      listening = true;
    }
    return {
      via: "extension",
      extensionVersion: version,
      canCancel: true,
      GetVersion: function () { return sendToExtension("GetVersion", arguments); },
      IsDeviceAvailable: function () { return sendToExtension("IsDeviceAvailable", arguments); },
      // options.onProgress(done, total, stored, counts) hears how the images stand: after
      // each is tried, while their bytes arrive, and once more with the final counts; counts
      // names them all ({ done, total, stored, kept, full, bytes, bytesSaved }).
      // options.onResult(outcome) hears the answer just before the Promise resolves with it:
      // { answer, code, reason, counts }, code and reason telling why a 1 came where the
      // person can act on it ("unit-full": the unit is full; "no-unit"), else null.
      // options.signal, an AbortSignal, cancels the transfer.
      DownloadGeocache: function (gpx, options) {
        return sendToExtension("DownloadGeocache", [gpx], transferOptions(options));
      }
    };
  }

  // Resolves with the extension's version when its relay answers in this window; rejects,
  // saying what to install, when it has not answered within waitMs.
  function extensionPresent(waitMs) {
    return new Promise(function (resolve, reject) {
      var timer = null;
      // The relay's "ready" ends the wait.
      function onMessage(event) {
        var data = event.data;
        if (event.source !== global || !data || data.channel !== CHANNEL || data.kind !== "ready")
          return;
        global.removeEventListener("message", onMessage);
        global.clearTimeout(timer);
        resolve(data.version);
      }
      global.addEventListener("message", onMessage);
      timer = global.setTimeout(function () {
        global.removeEventListener("message", onMessage);
        reject(codedError(message("noExtension"), "no-extension"));
      }, waitMs);
      global.postMessage({ channel: CHANNEL, kind: "hello" }, global.location.origin);
    });
  }

  global.Quendral = {
    // Resolves with a unit object whose methods GetVersion(), IsDeviceAvailable() and
    // DownloadGeocache(gpx, options) answer Promises, and whose canCancel tells whether a
    // transfer can be cancelled; rejects, saying what to install, when neither the plug-in
    // nor the extension is there. options.element: an <object> of the plug-in's type already
    // on the page; options.waitMs: how long to wait for the extension.
    connect: function (options) {
      options = options || {};
      if (pluginInstalled())
        return whenScriptable(pluginElement(options.element)).then(pluginUnit);
      return extensionPresent(options.waitMs || EXTENSION_WAIT_MS).then(extensionUnit);
    }
  };
})(window);
