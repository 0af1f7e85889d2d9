// The QUENDRAL extension in real browsers: Debian's Chromium and Firefox ESR, headless, driven
// by puppeteer-core, load pages from nginx on loopback; the example page and pages of the
// tests reach the native host through the extension, and the tests check what the page sees
// and what lands on the simulated unit. Runs inside scripts/sandbox (see run beside it).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { parseArgs } from "node:util";

import {
  answerPrompt,
  CHROMIUM_ID,
  clickAnswer,
  GECKO_ID,
  HOST_NAME,
  ID_FILE,
  isPrompt,
  launchChromium,
  launchFirefox,
  pagesWhere,
  pageWhere,
  promptPage,
  UNIT,
} from "../../scripts/lib/browsers.mjs";

const { values: options } = parseArgs({
  options: {
    build: { type: "string" },
    work: { type: "string" },
    certs: { type: "string" },
    top: { type: "string" },
    out: { type: "string" },
  },
});

const LOG = "/Temp/log1.txt";
const IMAGE_NAME = String.raw`\d+_\d+\.(?:gif|png|bmp|jpg)`;
const SAMPLES = { gif: "route.gif", png: "compass.png", bmp: "stage.bmp", jpg: "logbook.jpg" };

const work = options.work;
const site = path.join(work, "site");
// The unpacked extension the build makes from extension/, with the release version.
const extension = path.join(options.build, "extension");

// A TCP port on loopback that nothing listens on now.
function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A unit with the given type code and nothing else on it; null: no unit at all.
function layOutUnit(code) {
  for (const entry of fs.readdirSync(UNIT)) fs.rmSync(path.join(UNIT, entry), { recursive: true });
  if (code !== null) {
    fs.mkdirSync(path.dirname(ID_FILE), { recursive: true });
    fs.writeFileSync(ID_FILE, `QUENDRAL USB transfer\r\nUnit ID=${code}\r\n`);
  }
}

// The files below folder, sorted; none when it does not exist.
function filesBelow(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs
    .readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name))
    .sort();
}

function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

// How many sites of their own the tests of one browser may ask about: each such test needs a
// site the user has not answered for yet, and a site is an origin, here a port of nginx.
const FRESH_SITES = 32;

// nginx with a configuration, prefix and ports of its own, serving site/ over HTTP, over
// HTTPS with a certificate of the test authority, and over HTTPS nobody vouches for; and the
// same over HTTP on FRESH_SITES further ports, each a site of its own.
async function startNginx() {
  const prefix = path.join(work, "nginx");
  fs.mkdirSync(path.join(prefix, "logs"), { recursive: true });
  const ports = { http: await freePort(), https: await freePort(), untrusted: await freePort() };
  const fresh = [];
  for (let i = 0; i < FRESH_SITES; ++i) fresh.push(await freePort());
  const samples = Object.entries(SAMPLES)
    .map(([ext, name]) => `location ~* \\.${ext}$ { rewrite ^ /images/${name} break; }`)
    .join("\n");
  const body = `root ${site};
    location ^~ /missing/ { return 404 "<html><body>gone</body></html>"; }
    location ^~ /images/ { }
    location ~* \\.(gpx|html|js)$ { }
    ${samples}`;
  const certs = options.certs;
  fs.writeFileSync(
    path.join(prefix, "nginx.conf"),
    `daemon off; master_process off; error_log ${prefix}/logs/error.log; pid ${prefix}/nginx.pid;
     events { worker_connections 256; }
     http {
       access_log ${prefix}/logs/access.log;
       client_body_temp_path ${prefix}/body; proxy_temp_path ${prefix}/proxy;
       fastcgi_temp_path ${prefix}/fastcgi; uwsgi_temp_path ${prefix}/uwsgi;
       scgi_temp_path ${prefix}/scgi;
       types { text/html html; application/javascript js; application/gpx+xml gpx;
               image/gif gif; image/png png; image/bmp bmp; image/jpeg jpg jpeg; }
       server { listen 127.0.0.1:${ports.http}; ${body} }
       server { listen 127.0.0.1:${ports.https} ssl;
                ssl_certificate ${certs}/server.pem; ssl_certificate_key ${certs}/server.key;
                ${body} }
       server { listen 127.0.0.1:${ports.untrusted} ssl;
                ssl_certificate ${certs}/untrusted.pem; ssl_certificate_key ${certs}/untrusted.key;
                ${body} }
       ${fresh.map((port) => `server { listen 127.0.0.1:${port}; ${body} }`).join("\n")}
     }`,
  );
  const nginx = spawn("nginx", ["-p", prefix, "-c", path.join(prefix, "nginx.conf")], {
    stdio: "inherit",
  });
  // Whether something accepts connections on port.
  const listening = (port) =>
    new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => {
        socket.end();
        resolve(true);
      });
      socket.on("error", () => resolve(false));
    });
  for (let tries = 0; ; ++tries) {
    if ((await listening(ports.http)) && (await listening(ports.https))) break;
    if (tries > 200 || nginx.exitCode !== null) throw new Error("nginx did not start");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const url = (target, scheme = "http") =>
    `${scheme === "http" ? "http" : "https"}://127.0.0.1:${ports[scheme]}${target}`;
  // The page target of the site number i of FRESH_SITES.
  const freshUrl = (i, target) => {
    if (i >= fresh.length) throw new Error(`more than FRESH_SITES (${FRESH_SITES}) sites asked for`);
    return `http://127.0.0.1:${fresh[i]}${target}`;
  };
  return { url, freshUrl, stop: () => nginx.kill() };
}

// The browsers' home, with the host's manifests where scripts/install-host puts them for a
// user: Chromium's in its profile's NativeMessagingHosts/, Firefox's in ~/.mozilla/.
const home = path.join(work, "home");

// Writes the host's manifests for the browsers' home, as a user does with scripts/install-host.
function installHost() {
  const run = spawnSync(
    path.join(options.top, "scripts/install-host"),
    ["--host", path.join(options.build, "npquendral-host")],
    { env: { ...process.env, HOME: home }, encoding: "utf8" },
  );
  assert.equal(run.status, 0, run.stderr);
  const manifest = JSON.parse(
    fs.readFileSync(path.join(home, ".mozilla/native-messaging-hosts", HOST_NAME + ".json"), "utf8"),
  );
  assert.deepEqual(manifest.allowed_extensions, [GECKO_ID]);
}

// Chromium with the unpacked extension of the build, under its fixed ID.
async function chromiumWithExtension() {
  const browser = await launchChromium(path.join(home, ".config/chromium"), ["--disable-quic"]);
  const id = await browser.installExtension(extension);
  assert.equal(id, CHROMIUM_ID, "the manifest's key gives the extension its fixed id");
  browser.extensionKind = "chromium";
  return browser;
}

// Firefox ESR with the unpacked extension of the build as a temporary add-on.
async function firefoxWithExtension() {
  const browser = await launchFirefox(path.join(work, "firefox-profile"), home, {
    // The sites' content script runs without a click on the extension's button.
    "extensions.originControls.grantByDefault": true,
  });
  await browser.installExtension(extension);
  return browser;
}

// The page, once the example page's library has reached the extension and its first call
// (the version) has been allowed.
async function examplePage(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  return page;
}

// Waits for predicate in page; fails with the page's state and the log when it does not come.
async function waitForState(page, predicate, timeout = 60000) {
  try {
    await page.waitForFunction(predicate, { timeout, polling: 50 });
  } catch (error) {
    const state = await page.evaluate(() => JSON.stringify(window.quendral && window.quendral.state));
    const log = fs.existsSync(LOG) ? fs.readFileSync(LOG, "utf8") : "(no log)";
    throw new Error(`${error.message}; the page's state: ${state}; the log:\n${log}`);
  }
}

// The real pocket query with its image addresses pointed at nginx: HTTP and HTTPS in turn,
// the third one missing, the fourth on a server nobody vouches for.
function realGeocache(nginx) {
  const text = fs.readFileSync(
    path.join(options.top, "tests/data/gpx/29-caches-images-in-quot-entities-and-cdata.gpx"),
    "latin1",
  );
  const fetched = [];
  let counter = 0;
  const rewritten = text.replace(
    /(src\s*=\s*(&quot;|"))https?:\/\/[^/"&]+([^"&]*)(\2)/g,
    (all, head, quote, target, tail) => {
      counter += 1;
      let url;
      if (counter === 3) url = nginx.url("/missing" + target);
      else if (counter === 4) url = nginx.url(target, "untrusted");
      else {
        url = nginx.url(target, counter % 2 ? "http" : "https");
        fetched.push(url);
      }
      return head + url + tail;
    },
  );
  return { text: rewritten, fetched };
}

// The written GPX file is the repaired text with each fetched address replaced by a local
// name, byte for byte; every other address is kept. Returns the names, in document order.
function checkRelinked(text, written, fetched) {
  const repaired = text.replaceAll("&amp;lt", "&lt").replaceAll("&amp;gt", "&gt");
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const addresses = new RegExp("(" + [...new Set(fetched)].map(escape).join("|") + ")");
  const pieces = repaired.split(addresses);
  let pattern = "";
  pieces.forEach((piece, i) => {
    pattern += i % 2 ? "(" + IMAGE_NAME + ")" : escape(piece);
  });
  const match = new RegExp("^" + pattern + "$", "s").exec(written);
  if (!match) {
    // Which addresses stayed, and where the texts part, tell a failed image from a changed text.
    const kept = [...new Set(fetched)].filter((url) => written.includes(url));
    let at = 0;
    while (at < written.length && written[at] === repaired[at]) ++at;
    assert.fail(
      `the written GPX is the repaired text, relinked: ${kept.length} fetched addresses kept ` +
        `(${kept.slice(0, 3).join(" ")}), the texts part at ${at} of ${written.length} ` +
        `(${JSON.stringify(written.slice(at, at + 60))} for ${JSON.stringify(repaired.slice(at, at + 60))})`,
    );
  }
  return match.slice(1);
}

// The real pocket query sent from the example page: it lands relinked, byte for byte, with
// progress for every image, and its images in imageFolder.
async function transferRealGeocache(browser, nginx, imageFolder) {
  const { text, fetched } = realGeocache(nginx);
  assert.ok(fetched.length > 250);
  fs.writeFileSync(path.join(site, "real.gpx"), text, "latin1");
  const page = await examplePage(browser, nginx.url("/send-to-unit.html?gpx=real.gpx"));
  await waitForState(page, () => window.quendral.state.version !== null);
  await page.evaluate(() => {
    window.quendral.state.last = null;
    window.quendral.fetchAndSend();
  });
  await waitForState(page, () => window.quendral.state.last !== null, 120000);
  const state = await page.evaluate(() => window.quendral.state);
  assert.equal(state.last.answer, 0, state.error);
  const total = fetched.length + 2;
  assert.ok(state.progress.length >= total, "the page saw progress for every image");
  assert.deepEqual(state.progress.at(-1), [total, total]);

  const gpxFiles = filesBelow(UNIT + "/Geocaches");
  assert.equal(gpxFiles.length, 1);
  const written = fs.readFileSync(gpxFiles[0], "latin1");
  const names = checkRelinked(text, written, fetched);
  assert.equal(names.length, fetched.length);
  assert.equal(new Set(names).size, names.length);
  for (const name of names) {
    const ext = name.split(".").pop();
    assert.equal(
      sha256(fs.readFileSync(path.join(imageFolder, name))),
      sha256(fs.readFileSync(path.join(site, "images", SAMPLES[ext]))),
      name,
    );
  }
  assert.ok(written.includes(nginx.url("/missing/")));
  assert.ok(written.includes(nginx.url("/", "untrusted")));
  // The image that was missing and the one nobody vouched for left no file.
  assert.equal(filesBelow(imageFolder).length, fetched.length);
  await page.close();
}

// The width and height in a JPEG's frame header, and whether the frame is baseline.
function jpegFrame(bytes) {
  for (let at = 2; at + 9 < bytes.length; ) {
    const marker = bytes[at + 1];
    if (marker === 0xc0 || marker === 0xc2)
      return { baseline: marker === 0xc0, height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    at += 2 + bytes.readUInt16BE(at + 2);
  }
  return null;
}

// A photo of 3000 x 2000 pixels of noise, as a browser's canvas encodes it, sent from the
// example page with the extension's settings as they are: it lands fitted to 1024 pixels,
// baseline, and the GPX file names it.
async function sendsAPhotoFitted(browser, nginx, imageFolder) {
  const page = await examplePage(browser, nginx.url("/send-to-unit.html"));
  const photo = Buffer.from(
    await page.evaluate(() => {
      const canvas = document.createElement("canvas");
      canvas.width = 3000;
      canvas.height = 2000;
      const context = canvas.getContext("2d");
      const pixels = context.createImageData(canvas.width, canvas.height);
      for (let i = 0; i < pixels.data.length; ++i) pixels.data[i] = i % 4 === 3 ? 255 : (i * 7919) % 251;
      context.putImageData(pixels, 0, 0);
      return canvas.toDataURL("image/jpeg", 0.92).split(",")[1];
    }),
    "base64",
  );
  fs.writeFileSync(path.join(site, "images", "photo.jpg"), photo);
  fs.writeFileSync(
    path.join(site, "photo.gpx"),
    `<gpx><wpt><desc>&lt;img src=&quot;${nginx.url("/images/photo.jpg")}&quot;&gt;</desc></wpt></gpx>`,
  );
  await page.goto(nginx.url("/send-to-unit.html?gpx=photo.gpx"));
  await waitForState(page, () => window.quendral.state.version !== null);
  await page.evaluate(() => {
    window.quendral.state.last = null;
    window.quendral.fetchAndSend();
  });
  await waitForState(page, () => window.quendral.state.last !== null);
  assert.equal(await page.evaluate(() => window.quendral.state.last.answer), 0);
  const images = filesBelow(imageFolder);
  assert.equal(images.length, 1);
  const stored = fs.readFileSync(images[0]);
  assert.deepEqual(jpegFrame(stored), { baseline: true, width: 1024, height: 683 });
  assert.ok(stored.length * 2 < photo.length, `${stored.length} of ${photo.length} bytes`);
  const gpx = fs.readFileSync(filesBelow(UNIT + "/Geocaches")[0], "latin1");
  assert.ok(gpx.includes(path.basename(images[0])));
  await page.close();
}

let nginx;
let hanging;

before(async () => {
  fs.mkdirSync(site, { recursive: true });
  fs.cpSync(path.join(options.top, "examples/images"), path.join(site, "images"), {
    recursive: true,
  });
  fs.copyFileSync(path.join(options.top, "examples/send-to-unit.html"), path.join(site, "send-to-unit.html"));
  fs.copyFileSync(path.join(options.top, "web/quendral.js"), path.join(site, "quendral.js"));
  nginx = await startNginx();
  installHost();
  const example = fs.readFileSync(path.join(options.top, "examples/geocache.gpx"), "utf8");
  fs.writeFileSync(
    path.join(site, "geocache.gpx"),
    example.replaceAll("http://127.0.0.1:8765/", nginx.url("/")),
  );
  fs.writeFileSync(path.join(site, "plain.html"), "<!DOCTYPE html><html><body>plain</body></html>");
  fs.writeFileSync(
    path.join(site, "library.html"),
    '<!DOCTYPE html><html><body><script src="quendral.js"></script></body></html>',
  );
  hanging = await startHangingServer();
});

after(() => {
  nginx?.stop();
  hanging?.stop();
});

// A server that takes every request and never answers: an image that is asked for and never
// comes, so that a transfer stays under way until it is cancelled. A request for /late/MS/...
// is answered after MS milliseconds, with a picture: a transfer that takes that long.
function startHangingServer() {
  const sockets = new Set();
  let requests = 0;
  const picture = fs.readFileSync(path.join(options.top, "examples/images/compass.png"));
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on("data", (data) => {
      requests += 1;
      const late = /^GET \/late\/(\d+)\//.exec(data.toString("latin1"));
      if (!late) return;
      setTimeout(() => {
        socket.end(
          Buffer.concat([
            Buffer.from(`HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: ${picture.length}\r\n` +
              "Connection: close\r\n\r\n"),
            picture,
          ]),
        );
      }, Number(late[1]));
    });
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () =>
      resolve({
        url: (target) => `http://127.0.0.1:${server.address().port}${target}`,
        requests: () => requests,
        stop: () => {
          for (const socket of sockets) socket.destroy();
          server.close();
        },
      }),
    );
  });
}

// Resolves after ms milliseconds.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How many of the extension's question windows are open.
async function openPrompts(browser) {
  return (await pagesWhere(browser, isPrompt)).length;
}

// The pids of the native hosts that browser started (its descendants running the host).
function hostPids(browser) {
  const host = fs.realpathSync(path.join(options.build, "npquendral-host"));
  const root = browser.process().pid;
  // The parent of pid, 0 once it has gone.
  const parentOf = (pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    } catch {
      return 0;
    }
  };
  // Whether pid descends from the browser.
  const below = (pid) => {
    for (let p = parentOf(pid); p > 1; p = parentOf(p)) if (p === root) return true;
    return false;
  };
  return fs
    .readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
    .filter((pid) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`) === host && below(pid);
      } catch {
        return false;
      }
    });
}

// A page of the library alone on the site url, connected: window.unit is its unit.
async function libraryPage(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.evaluate(() => Quendral.connect().then((unit) => (window.unit = unit)));
  return page;
}

// Starts script (a function of the page's unit) in page without waiting for it: window.answer
// becomes its result, or "error: " and its message, or its error's name for an AbortError.
function start(page, script, ...args) {
  return page.evaluate(
    (source, args) => {
      window.answer = undefined;
      const call = new Function("unit", "...args", "return (" + source + ")(unit, ...args);");
      Promise.resolve(call(window.unit, ...args)).then(
        (value) => (window.answer = value),
        (error) => (window.answer = error.name === "AbortError" ? "AbortError" : "error: " + error.message),
      );
    },
    script.toString(),
    args,
  );
}

// What start()'s script answered, once it has (or "waiting" after timeout ms).
async function answerOf(page, timeout = 30000) {
  try {
    await page.waitForFunction(() => window.answer !== undefined, { polling: 20, timeout });
  } catch {
    return "waiting";
  }
  return page.evaluate(() => window.answer);
}

// Posts calls straight to the relay, as a page without the library may: each [id, method,
// args, fields] (fields: more of the message's own), and what the page heard of each ("result",
// "error: ...", or "waiting" after 10 s).
function postToRelay(page, calls) {
  return page.evaluate((calls) => {
    const post = ([id, method, args, fields]) =>
      new Promise((resolve) => {
        const listen = (event) => {
          if (event.data?.channel !== "quendral" || event.data.id !== id || event.data.kind === "call") return;
          window.removeEventListener("message", listen);
          resolve(event.data.kind + (event.data.error ? ": " + event.data.error : ""));
        };
        window.addEventListener("message", listen);
        window.postMessage({ channel: "quendral", kind: "call", id, method, args, ...fields }, location.origin);
        setTimeout(() => resolve("waiting"), 10000);
      });
    return Promise.all(calls.map(post));
  }, calls);
}

// A call that asks for the unit, and so the site's question: it answers "answered" whatever
// the unit (attached or not).
const ASK = (unit) => unit.IsDeviceAvailable().then(() => "answered");

// A page of a site no test has used, allowed by the user.
async function allowedPage(browser, url) {
  const page = await libraryPage(browser, url);
  await start(page, ASK);
  await answerPrompt(browser, "allow");
  assert.equal(await answerOf(page), "answered");
  return page;
}

// The extension's release, as its manifest tells it.
const EXTENSION_RELEASE = JSON.parse(fs.readFileSync(path.join(extension, "manifest.json"), "utf8")).version;
const quoted = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Hosts of other releases than the extension's: what the popup's line says of each
// (data-state), and what the page's error and the popup say (in English).
const RELEASE_CASES = [
  {
    release: "none",
    state: "host-unknown",
    message: new RegExp(
      `^The QUENDRAL program on this computer is older than the QUENDRAL extension ` +
        `\\(${quoted(EXTENSION_RELEASE)}\\): install the npquendral package of release ${quoted(EXTENSION_RELEASE)}`,
    ),
  },
  {
    release: "0.0.1",
    state: "host-older",
    message: new RegExp(
      `^The QUENDRAL program on this computer \\(0\\.0\\.1\\) is older than the QUENDRAL extension ` +
        `\\(${quoted(EXTENSION_RELEASE)}\\): install the npquendral package of release ${quoted(EXTENSION_RELEASE)}`,
    ),
  },
  {
    release: "999.0.0",
    state: "extension-older",
    message: new RegExp(
      `^The QUENDRAL extension \\(${quoted(EXTENSION_RELEASE)}\\) is older than the QUENDRAL program on this ` +
        `computer \\(999\\.0\\.0\\): update the extension to release 999\\.0\\.0`,
    ),
  },
];

// Runs fn while the browsers' manifests of the host name a host of release (see
// other_release_host.mjs; transfers: how it answers a DownloadGeocache) in place of the built
// one; gives what fn gave and the methods of the messages that host got.
async function withOtherRelease(release, fn, transfers = "none") {
  const log = path.join(work, `other-release-${release}.log`);
  fs.writeFileSync(log, "");
  const program = path.join(work, `host-of-release-${release}-${transfers}`);
  const script = path.join(options.top, "tests/extension/other_release_host.mjs");
  fs.writeFileSync(
    program,
    `#!/bin/sh\nexec '${process.execPath}' '${script}' '${release}' '${log}' '${transfers}' "$@"\n`,
    { mode: 0o755 },
  );
  return withHostProgram(program, async () => ({
    result: await fn(),
    methods: fs.readFileSync(log, "utf8").split("\n").filter(Boolean),
  }));
}

// Runs fn while the browsers' manifests of the host name program in place of the built host;
// gives what fn gave.
async function withHostProgram(program, fn) {
  const manifests = [
    path.join(home, ".config/chromium/NativeMessagingHosts", HOST_NAME + ".json"),
    path.join(home, ".mozilla/native-messaging-hosts", HOST_NAME + ".json"),
  ];
  const saved = manifests.map((file) => [file, fs.readFileSync(file, "utf8")]);
  try {
    for (const [file, text] of saved) fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(text), path: program }));
    return await fn();
  } finally {
    for (const [file, text] of saved) fs.writeFileSync(file, text);
  }
}

// A function that gives the library's page on a site no test of one browser has used yet.
function freshSites() {
  let fresh = 0;
  return (target = "/library.html") => nginx.freshUrl(fresh++, target);
}

// What the page, the extension and its host must hold to in either browser when the user, the
// page or the host do what they should not: every call is answered once, and nothing of a
// call that failed stays on the unit.
// A unit with a GPX file this extension wrote (two geocaches and a picture only it references)
// and one it did not.
const OUR_GPX = "geocache20261112_1020304.gpx";
const UNIT_GEOCACHES = ["Geocaches/MyFinds.gpx", "Geocaches/" + OUR_GPX, "Images/geocaches/1_1.jpg"];
function layOutUnitWithGeocaches(code) {
  layOutUnit(code);
  const wpt = (code, name, extra = "") =>
    `<wpt lat="1" lon="2"><name>${code}</name><groundspeak:cache><groundspeak:name>${name}</groundspeak:name>${extra}</groundspeak:cache></wpt>`;
  fs.mkdirSync(UNIT + "/Geocaches", { recursive: true });
  fs.mkdirSync(UNIT + "/Images/geocaches", { recursive: true });
  fs.writeFileSync(UNIT + "/Images/geocaches/1_1.jpg", "a picture");
  fs.writeFileSync(
    UNIT + "/Geocaches/" + OUR_GPX,
    `<gpx>${wpt("GC1ABCD", "Fish &amp; Chips", "&lt;img src=&quot;1_1.jpg&quot;&gt;")}${wpt("GC2EFGH", "Bridge")}</gpx>`,
  );
  fs.writeFileSync(UNIT + "/Geocaches/MyFinds.gpx", `<gpx>${wpt("GC3IJKL", "Found")}</gpx>`);
}
// The GPX files and pictures on the unit, below its root.
function unitGeocacheFiles() {
  return [...filesBelow(UNIT + "/Geocaches"), ...filesBelow(UNIT + "/Images")].map((file) => path.relative(UNIT, file)).sort();
}

// The popup, as openPopup opens it: it lists the unit's GPX files, removes one of ours with its
// picture and never a foreign one, and follows the unit coming and going.
function unitFilesInThePopup(openPopup) {
  test("the popup lists the unit's GPX files, removes one of ours, and follows the unit", async () => {
    layOutUnitWithGeocaches("147");
    const { page, done } = await openPopup();
    const listed = () =>
      page.evaluate(() => ({
        state: document.getElementById("unit-files").dataset.state,
        files: [...document.querySelectorAll("#unit-files li")].map((item) => ({
          name: item.dataset.name,
          ours: item.dataset.ours,
          text: item.textContent,
          remove: item.querySelector("button.remove-file") !== null,
        })),
      }));
    await page.waitForFunction(() => document.querySelectorAll("#unit-files li").length === 2, { polling: 50, timeout: 20000 });
    const shown = await listed();
    assert.equal(shown.state, "listed");
    const ours = shown.files.find((file) => file.name === OUR_GPX);
    assert.ok(ours && ours.remove, "our file has no Remove button");
    assert.match(ours.text, /2 geocache\(s\): GC1ABCD Fish & Chips, GC2EFGH Bridge/);
    const foreign = shown.files.find((file) => file.name === "MyFinds.gpx");
    assert.ok(foreign && !foreign.remove, "a foreign file has a Remove button");

    await page.click("#unit-files button.remove-file");
    await page.waitForFunction(() => document.querySelectorAll("#unit-files li").length === 1, { polling: 50, timeout: 20000 });
    assert.match(await page.evaluate(() => document.querySelector(".unit-removal").textContent), /Removed from the unit: 1 GPX file\(s\) and 1 picture\(s\)/);
    assert.deepEqual(unitGeocacheFiles(), ["Geocaches/MyFinds.gpx"]);

    // A unit removed, and attached again, shows while the popup is open.
    for (const [code, state] of [[null, "none"], ["147", "listed"]]) {
      layOutUnit(code);
      const began = Date.now();
      await page.waitForFunction((state) => document.getElementById("unit-files").dataset.state === state, { polling: 50, timeout: 10000 }, state);
      assert.ok(Date.now() - began < 4000, `the popup took ${Date.now() - began} ms to show the unit ${state}`);
    }
    await page.close();
    await done();
  });
}

function underFaults(getBrowser, forgers, freshSite) {
  test("a forged answer to the question decides nothing", async () => {
    const browser = getBrowser();
    const url = freshSite();
    const page = await libraryPage(browser, url);
    await start(page, ASK);
    const prompt = await promptPage(browser);
    const forged = { type: "quendral-site-choice", site: new URL(url).origin, allow: true };
    for (const [name, forge] of Object.entries(forgers)) {
      await forge(browser, page, forged);
      await sleep(300);
      assert.equal(await answerOf(page, 200), "waiting", name);
      assert.equal(await openPrompts(browser), 1, name);
    }
    await clickAnswer(prompt, "deny");
    assert.match(await answerOf(page), /is not allowed to put geocaches onto your unit\. You can allow it in the QUENDRAL extension's options\.$/);
    await page.close();
  });

  test("two sites answered at once both keep their choice", async () => {
    const browser = getBrowser();
    const urls = [freshSite(), freshSite()];
    const pages = [];
    for (const url of urls) {
      const page = await libraryPage(browser, url);
      await start(page, ASK);
      pages.push(page);
    }
    let prompts = [];
    for (let waited = 0; prompts.length < 2; waited += 100) {
      assert.ok(waited < 20000, "the two questions did not open");
      await sleep(100);
      prompts = await pagesWhere(browser, isPrompt);
    }
    await Promise.all(prompts.map((prompt) => clickAnswer(prompt, "allow")));
    for (const page of pages) assert.equal(await answerOf(page), "answered");
    // Both remembered: a new page of each site asks nothing.
    for (const url of urls) {
      const again = await libraryPage(browser, url);
      await start(again, ASK);
      assert.equal(await answerOf(again, 10000), "answered", url);
      await again.close();
    }
    assert.equal(await openPrompts(browser), 0);
    for (const page of pages) await page.close();
  });

  test("a host of another release turns a page's call away with host-outdated, saying what to update", async () => {
    const browser = getBrowser();
    const url = freshSite();
    await (await allowedPage(browser, url)).close();
    for (const { release, message } of RELEASE_CASES) {
      // A page connection of its own, so that its first call starts a host.
      const page = await libraryPage(browser, url);
      const { result, methods } = await withOtherRelease(release, async () => {
        await start(page, (unit) =>
          unit.GetVersion().catch((error) => ({ code: error.code, message: error.message })),
        );
        return answerOf(page);
      });
      assert.equal(result.code, "host-outdated", release);
      assert.match(result.message, message, release);
      assert.deepEqual(methods, ["DescribeUnit"], "a page's call reached the host of " + release);
      await page.close();
    }
    // The host of the extension's release: a new host is asked, and the calls go through.
    const page = await libraryPage(browser, url);
    await start(page, (unit) => unit.GetVersion());
    assert.equal(await answerOf(page), 258);
    await page.close();
  });

  test("a question closed unanswered fails every call waiting on it, with one window", async () => {
    const browser = getBrowser();
    const url = freshSite();
    const page = await libraryPage(browser, url);
    await start(page, (unit) =>
      Promise.allSettled(Array.from({ length: 20 }, () => unit.IsDeviceAvailable())).then((all) =>
        all.map((one) => (one.status === "rejected" ? one.reason.message : one.value)),
      ),
    );
    await (await promptPage(browser)).close();
    const answers = await answerOf(page, 10000);
    assert.notEqual(answers, "waiting", "the calls still wait after the question closed");
    assert.equal(answers.length, 20);
    for (const answer of answers) assert.match(String(answer), /the question was closed without an answer/);
    await sleep(500);
    assert.equal(await openPrompts(browser), 0, "the question opened again");
    // A call made afterwards asks again.
    await start(page, ASK);
    await answerPrompt(browser, "allow");
    assert.equal(await answerOf(page), "answered");
    await page.close();
  });

  test("two pages waiting on one question both go on with its answer", async () => {
    const browser = getBrowser();
    const url = freshSite();
    const pages = [await libraryPage(browser, url), await libraryPage(browser, url)];
    for (const page of pages) await start(page, ASK);
    await promptPage(browser);
    await sleep(300);
    assert.equal(await openPrompts(browser), 1);
    await answerPrompt(browser, "allow");
    for (const page of pages) assert.equal(await answerOf(page), "answered");
    for (const page of pages) await page.close();
  });

  test("each call of a page gets its own answer, however many units it connected", async () => {
    layOutUnit("147");
    const browser = getBrowser();
    const page = await allowedPage(browser, freshSite());
    await start(page, () =>
      Promise.all([Quendral.connect(), Quendral.connect()]).then(([first, second]) =>
        Promise.all([first.GetVersion(), second.IsDeviceAvailable(), first.IsDeviceAvailable()]),
      ),
    );
    assert.deepEqual(await answerOf(page), [258, 0, 0]);
    await page.close();
  });

  test("a progress function in place of the options is told of the transfer up to its last image", async () => {
    layOutUnit("147");
    const page = await allowedPage(getBrowser(), freshSite());
    const image = (name) => `&lt;img src=&quot;${nginx.url("/images/" + name)}&quot;&gt;`;
    await start(
      page,
      (unit, text) => {
        window.progress = [];
        return unit.DownloadGeocache(text, (done, total) => window.progress.push([done, total]));
      },
      `<gpx><wpt><desc>${image(SAMPLES.png)} ${image(SAMPLES.jpg)}</desc></wpt></gpx>`,
    );
    assert.equal(await answerOf(page), 0);
    assert.deepEqual((await page.evaluate(() => window.progress)).at(-1), [2, 2]);
    await page.close();
  });

  test("a lone surrogate reaches the unit as U+FFFD, and a page without the library is answered", async () => {
    layOutUnit("147");
    const browser = getBrowser();
    const page = await allowedPage(browser, freshSite());
    await start(page, (unit) => unit.DownloadGeocache("<gpx>a\ud83db\ud83d\ude00c\ude00</gpx>"));
    assert.equal(await answerOf(page), 0);
    const [gpx] = filesBelow(UNIT + "/Geocaches");
    assert.equal(fs.readFileSync(gpx, "utf8"), "<gpx>a\ufffdb\u{1f600}c\ufffd</gpx>");
    // Straight to the relay, as a page without the library may post it: the host cannot read
    // the text, and the page hears so. DescribeUnit is the extension's own.
    const raw = await postToRelay(page, [
      [9001, "DownloadGeocache", ["<gpx>\ud83d</gpx>"]],
      [9002, "DescribeUnit", []],
    ]);
    assert.match(raw[0], /^error: /);
    assert.equal(raw[1], "error: not a call of the QUENDRAL unit");
    await page.close();
  });

  test("a page that posts ListUnit or RemoveFromUnit is refused, and nothing is removed", async () => {
    layOutUnitWithGeocaches("147");
    const browser = getBrowser();
    const page = await allowedPage(browser, freshSite());
    const fields = { name: OUR_GPX, older_than_days: 0 };
    const raw = await postToRelay(page, [
      [9101, "ListUnit", [], fields],
      [9102, "RemoveFromUnit", [OUR_GPX], fields],
      [9103, "RemoveFromUnit", [0], fields],
    ]);
    assert.deepEqual(raw, Array(3).fill("error: not a call of the QUENDRAL unit"));
    assert.deepEqual(unitGeocacheFiles(), UNIT_GEOCACHES);
    await page.close();
  });

  test("a host that ends in the middle of a text fails the call, and no new host gets its tail", async () => {
    layOutUnit("147");
    const browser = getBrowser();
    const page = await allowedPage(browser, freshSite());
    await start(page, (unit) => {
      const line = "<groundspeak:text>Found it, thanks for the cache.</groundspeak:text>\n";
      return unit.DownloadGeocache("<gpx>\n" + line.repeat(Math.ceil((64 << 20) / line.length)) + "</gpx>\n");
    });
    // The host is killed as soon as the text's first piece has reached it.
    let killed = 0;
    for (let waited = 0; waited < 30000 && !killed; waited += 5) {
      if (fs.existsSync(LOG) && fs.readFileSync(LOG, "utf8").includes("ID_DOWNLOAD_GEOCACHE_METHOD")) {
        for (const pid of hostPids(browser)) process.kill(pid, "SIGKILL");
        killed = 1;
      } else await sleep(5);
    }
    assert.ok(killed, "the text never reached the host");
    assert.match(String(await answerOf(page)), /^error: The QUENDRAL program on this computer ended before it answered/);
    await sleep(1500);
    assert.deepEqual(hostPids(browser), [], "a host was started for the rest of the text");
    for (const gpx of filesBelow(UNIT + "/Geocaches").filter((name) => name.endsWith(".gpx")))
      assert.ok(fs.readFileSync(gpx, "latin1").startsWith("<gpx>"), "the tail of a text was written as a geocache");
    // The next call starts a host of its own.
    await start(page, (unit) => unit.GetVersion());
    assert.equal(await answerOf(page), 258);
    await page.close();
  });

  test("a call cancelled before its site is allowed rejects at once and sends nothing", async () => {
    layOutUnit("147");
    const browser = getBrowser();
    const page = await libraryPage(browser, freshSite());
    // An aborted signal stops the call before it is made.
    await start(page, (unit) => unit.DownloadGeocache("<gpx/>", { signal: AbortSignal.abort() }));
    assert.equal(await answerOf(page), "AbortError");
    await start(page, (unit) => {
      window.cancel = new AbortController();
      return unit.DownloadGeocache("<gpx>never</gpx>", { signal: window.cancel.signal });
    });
    const prompt = await promptPage(browser);
    await page.evaluate(() => window.cancel.abort());
    assert.equal(await answerOf(page, 5000), "AbortError");
    await clickAnswer(prompt, "allow");
    await start(page, ASK);
    assert.equal(await answerOf(page), "answered");
    assert.deepEqual(filesBelow(UNIT + "/Geocaches"), []);
    await page.close();
  });

  test("a cancelled transfer stops its fetches, leaves nothing on the unit and rejects with an AbortError", async () => {
    layOutUnit("148");
    const browser = getBrowser();
    const page = await allowedPage(browser, freshSite());
    const before = hanging.requests();
    const image = hanging.url("/never.jpg");
    await start(
      page,
      (unit, text) => {
        window.cancel = new AbortController();
        return unit.DownloadGeocache(text, {
          signal: window.cancel.signal,
          onProgress: (done, total) => (window.progress = [done, total]),
        });
      },
      `<gpx><wpt><desc>&lt;img src=&quot;${image}&quot;&gt;</desc></wpt></gpx>`,
    );
    for (let waited = 0; hanging.requests() === before; waited += 20) {
      assert.ok(waited < 20000, "the image was never asked for");
      await sleep(20);
    }
    await page.evaluate(() => window.cancel.abort());
    assert.equal(await answerOf(page, 10000), "AbortError");
    assert.deepEqual(filesBelow(UNIT + "/Geocaches"), []);
    assert.deepEqual(filesBelow(UNIT + "/media/images"), []);
    // The host goes on with the page's next call.
    await start(page, (unit) => unit.IsDeviceAvailable());
    assert.equal(await answerOf(page), 0);
    await page.close();
  });
}

// What must hold in either browser when the browser stops the extension's background (stop:
// a function of the browser that returns once it has): the site's question, its answer and the
// site's next calls go on in the background's next run.
function underStops(getBrowser, stop, freshSite) {
  // The extension's options page, opened from its question: a page of the extension that
  // stays open, from which Firefox's suspension is seen.
  const optionsFrom = async (browser, prompt) => {
    await prompt.evaluate(() => void (globalThis.browser ?? globalThis.chrome).runtime.openOptionsPage());
    const page = await pageWhere(browser, (where) => where.endsWith("/options.html"), 10000);
    assert.ok(page, "the options page did not open");
    return page;
  };

  test("a question outlives a stopped background: its answer is stored and lets the calls waiting on it through, with one window", async () => {
    const browser = getBrowser();
    const url = freshSite();
    const page = await libraryPage(browser, url);
    await start(page, ASK);
    const prompt = await promptPage(browser);
    const options = await optionsFrom(browser, prompt);
    await stop(browser);
    assert.match(String(await answerOf(page)), /the connection to the QUENDRAL extension ended/);
    // The page's next call, in the background's next run, waits on the question still open.
    await start(page, ASK);
    await sleep(500);
    assert.equal(await openPrompts(browser), 1, "a second question opened");
    assert.equal(await answerOf(page, 100), "waiting");
    await clickAnswer(prompt, "allow");
    assert.equal(await answerOf(page), "answered");
    // Remembered: after another stop the site's calls ask nothing. (The page's host keeps
    // the background running: the page goes first.)
    await page.close();
    await stop(browser);
    const again = await libraryPage(browser, url);
    await start(again, ASK);
    assert.equal(await answerOf(again, 10000), "answered");
    assert.equal(await openPrompts(browser), 0);
    await options.close();
    await again.close();
  });

  test("a question answered or closed while the background is stopped decides the site's next call", async () => {
    const browser = getBrowser();
    const cases = [
      {
        what: "denied",
        act: (prompt) => clickAnswer(prompt, "deny"),
        next: /is not allowed to put geocaches onto your unit\. You can allow it in the QUENDRAL extension's options\.$/,
      },
      { what: "allowed", act: (prompt) => clickAnswer(prompt, "allow"), next: "answered" },
      // Closed unanswered: the next call asks again.
      { what: "closed", act: (prompt) => prompt.close(), next: "asked" },
    ];
    for (const { what, act, next } of cases) {
      const page = await libraryPage(browser, freshSite());
      await start(page, ASK);
      const prompt = await promptPage(browser);
      const options = await optionsFrom(browser, prompt);
      await stop(browser);
      assert.match(String(await answerOf(page)), /the connection to the QUENDRAL extension ended/, what);
      await act(prompt);
      // The answer starts the background, which closes the window.
      for (let waited = 0; (await openPrompts(browser)) > 0; waited += 100) {
        assert.ok(waited < 20000, `the question stayed open once ${what}`);
        await sleep(100);
      }
      await start(page, ASK);
      if (next === "asked") await answerPrompt(browser, "allow");
      const answer = await answerOf(page);
      if (next instanceof RegExp) assert.match(String(answer), next, what);
      else assert.equal(answer, "answered", what);
      assert.equal(await openPrompts(browser), 0, what);
      await options.close();
      await page.close();
    }
  });
}

// A page of the extension's own, for what only the extension sees (its storage, its badge,
// its notifications, its popup): Chromium's options page; in Firefox, whose driver opens no
// page of an extension, the options page opened from the question of a fresh site.
async function extensionPage(browser, freshSite) {
  if (browser.extensionKind === "chromium") {
    const page = await browser.newPage();
    await page.goto(`chrome-extension://${CHROMIUM_ID}/options.html`);
    return page;
  }
  const site = await libraryPage(browser, freshSite());
  await start(site, ASK);
  const prompt = await promptPage(browser);
  await prompt.evaluate(() => void globalThis.browser.runtime.openOptionsPage());
  const page = await pageWhere(browser, (where) => where.endsWith("/options.html"), 10000);
  assert.ok(page, "the options page did not open");
  await prompt.close();
  await site.close();
  return page;
}

// The badges of every tab, as the extension's page sees them.
function badges(page) {
  return page.evaluate(async () => {
    const api = globalThis.browser ?? globalThis.chrome;
    const tabs = await api.tabs.query({});
    return Promise.all(tabs.map((tab) => api.action.getBadgeText({ tabId: tab.id })));
  });
}

// Waits until predicate holds of what look() gives, for at most ten seconds; gives the last.
async function until(look, predicate) {
  let seen = await look();
  for (let waited = 0; !predicate(seen) && waited < 10000; waited += 100) {
    await sleep(100);
    seen = await look();
  }
  return seen;
}

// What the popup shows of the last transfer, from the extension's page (which it leaves on
// the popup).
async function popupRecord(page) {
  await page.evaluate(() => window.location.assign("popup.html"));
  await page.waitForFunction(() => document.body?.dataset.ready === "true", { polling: 50, timeout: 20000 });
  return page.evaluate(() => {
    const last = document.getElementById("last");
    const pictures = document.getElementById("pictures");
    return {
      outcome: last.dataset.outcome,
      text: last.textContent,
      pictures: pictures.hidden ? null : pictures.textContent,
    };
  });
}

// What either browser tells the page and the person of how a call went: the codes of its
// errors, the counts of its pictures, when the site's question comes, the badge, the
// notification, and the popup's record of the last transfer.
function underOutcomes(getBrowser, freshSite) {
  test("GetVersion asks nothing; the first call for the unit asks, and a refusal says not-allowed", async () => {
    const browser = getBrowser();
    const page = await libraryPage(browser, freshSite());
    await start(page, (unit) => unit.GetVersion());
    assert.equal(await answerOf(page), 258);
    assert.equal(await openPrompts(browser), 0, "GetVersion asked the site's question");
    await start(page, (unit) => unit.IsDeviceAvailable().catch((error) => error.code));
    await answerPrompt(browser, "deny");
    assert.equal(await answerOf(page), "not-allowed");
    await start(page, (unit) => unit.DownloadGeocache("<gpx/>").catch((error) => [error.code, error.message]));
    const [code, message] = await answerOf(page);
    assert.equal(code, "not-allowed");
    assert.match(message, /You can allow it in the QUENDRAL extension's options\.$/);
    // What the extension's presence tells already, a refused site still hears.
    await start(page, (unit) => unit.GetVersion());
    assert.equal(await answerOf(page), 258);
    await page.close();
  });

  test("errors carry their codes: no-host, cancelled; a 1 tells no-unit or unit-full", async () => {
    const browser = getBrowser();
    const url = freshSite();
    await (await allowedPage(browser, url)).close();
    // No program where the manifests point: what to install, not the browser's words.
    const missing = await libraryPage(browser, url);
    const failed = await withHostProgram(path.join(work, "no-such-host"), async () => {
      await start(missing, (unit) => unit.GetVersion().catch((error) => [error.code, error.message]));
      return answerOf(missing);
    });
    assert.equal(failed[0], "no-host");
    assert.match(failed[1], /^The QUENDRAL program is missing on this computer: install the npquendral package/);
    await missing.close();

    const page = await libraryPage(browser, url);
    const outcome = (unit, text) =>
      unit.DownloadGeocache(text, { onResult: (told) => (window.told = told) }).then((answer) => [
        answer,
        window.told.code,
        window.told.reason,
      ]);
    layOutUnit(null);
    await start(page, outcome, "<gpx/>");
    assert.deepEqual(await answerOf(page), [1, "no-unit", "no unit is attached"]);
    layOutUnit("147");
    await start(page, outcome, "<gpx/>");
    assert.deepEqual(await answerOf(page), [0, null, null]);
    // A unit without room for the text, as the host tells it (the host's own answer is tested
    // on a full unit).
    const full = await libraryPage(browser, url);
    const { result } = await withOtherRelease(
      EXTENSION_RELEASE,
      async () => {
        await start(full, outcome, "<gpx/>");
        return answerOf(full);
      },
      "text-full",
    );
    assert.deepEqual(result, [1, "unit-full", "the unit is full"]);
    await full.close();

    // A cancel rejects with an AbortError, as fetch does, and says cancelled.
    await start(page, (unit, text) => {
      const cancel = new AbortController();
      const sent = unit.DownloadGeocache(text, { signal: cancel.signal });
      setTimeout(() => cancel.abort(), 500);
      return sent.catch((error) => [error.name, error.code]);
    }, `<gpx><wpt><desc>&lt;img src=&quot;${hanging.url("/never.png")}&quot;&gt;</desc></wpt></gpx>`);
    assert.deepEqual(await answerOf(page), ["AbortError", "cancelled"]);
    await page.close();
  });

  test("progress names its counts beside the three numbers, and the badge shows it while the transfer runs", async () => {
    layOutUnit("147");
    const browser = getBrowser();
    const page = await allowedPage(browser, freshSite());
    const own = await extensionPage(browser, freshSite);
    const image = (url) => `&lt;img src=&quot;${url}&quot;&gt;`;
    const fetched = [nginx.url("/images/" + SAMPLES.png), nginx.url("/images/" + SAMPLES.jpg)];
    const text = `<gpx><wpt><desc>${fetched.map(image).join(" ")} ${image(nginx.url("/missing/a.png"))}</desc></wpt></gpx>`;
    await start(
      page,
      (unit, text) =>
        unit
          .DownloadGeocache(text, { onProgress: (done, total, stored, counts) => (window.heard = [done, total, stored, counts]) })
          .then(() => window.heard),
      text,
    );
    const [done, total, stored, counts] = await answerOf(page);
    assert.deepEqual([done, total, stored], [3, 3, 2]);
    const bytes = ["png", "jpg"].reduce((sum, ext) => sum + fs.statSync(path.join(site, "images", SAMPLES[ext])).size, 0);
    assert.deepEqual(counts, { done: 3, total: 3, stored: 2, kept: 1, full: 0, bytes, bytesSaved: 0 });
    assert.deepEqual((await badges(own)).filter(Boolean), [], "the badge stayed after the transfer");

    // One picture in, one held: half the pictures, on the badge of the page's tab alone.
    await start(
      page,
      (unit, text) => {
        window.cancel = new AbortController();
        return unit.DownloadGeocache(text, { signal: window.cancel.signal });
      },
      `<gpx>${image(fetched[0])} ${image(hanging.url("/held.png"))}</gpx>`,
    );
    const shown = await until(() => badges(own), (all) => all.includes("50%"));
    assert.deepEqual(shown.filter(Boolean), ["50%"]);
    await page.evaluate(() => window.cancel.abort());
    assert.equal(await answerOf(page, 10000), "AbortError");
    const after = await until(() => badges(own), (all) => all.every((text) => text === ""));
    assert.deepEqual(after.filter(Boolean), [], "the badge stayed after the cancel");
    await own.close();
    await page.close();
  });

  test("a long transfer that ends while its tab is behind another is notified; a short one is not", async () => {
    layOutUnit("147");
    const browser = getBrowser();
    const page = await allowedPage(browser, freshSite());
    const own = await extensionPage(browser, freshSite);
    // The notifications shown, open or closed already (a headless browser may close one at
    // once).
    const notifications = () =>
      own.evaluate(async () => {
        const api = globalThis.browser ?? globalThis.chrome;
        return [...new Set([...window.seen, ...Object.keys(await api.notifications.getAll())])];
      });
    await own.evaluate(async () => {
      const api = globalThis.browser ?? globalThis.chrome;
      for (const id of Object.keys(await api.notifications.getAll())) await api.notifications.clear(id);
      window.seen = [];
      const see = (id) => window.seen.push(id);
      api.notifications.onClosed.addListener(see);
      api.notifications.onShown?.addListener(see);
    });
    await own.bringToFront();
    for (const late of [0, 6500]) {
      await start(
        page,
        (unit, text) => unit.DownloadGeocache(text),
        `<gpx>&lt;img src=&quot;${hanging.url(`/late/${late}/picture.png`)}&quot;&gt;</gpx>`,
      );
      assert.equal(await answerOf(page), 0, String(late));
      await sleep(500);
    }
    const ids = await until(notifications, (all) => all.length > 0);
    assert.equal(ids.length, 1, "not one notification for the long transfer alone");
    assert.match(ids[0], /^quendral-transfer-/);
    await own.close();
    await page.close();
  });

  test("the popup records successes, failures and cancels, each with its reason", async () => {
    const browser = getBrowser();
    const url = freshSite();
    const page = await allowedPage(browser, url);
    const name = new URL(url).origin;
    const own = await extensionPage(browser, freshSite);
    const cases = [
      {
        what: "done, with a picture that could not be fetched",
        unit: "147",
        text: `<gpx>&lt;img src=&quot;${nginx.url("/images/" + SAMPLES.png)}&quot;&gt; &lt;img src=&quot;${nginx.url("/missing/b.png")}&quot;&gt;</gpx>`,
        outcome: "done",
        line: new RegExp(`^From ${quoted(name)}, .*: the geocache is on the unit\\.$`),
        pictures: "Pictures: 1 stored on the unit, 1 kept their web address.",
      },
      {
        what: "failed: no unit",
        unit: null,
        text: "<gpx/>",
        outcome: "failed",
        line: /: not on the unit\. No unit is attached\.$/,
        pictures: null,
      },
      {
        what: "cancelled",
        unit: "147",
        text: `<gpx>&lt;img src=&quot;${hanging.url("/held.png")}&quot;&gt;</gpx>`,
        cancel: true,
        outcome: "cancelled",
        line: /: cancelled; nothing of it is on the unit\.$/,
        pictures: null,
      },
    ];
    for (const c of cases) {
      layOutUnit(c.unit);
      await start(
        page,
        (unit, text, cancel) => {
          const controller = new AbortController();
          if (cancel) setTimeout(() => controller.abort(), 500);
          return unit.DownloadGeocache(text, { signal: controller.signal });
        },
        c.text,
        c.cancel === true,
      );
      await answerOf(page);
      await sleep(300);
      const shown = await popupRecord(own);
      assert.equal(shown.outcome, c.outcome, c.what);
      assert.match(shown.text, c.line, c.what);
      assert.equal(shown.pictures, c.pictures, c.what);
      await own.evaluate(() => window.location.assign("options.html"));
    }
    // Pictures that did not fit are told as such (a host that stands for a unit filled by the
    // pictures).
    const again = await libraryPage(browser, url);
    await withOtherRelease(
      EXTENSION_RELEASE,
      async () => {
        await start(again, (unit) => unit.DownloadGeocache("<gpx/>"));
        return answerOf(again);
      },
      "pictures-full",
    );
    await sleep(300);
    const shown = await popupRecord(own);
    assert.equal(shown.outcome, "done");
    assert.equal(shown.pictures, "Pictures: 1 stored on the unit, 0 kept their web address, 2 did not fit because the unit is full.");
    const record = await own.evaluate(async () =>
      (await (globalThis.browser ?? globalThis.chrome).storage.local.get("lastTransfer")).lastTransfer,
    );
    assert.deepEqual(
      [record.imagesStored, record.imagesKept, record.imagesFull, record.bytesSaved, record.reason],
      [1, 0, 2, 0, null],
    );
    await again.close();
    await own.close();
    await page.close();
  });

  test("the question and the popup use the browser's base font size; the question opens over the browser window", async () => {
    const browser = getBrowser();
    const page = await libraryPage(browser, freshSite());
    await start(page, ASK);
    const prompt = await promptPage(browser);
    await prompt.waitForSelector("#allow");
    const placed = await prompt.evaluate(async () => {
      const api = globalThis.browser ?? globalThis.chrome;
      const all = await api.windows.getAll();
      const own = await api.windows.getCurrent();
      const normal = all.find((window) => window.type === "normal");
      const centre = (w) => [w.left + w.width / 2, w.top + w.height / 2];
      return {
        font: getComputedStyle(document.body).fontSize,
        own: centre(own),
        normal: normal ? centre(normal) : null,
      };
    });
    assert.equal(placed.font, "16px");
    if (placed.normal) {
      assert.ok(Math.abs(placed.own[0] - placed.normal[0]) <= 40, JSON.stringify(placed));
      assert.ok(Math.abs(placed.own[1] - placed.normal[1]) <= 80, JSON.stringify(placed));
    }
    await clickAnswer(prompt, "allow");
    assert.equal(await answerOf(page), "answered");
    const own = await extensionPage(browser, freshSite);
    await popupRecord(own);
    // The longest title, the German one, on one line within the popup's width.
    const german = JSON.parse(fs.readFileSync(path.join(extension, "_locales/de/messages.json"), "utf8"));
    const title = await own.evaluate((name) => {
      const heading = document.querySelector("h1");
      heading.querySelector("span").textContent = name;
      const line = parseFloat(getComputedStyle(heading).fontSize);
      return {
        font: getComputedStyle(document.body).fontSize,
        fits: heading.scrollWidth <= heading.clientWidth && heading.getBoundingClientRect().height < 2.5 * line,
      };
    }, german.extensionName.message);
    assert.equal(title.font, "16px");
    assert.ok(title.fits, "the German title does not fit its line");
    await own.close();
    await page.close();
  });
}

// Chromium stops the extension's service worker: it is closed through its target, as the
// browser closes an idle one.
async function stopServiceWorker(browser) {
  const isBackground = (target) =>
    target.type() === "service_worker" && target.url().startsWith(`chrome-extension://${CHROMIUM_ID}/`);
  const target = browser.targets().find(isBackground);
  assert.ok(target, "the background was not running");
  await (await target.worker()).close();
  for (let waited = 0; browser.targets().some(isBackground); waited += 50) {
    assert.ok(waited < 10000, "the background did not stop");
    await sleep(50);
  }
}

// How long Firefox lets the background of the Firefox that suspends it sit idle: long enough
// for a test's steps between two of the page's calls, short enough to wait for.
const FIREFOX_IDLE_MS = 4000;

// Firefox suspends the extension's event page once it has been idle for its time
// (extensions.background.idle.timeout): waits until it has, as a page of the extension sees
// the extension's running pages. (Looked at once a second: looking more often keeps the
// background from being idle.)
async function firefoxSuspended(browser) {
  for (let waited = 0; waited < 4 * FIREFOX_IDLE_MS + 20000; waited += 1000) {
    const [own] = await pagesWhere(browser, (where) => where.startsWith("moz-extension://"));
    assert.ok(own, "no page of the extension is open to look with");
    const running = await own.evaluate(() =>
      globalThis.browser.extension.getViews().some((view) => view.location.pathname.includes("background")),
    );
    if (!running) return;
    await sleep(1000);
  }
  throw new Error("Firefox did not suspend the background");
}

// Forgers of the answer to the question: code that is not the question window but may send
// the extension's messages. Another page of the extension, in both browsers (opened from the
// question's window, as Firefox's driver opens no extension page itself).
const fromExtensionPage = async (browser, page, forged) => {
  const prompt = await promptPage(browser);
  await prompt.evaluate(() => void (globalThis.browser ?? globalThis.chrome).runtime.openOptionsPage());
  const other = await pageWhere(browser, (where) => where.endsWith("/options.html"), 10000);
  assert.ok(other, "the extension's other page did not open");
  await other.evaluate((message) => {
    (globalThis.browser ?? globalThis.chrome).runtime.sendMessage(message).catch(() => {});
  }, forged);
  await other.close();
};
// In Chromium also the relay's own world in the site's page, as a page that got hold of it
// would send it.
const fromRelayWorld = async (browser, page, forged) => {
  const session = await page.createCDPSession();
  const worlds = [];
  session.on("Runtime.executionContextCreated", ({ context }) => worlds.push(context));
  await session.send("Runtime.enable");
  const relay = worlds.find(
    (context) => context.auxData?.type === "isolated" && context.origin === `chrome-extension://${CHROMIUM_ID}`,
  );
  assert.ok(relay, "the relay's world was not found");
  await session.send("Runtime.evaluate", {
    contextId: relay.id,
    expression: `chrome.runtime.sendMessage(${JSON.stringify(forged)}).catch(() => {})`,
  });
  await session.detach();
};

test("every text the extension shows is there in English and in German", () => {
  const messages = (language) =>
    JSON.parse(fs.readFileSync(path.join(extension, "_locales", language, "messages.json"), "utf8"));
  const [english, german] = [messages("en"), messages("de")];
  const used = new Set();
  for (const name of fs.readdirSync(extension)) {
    if (!/\.(html|js|json)$/.test(name)) continue;
    const source = fs.readFileSync(path.join(extension, name), "utf8");
    if (name.endsWith(".html")) for (const [, key] of source.matchAll(/data-i18n="(\w+)"/g)) used.add(key);
    for (const [, key] of source.matchAll(/__MSG_(\w+)__/g)) used.add(key);
    for (const [, key] of source.matchAll(/"((?:extension|action|prompt|options|popup|release|unit|error|reason|notify)[A-Z]\w*)"/g)) used.add(key);
  }
  for (const key of used) assert.ok(key in english && key in german, key);
  assert.deepEqual(Object.keys(german).sort(), Object.keys(english).sort());
  for (const key of Object.keys(english))
    assert.deepEqual(Object.keys(german[key].placeholders ?? {}), Object.keys(english[key].placeholders ?? {}), key);
});

describe("Chromium", () => {
  let browser;
  before(async () => {
    browser = await chromiumWithExtension();
  });
  after(async () => browser?.close());

  const freshSite = freshSites();
  underFaults(
    () => browser,
    {
      "another page of the extension": fromExtensionPage,
      "the relay's world": fromRelayWorld,
    },
    freshSite,
  );
  underStops(() => browser, stopServiceWorker, freshSite);
  underOutcomes(() => browser, freshSite);

  test("a transfer cut off by the stopped background leaves nothing on the unit, and the next call goes on", async () => {
    layOutUnit("148");
    const page = await allowedPage(browser, freshSite());
    const before = hanging.requests();
    await start(
      page,
      (unit, text) => unit.DownloadGeocache(text),
      `<gpx><wpt><desc>&lt;img src=&quot;${hanging.url("/held.jpg")}&quot;&gt;</desc></wpt></gpx>`,
    );
    for (let waited = 0; hanging.requests() === before; waited += 20) {
      assert.ok(waited < 20000, "the image was never asked for");
      await sleep(20);
    }
    await stopServiceWorker(browser);
    assert.match(String(await answerOf(page)), /the connection to the QUENDRAL extension ended/);
    // The host's input ended with the background: it removes what it wrote, and ends.
    for (let waited = 0; hostPids(browser).length > 0; waited += 50) {
      assert.ok(waited < 10000, "the host outlived the background");
      await sleep(50);
    }
    assert.deepEqual(filesBelow(UNIT + "/Geocaches"), []);
    assert.deepEqual(filesBelow(UNIT + "/media/images"), []);
    await start(page, (unit) => unit.IsDeviceAvailable());
    assert.equal(await answerOf(page), 0);
    await page.close();
  });

  // What the popup shows, once it has asked the host.
  async function popup() {
    const page = await browser.newPage();
    await page.goto(`chrome-extension://${CHROMIUM_ID}/popup.html`);
    await page.waitForFunction(() => document.body.dataset.ready === "true", { polling: 50, timeout: 20000 });
    const shown = await page.evaluate(() => {
      const release = document.getElementById("release");
      return {
        unit: document.getElementById("unit").dataset.state,
        release: release.dataset.state,
        hidden: release.hidden,
        text: release.textContent,
        sites: [...document.querySelectorAll("#sites li")].map((item) => item.textContent),
      };
    });
    await page.close();
    return shown;
  }

  unitFilesInThePopup(async () => {
    const page = await browser.newPage();
    await page.goto(`chrome-extension://${CHROMIUM_ID}/popup.html`);
    return { page, done: async () => {} };
  });

  // Replace an earlier copy is on unless the user turns it off on the options page: the same
  // geocache sent twice then leaves one file on the unit, or two.
  test("the same geocache sent twice leaves one file, unless the setting is off", async () => {
    const page = await allowedPage(browser, freshSite());
    const text = `<gpx><wpt><name>GC5XYZ</name><groundspeak:cache><groundspeak:name>Twice</groundspeak:name></groundspeak:cache></wpt></gpx>`;
    const options = await browser.newPage();
    await options.goto(`chrome-extension://${CHROMIUM_ID}/options.html`);
    await options.waitForFunction(() => document.getElementById("replace-earlier").dataset.ready === "true", { polling: 50 });
    for (const on of [true, false]) {
      layOutUnit("147");
      if ((await options.evaluate(() => document.getElementById("replace-earlier").checked)) !== on)
        await options.click("#replace-earlier");
      await options.waitForFunction(
        (on) => chrome.storage.local.get("settings").then(({ settings }) => (settings?.replaceEarlier ?? true) === on),
        { polling: 50 },
        on,
      );
      for (let i = 0; i < 2; i += 1) {
        await start(page, (unit, text) => unit.DownloadGeocache(text), text);
        assert.equal(await answerOf(page), 0);
      }
      assert.equal(filesBelow(UNIT + "/Geocaches").length, on ? 1 : 2, on ? "on" : "off");
    }
    await options.close();
    await page.close();
  });

  test("the popup asks the host with the background stopped", async () => {
    layOutUnit("147");
    const url = freshSite();
    await (await allowedPage(browser, url)).close();
    await stopServiceWorker(browser);
    const shown = await popup();
    assert.equal(shown.unit, "attached");
    assert.deepEqual([shown.release, shown.hidden], ["same", true]);
    assert.ok(shown.sites.includes(new URL(url).origin), "the allowed site is not listed");
  });

  test("the popup says which of the program and the extension to update", async () => {
    layOutUnit(null);
    for (const { release, state, message } of RELEASE_CASES) {
      const { result: shown } = await withOtherRelease(release, popup);
      assert.equal(shown.release, state, release);
      assert.equal(shown.hidden, false, release);
      assert.match(shown.text, message, release);
    }
  });

  test("the question names a site as the browsers' own prompts do: https left out, any other scheme shown", async () => {
    const page = await browser.newPage();
    await page.goto(`chrome-extension://${CHROMIUM_ID}/options.html`);
    const cases = [
      ["https://example.org", "example.org"],
      ["https://example.org:443", "example.org"],
      ["https://example.org:8443", "example.org:8443"],
      ["http://example.org", "http://example.org"],
      ["http://127.0.0.1:33063", "http://127.0.0.1:33063"],
      ["http://[::1]:8080", "http://[::1]:8080"],
      ["HTTP://Example.ORG", "http://example.org"],
      ["ftp://example.org", "ftp://example.org"],
      ["not an origin", "not an origin"],
    ];
    const named = await page.evaluate(
      (origins) => import("./sites.js").then(({ siteName }) => origins.map(siteName)),
      cases.map(([origin]) => origin),
    );
    assert.deepEqual(
      named.map((name, i) => [cases[i][0], name]),
      cases,
    );
    await page.close();
  });

  test("the example page asks for the site at the visitor's first press, then answers as the plug-in does", async () => {
    layOutUnit(null);
    const page = await examplePage(browser, nginx.url("/send-to-unit.html"));
    // The version is told without a question: the site asks when the visitor asks for the unit.
    await waitForState(page, () => window.quendral.state.version !== null);
    assert.equal(await openPrompts(browser), 0, "the page asked before a button was pressed");
    await page.click("#check");
    // The question names the site as an address bar does, and fits its window (560 by 420,
    // of which a window manager's title bar may take 60).
    const prompt = await promptPage(browser);
    await prompt.setViewport({ width: 560, height: 360 });
    await prompt.waitForSelector("#allow");
    const fits = await prompt.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight);
    await prompt.screenshot({ path: path.join(options.out, "question-chromium.png") });
    assert.ok(fits, "the question does not fit its window");
    const question = await answerPrompt(browser, "allow");
    assert.equal(question, `Allow ${new URL(nginx.url("")).origin} to put geocaches onto your QUENDRAL unit?`);
    await waitForState(page, () => window.quendral.state.last !== null);
    const state = await page.evaluate(() => window.quendral.state);
    assert.deepEqual(state.last, { method: "IsDeviceAvailable", answer: 1 });
    assert.equal(state.via, "extension");
    assert.equal(state.version, 258);
    assert.equal(
      await page.$eval("#plugin-info", (node) => node.textContent),
      "QUENDRAL browser extension, version 258.",
    );
    for (const [code, answer] of [[null, 1], ["147", 0], ["152", 1]]) {
      layOutUnit(code);
      assert.equal(await page.evaluate(() => window.quendral.checkUnit()), answer, String(code));
    }
    // The same host lines as the plug-in's handlers, with the host's own connection lines.
    const log = fs.readFileSync(LOG, "utf8").split("\n");
    assert.equal(log[0], "hostConnect");
    assert.ok(log.includes("getVersion - 258"));
    assert.ok(log.includes("isDeviceAvailabe"));
    await page.close();
  });

  test("a real pocket query lands byte for byte, with progress", async () => {
    layOutUnit("147");
    await transferRealGeocache(browser, nginx, UNIT + "/Images/geocaches");
  });

  test("a photo lands fitted to the unit as the settings say", async () => {
    layOutUnit("147");
    await sendsAPhotoFitted(browser, nginx, UNIT + "/Images/geocaches");
  });

  test("a site the user denies gets an error and nothing on the unit", async () => {
    layOutUnit("147");
    // Another origin for the same server: 127.0.0.1 was allowed above, localhost was not.
    const url = nginx.url("/send-to-unit.html").replace("127.0.0.1", "localhost");
    const page = await examplePage(browser, url);
    await waitForState(page, () => window.quendral.state.version !== null);
    await page.click("#check");
    await answerPrompt(browser, "deny");
    await waitForState(page, () => window.quendral.state.error !== null);
    assert.match(await page.evaluate(() => window.quendral.state.error), /is not allowed/);
    const answer = await page.evaluate(() =>
      window.quendral.send("<gpx>never</gpx>").then((a) => String(a)),
    );
    assert.equal(answer, "undefined");
    assert.match(await page.evaluate(() => window.quendral.state.error), /is not allowed/);
    assert.deepEqual(filesBelow(UNIT + "/Geocaches"), []);

    // The options page lists the choice and forgets it; the next call asks again.
    const options = await browser.newPage();
    await options.goto(`chrome-extension://${CHROMIUM_ID}/options.html`);
    await options.waitForSelector("button[data-site]");
    const listed = await options.$$eval("#sites tr", (rows) => rows.map((row) => row.textContent));
    assert.ok(listed.some((row) => row.startsWith("http://localhost:") && row.includes("no")));
    await options.click(`button[data-site^="http://localhost:"]`);
    await options.waitForFunction(
      () => ![...document.querySelectorAll("button[data-site]")].some((b) => b.dataset.site.includes("localhost")),
    );
    await options.close();
    await page.reload();
    await waitForState(page, () => window.quendral.state.version !== null);
    const sent = page.evaluate(() => window.quendral.send("<gpx>allowed</gpx>"));
    await answerPrompt(browser, "allow");
    assert.equal(await sent, 0);
    // Remembered: the next page of the site asks nothing.
    const again = await examplePage(browser, url);
    await waitForState(again, () => window.quendral.state.version !== null, 10000);
    assert.equal(await again.evaluate(() => window.quendral.checkUnit()), 0);
    assert.equal(await openPrompts(browser), 0);
    await again.close();
    await page.close();
  });

  test("a browser without the extension is told what to install", async () => {
    // A private context runs no extension.
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.goto(nginx.url("/plain.html"));
    await page.addScriptTag({ url: nginx.url("/quendral.js") });
    const message = await page.evaluate(() =>
      Quendral.connect({ waitMs: 300 }).then(
        () => "connected",
        (error) => error.message,
      ),
    );
    assert.match(message, /Install the npquendral package and restart the browser/);
    await context.close();
  });

  test("a 64 MB text reaches the unit", async () => {
    layOutUnit("147");
    const line = "<groundspeak:text>&amp;lt;b&amp;gt;Found it, thanks for the cache.</groundspeak:text>\n";
    const text = "<gpx>\n" + line.repeat(Math.ceil((64 << 20) / line.length)) + "</gpx>\n";
    fs.writeFileSync(path.join(site, "big.gpx"), text);
    const page = await examplePage(browser, nginx.url("/send-to-unit.html?gpx=big.gpx"));
    await waitForState(page, () => window.quendral.state.version !== null);
    await page.evaluate(() => {
      window.quendral.state.last = null;
      window.quendral.fetchAndSend();
    });
    await waitForState(page, () => window.quendral.state.last !== null, 120000);
    assert.equal(await page.evaluate(() => window.quendral.state.last.answer), 0);
    const gpxFiles = filesBelow(UNIT + "/Geocaches");
    assert.equal(gpxFiles.length, 1);
    assert.equal(
      sha256(fs.readFileSync(gpxFiles[0])),
      sha256(text.replaceAll("&amp;lt", "&lt").replaceAll("&amp;gt", "&gt")),
    );
    await page.close();
  });

  test("the example page sends its geocache and shows its progress", async () => {
    layOutUnit("148");
    const page = await examplePage(browser, nginx.url("/send-to-unit.html"));
    await waitForState(page, () => window.quendral.state.version !== null);
    await page.click("#send");
    // One send at a time: a second press while it runs does nothing.
    assert.equal(await page.$eval("#send", (button) => button.disabled), true);
    await page.evaluate(() => window.quendral.fetchAndSend());
    await waitForState(page, () => window.quendral.state.last !== null);
    assert.equal(await page.evaluate(() => window.quendral.state.last.answer), 0);
    // The pictures stored, not those tried: one of the six is missing on the server.
    assert.match(await page.$eval("#progress-text", (node) => node.textContent), /^5 of 6 pictures stored on the unit, /);
    assert.match(
      await page.$eval("#status", (node) => node.textContent),
      /^Done: the geocache is on your unit\. 1 picture could not be fetched and keeps its web address\.$/,
    );
    assert.equal(filesBelow(UNIT + "/media/images").length, 5);
    assert.equal(filesBelow(UNIT + "/Geocaches").length, 1, "the second press sent a second copy");
    // A new send starts with no progress of the one before on show.
    const cleared = await page.evaluate(() => {
      const sending = window.quendral.send("<gpx/>");
      const shown = document.getElementById("progress").hidden && window.quendral.state.progress.length === 0;
      return sending.then(() => shown);
    });
    assert.equal(cleared, true);
    await page.screenshot({ path: path.join(options.out, "send-to-unit-chromium.png") });
    await page.close();
  });
});

describe("Firefox", () => {
  let browser;
  before(async () => {
    browser = await firefoxWithExtension();
  });
  after(async () => browser?.close());

  const freshSite = freshSites();
  underFaults(() => browser, { "another page of the extension": fromExtensionPage }, freshSite);
  // Firefox's driver opens no page of an extension: the question's window, which a fresh site
  // brings up, opens the options page, which goes on to the popup.
  unitFilesInThePopup(async () => {
    const site = await libraryPage(browser, freshSite());
    await start(site, ASK);
    const prompt = await promptPage(browser);
    await prompt.evaluate(() => void (globalThis.browser ?? globalThis.chrome).runtime.openOptionsPage());
    const page = await pageWhere(browser, (where) => where.endsWith("/options.html"), 10000);
    assert.ok(page, "the options page did not open");
    await page.evaluate(() => void location.assign("popup.html"));
    await page.waitForFunction(() => location.pathname.endsWith("/popup.html") && document.getElementById("unit-files"), {
      polling: 50,
      timeout: 10000,
    });
    const done = async () => {
      await answerPrompt(browser, "allow");
      assert.equal(await answerOf(site), "answered");
      await site.close();
    };
    return { page, done };
  });

  underOutcomes(() => browser, freshSite);

  test("the example page asks for the site, then answers as the plug-in does", async () => {
    layOutUnit("148");
    const page = await examplePage(browser, nginx.url("/send-to-unit.html"));
    await waitForState(page, () => window.quendral.state.version !== null);
    assert.equal(await openPrompts(browser), 0, "the page asked before a button was pressed");
    await page.click("#check");
    const question = await answerPrompt(browser, "allow");
    assert.equal(question, `Allow ${new URL(nginx.url("")).origin} to put geocaches onto your QUENDRAL unit?`);
    await waitForState(page, () => window.quendral.state.last !== null);
    assert.equal(await page.evaluate(() => window.quendral.state.via), "extension");
    assert.equal(await page.evaluate(() => window.quendral.state.version), 258);
    assert.equal(await page.evaluate(() => window.quendral.checkUnit()), 0);
    layOutUnit(null);
    assert.equal(await page.evaluate(() => window.quendral.checkUnit()), 1);
    await page.close();
  });

  test("a real pocket query lands byte for byte, with progress", async () => {
    layOutUnit("148");
    await transferRealGeocache(browser, nginx, UNIT + "/media/images");
  });

  test("a photo lands fitted to the unit as the settings say", async () => {
    layOutUnit("148");
    await sendsAPhotoFitted(browser, nginx, UNIT + "/media/images");
  });
});

describe("Firefox, whose background is suspended when idle", () => {
  let browser;
  before(async () => {
    browser = await launchFirefox(path.join(work, "firefox-idle-profile"), home, {
      "extensions.originControls.grantByDefault": true,
      "extensions.background.idle.timeout": FIREFOX_IDLE_MS,
    });
    await browser.installExtension(extension);
  });
  after(async () => browser?.close());

  const freshSite = freshSites();
  underStops(() => browser, firefoxSuspended, freshSite);

  test("a transfer that outlasts the idle time keeps its background", async () => {
    layOutUnit("148");
    const page = await allowedPage(browser, freshSite());
    const before = hanging.requests();
    await start(
      page,
      (unit, text) => {
        window.cancel = new AbortController();
        return unit.DownloadGeocache(text, { signal: window.cancel.signal });
      },
      `<gpx><wpt><desc>&lt;img src=&quot;${hanging.url("/held.jpg")}&quot;&gt;</desc></wpt></gpx>`,
    );
    for (let waited = 0; hanging.requests() === before; waited += 20) {
      assert.ok(waited < 20000, "the image was never asked for");
      await sleep(20);
    }
    // Nothing comes for twice the idle time: the host's connection keeps the background, and
    // the transfer can still be cancelled through it.
    await sleep(2 * FIREFOX_IDLE_MS);
    assert.equal(await answerOf(page, 100), "waiting");
    await page.evaluate(() => window.cancel.abort());
    assert.equal(await answerOf(page, 10000), "AbortError");
    assert.deepEqual(filesBelow(UNIT + "/Geocaches"), []);
    assert.deepEqual(filesBelow(UNIT + "/media/images"), []);
    await page.close();
  });
});

