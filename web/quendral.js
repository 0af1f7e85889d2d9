// The page's way to a QUENDRAL GPS unit: through the browser plug-in where the browser loads
// it, through the QUENDRAL browser extension otherwise. Whichever it is, every method answers
// with a Promise of the number the plug-in answers:
//
//   Quendral.connect().then(function (unit) {
//     return unit.DownloadGeocache(gpxText, {
//       onProgress: function (done, total, stored) { ... },
//       signal: controller.signal   // an AbortSignal: controller.abort() cancels
//     });
//   }).then(function (answer) { ... 0: the geocache is on the unit ... });
//
// A call that fails rejects with an Error whose message tells a person what to do; where the
// extension names the failure, error.code does so for the page's script ("host-outdated": the
// QUENDRAL program on the computer and the extension are of different releases, and one of
// them is to be updated).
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

  // DownloadGeocache's second argument: an object { onProgress, signal }, or a function that
  // is onProgress itself (as the library first took it).
  function transferOptions(options) {
    if (typeof options === "function") return { onProgress: options, signal: null };
    options = options || {};
    return {
      onProgress: typeof options.onProgress === "function" ? options.onProgress : null,
      signal: options.signal || null
    };
  }

  // The error a cancelled call rejects with, a DOMException named AbortError where the engine
  // has one (as fetch rejects), else an Error of that name.
  function abortError() {
    var message = "The transfer was cancelled: nothing of it is on the unit.";
    if (typeof global.DOMException === "function") {
      try {
        return new global.DOMException(message, "AbortError");
      } catch (ignored) {
        // An old engine's DOMException is no constructor.
      }
    }
    var error = new Error(message);
    error.name = "AbortError";
    return error;
  }

  // The Error a call the extension failed rejects with: its message for a person, and, where
  // the extension gives one, a stable code for the page's script (error.code; for example
  // "host-outdated": the program on the computer and the extension are of different releases).
  function extensionError(data) {
    var error = new Error(data.error);
    if (typeof data.code === "string") error.code = data.code;
    return error;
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
      var progress = data.progress || {};
      if (call.onProgress)
        call.onProgress(progress.images_done, progress.images_total, progress.images_stored);
    } else if (data.kind === "result") {
      settle(data.id).resolve(data.result === null ? undefined : data.result);
    } else if (data.kind === "error") {
      settle(data.id).reject(data.cancelled ? abortError() : extensionError(data));
    }
  }

  // Posts a call to the extension's relay in this window; resolves with its result. A signal
  // that aborts asks the extension to cancel the call: the call then rejects with an
  // AbortError once nothing of it is left on the unit, or resolves as usual when it had ended
  // already.
  function sendToExtension(method, args, onProgress, signal) {
    return new Promise(function (resolve, reject) {
      if (signal && signal.aborted) {
        reject(abortError());
        return;
      }
      var id = nextId++;
      var call = { resolve: resolve, reject: reject, onProgress: onProgress, signal: signal };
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
      // options.onProgress(done, total, stored) hears of each image of the text as it is tried;
      // options.signal, an AbortSignal, cancels the transfer.
      DownloadGeocache: function (gpx, options) {
        var how = transferOptions(options);
        return sendToExtension("DownloadGeocache", [gpx], how.onProgress, how.signal);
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
        reject(new Error("Neither the QUENDRAL browser plug-in nor the QUENDRAL browser " +
                         "extension is installed. Install the npquendral package and restart " +
                         "the browser (or add the QUENDRAL extension to it), then reload the " +
                         "page."));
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
