// The page's way to a QUENDRAL GPS unit: through the browser plug-in where the browser loads
// it, through the QUENDRAL browser extension otherwise. Whichever it is, every method answers
// with a Promise of the number the plug-in answers:
//
//   Quendral.connect().then(function (unit) {
//     return unit.DownloadGeocache(gpxText, function (done, total) { ... });
//   }).then(function (answer) { ... 0: the geocache is on the unit ... });
//
// Plain JavaScript without a build step or dependencies, written for old engines too (the
// plug-in runs in QtWebKit).
(function (global) {
  "use strict";

  var MIME_TYPE = "application/x-quendral-geocache";
  var CHANNEL = "quendral";
  // How long the extension may take to say it is there.
  var EXTENSION_WAIT_MS = 1000;

  function pluginInstalled() {
    var type = global.navigator.mimeTypes && global.navigator.mimeTypes[MIME_TYPE];
    return !!(type && type.enabledPlugin);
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

  // Resolves once the element's plug-in answers script calls.
  function whenScriptable(element) {
    return new Promise(function (resolve, reject) {
      var tries = 0;
      (function look() {
        if (typeof element.GetVersion === "function") resolve(element);
        else if (++tries > 50) reject(new Error("The QUENDRAL plug-in did not start."));
        else global.setTimeout(look, 20);
      })();
    });
  }

  // A unit behind the plug-in: its answers, which the plug-in gives at once, as Promises.
  function pluginUnit(element) {
    function later(call) {
      return new Promise(function (resolve) {
        resolve(call());
      });
    }
    return {
      via: "plug-in",
      GetVersion: function () {
        return later(function () { return element.GetVersion(); });
      },
      IsDeviceAvailable: function () {
        return later(function () { return element.IsDeviceAvailable(); });
      },
      // The plug-in tells no progress: onProgress is not called.
      DownloadGeocache: function (gpx) {
        return later(function () { return element.DownloadGeocache(gpx); });
      }
    };
  }

  // A unit behind the extension: calls posted to its relay in this window, answers posted back.
  function extensionUnit(version) {
    var nextId = 1;
    var calls = {};
    global.addEventListener("message", function (event) {
      var data = event.data;
      if (event.source !== global || !data || data.channel !== CHANNEL) return;
      var call = calls[data.id];
      if (!call) return;
      if (data.kind === "progress") {
        if (call.onProgress)
          call.onProgress(data.progress.images_done, data.progress.images_total);
      } else if (data.kind === "result") {
        delete calls[data.id];
        call.resolve(data.result === null ? undefined : data.result);
      } else if (data.kind === "error") {
        delete calls[data.id];
        call.reject(new Error(data.error));
      }
    });
    function send(method, args, onProgress) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        calls[id] = { resolve: resolve, reject: reject, onProgress: onProgress };
        global.postMessage({ channel: CHANNEL, kind: "call", id: id, method: method,
                             args: Array.prototype.slice.call(args) },
                           global.location.origin);
      });
    }
    return {
      via: "extension",
      extensionVersion: version,
      GetVersion: function () { return send("GetVersion", arguments); },
      IsDeviceAvailable: function () { return send("IsDeviceAvailable", arguments); },
      // onProgress(done, total) hears of each image of the text as it is tried.
      DownloadGeocache: function (gpx, onProgress) {
        return send("DownloadGeocache", [gpx], onProgress);
      }
    };
  }

  // Resolves with the extension's version when its relay answers in this window.
  function extensionPresent(waitMs) {
    return new Promise(function (resolve, reject) {
      var timer = null;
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
                         "extension is installed. Install the npquendral package, then add " +
                         "the QUENDRAL extension to this browser, and reload the page."));
      }, waitMs);
      global.postMessage({ channel: CHANNEL, kind: "hello" }, global.location.origin);
    });
  }

  global.Quendral = {
    // Resolves with a unit object whose methods GetVersion(), IsDeviceAvailable() and
    // DownloadGeocache(gpx, onProgress) answer Promises; rejects, saying what to install,
    // when neither the plug-in nor the extension is there. options.element: an <object>
    // of the plug-in's type already on the page.
    connect: function (options) {
      options = options || {};
      if (pluginInstalled())
        return whenScriptable(pluginElement(options.element)).then(pluginUnit);
      return extensionPresent(options.waitMs || EXTENSION_WAIT_MS).then(extensionUnit);
    }
  };
})(window);
