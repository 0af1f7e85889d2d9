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

import puppeteer from "puppeteer-core";

import { answerPrompt, launchChromium } from "./browsers.mjs";

const { values: options } = parseArgs({
  options: {
    build: { type: "string" },
    work: { type: "string" },
    certs: { type: "string" },
    top: { type: "string" },
    out: { type: "string" },
  },
});

const UNIT = "/volumes/QUENDRAL";
const ID_FILE = UNIT + "/SYS/USBTRANS/UNIT_ID.DAT";
const LOG = "/Temp/log1.txt";
const HOST_NAME = "org.quendral.npquendral";
const CHROMIUM_ID = "gocddhokeeibdhdnogejjjfnfhhmaajd";
const GECKO_ID = "npquendral@quendral.org";
const IMAGE_NAME = String.raw`\d+_\d+\.(?:gif|png|bmp|jpg)`;
const SAMPLES = { gif: "route.gif", png: "compass.png", bmp: "stage.bmp", jpg: "logbook.jpg" };

const work = options.work;
const site = path.join(work, "site");
const extension = path.join(options.top, "extension");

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

// nginx with a configuration, prefix and ports of its own, serving site/ over HTTP, over
// HTTPS with a certificate of the test authority, and over HTTPS nobody vouches for.
async function startNginx() {
  const prefix = path.join(work, "nginx");
  fs.mkdirSync(path.join(prefix, "logs"), { recursive: true });
  const ports = { http: await freePort(), https: await freePort(), untrusted: await freePort() };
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
     }`,
  );
  const nginx = spawn("nginx", ["-p", prefix, "-c", path.join(prefix, "nginx.conf")], {
    stdio: "inherit",
  });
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
  return { url, stop: () => nginx.kill() };
}

// The browsers' home, with the host's manifests where scripts/install-host puts them for a
// user: Chromium's in its profile's NativeMessagingHosts/, Firefox's in ~/.mozilla/.
const home = path.join(work, "home");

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

async function chromiumWithExtension() {
  const browser = await launchChromium(path.join(home, ".config/chromium"), ["--disable-quic"]);
  const id = await browser.installExtension(extension);
  assert.equal(id, CHROMIUM_ID, "the manifest's key gives the extension its fixed id");
  return browser;
}

async function firefoxWithExtension() {
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: "/usr/bin/firefox-esr",
    headless: true,
    env: { ...process.env, HOME: home },
    extraPrefsFirefox: {
      // The sites' content script runs without a click on the extension's button.
      "extensions.originControls.grantByDefault": true,
      "network.dns.disableIPv6": true,
    },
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
  assert.ok(match, "the written GPX is the repaired text, relinked");
  return match.slice(1);
}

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

let nginx;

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
});

after(() => nginx?.stop());

describe("Chromium", () => {
  let browser;
  before(async () => {
    browser = await chromiumWithExtension();
  });
  after(async () => browser?.close());

  test("the example page asks for the site, then answers as the plug-in does", async () => {
    layOutUnit(null);
    const page = await examplePage(browser, nginx.url("/send-to-unit.html"));
    const question = await answerPrompt(browser, "allow");
    assert.equal(question, `Allow ${nginx.url("").replace(/\/$/, "")} to put geocaches onto your unit?`);
    await waitForState(page, () => window.quendral.state.version !== null);
    const state = await page.evaluate(() => window.quendral.state);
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

  test("a site the user denies gets an error and nothing on the unit", async () => {
    layOutUnit("147");
    // Another origin for the same server: 127.0.0.1 was allowed above, localhost was not.
    const url = nginx.url("/send-to-unit.html").replace("127.0.0.1", "localhost");
    const page = await examplePage(browser, url);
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
    await answerPrompt(browser, "allow");
    await waitForState(page, () => window.quendral.state.version !== null);
    assert.equal(await page.evaluate(() => window.quendral.send("<gpx>allowed</gpx>")), 0);
    // Remembered: the next page of the site asks nothing.
    const again = await examplePage(browser, url);
    await waitForState(again, () => window.quendral.state.version !== null, 10000);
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
    assert.match(message, /Install the npquendral package, then add the QUENDRAL extension/);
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
    await waitForState(page, () => window.quendral.state.last !== null);
    assert.equal(await page.evaluate(() => window.quendral.state.last.answer), 0);
    assert.equal(await page.$eval("#progress-text", (node) => node.textContent), "6 of 6 pictures");
    assert.equal(filesBelow(UNIT + "/media/images").length, 5);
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

  test("the example page asks for the site, then answers as the plug-in does", async () => {
    layOutUnit("148");
    const page = await examplePage(browser, nginx.url("/send-to-unit.html"));
    await answerPrompt(browser, "allow");
    await waitForState(page, () => window.quendral.state.version !== null);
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
});
