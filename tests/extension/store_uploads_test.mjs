// The store uploads as the stores hand them out, in the real browsers: the Chrome Web Store's
// and Edge's zip unpacked into Chromium, the add-on site's .xpi as a temporary add-on in
// Firefox ESR. Each is the release version, reaches the host and lands the example geocache.
// Chromium also takes the listing's screenshots (1280x800) in English and German, and renders
// the listing's promotional tile (440x280) and store logo (300x300). Runs inside
// scripts/sandbox (see run beside it).
//   node store_uploads_test.mjs --build DIR --work DIR --top DIR --out DIR
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { parseArgs } from "node:util";

import {
  clickAnswer,
  GECKO_ID,
  HOST_NAME,
  ID_FILE,
  launchChromium,
  launchFirefox,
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

const work = options.work;
const home = path.join(work, "home");
const screenshots = path.join(options.out, "store-listing");

// The release version the build made the uploads of.
const cache = fs.readFileSync(path.join(options.build, "CMakeCache.txt"), "utf8");
const VERSION = /^NPQ_RELEASE_VERSION:STRING=(.*)$/m.exec(cache)[1];
const zip = path.join(options.build, `npquendral-extension-${VERSION}.zip`);
const xpi = path.join(options.build, `npquendral-${VERSION}.xpi`);

// A compass unit with nothing on it but its identification file.
function layOutUnit() {
  for (const entry of fs.readdirSync(UNIT)) fs.rmSync(path.join(UNIT, entry), { recursive: true });
  fs.mkdirSync(path.dirname(ID_FILE), { recursive: true });
  fs.writeFileSync(ID_FILE, "QUENDRAL USB transfer\r\nUnit ID=147\r\n");
}

function filesBelow(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs
    .readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name));
}

// A PNG's width and height, from its header.
function pngSize(file) {
  const bytes = fs.readFileSync(file);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// The host's manifests for a browser of this test: Firefox's under HOME as scripts/install-host
// puts it, Chromium's in the profile, allowing the ID Chromium gave the upload. A store gives
// its own ID to the extension it publishes, which the host's manifest must then allow too.
function installHost(chromiumProfile, chromiumId) {
  const run = spawnSync(
    path.join(options.top, "scripts/install-host"),
    ["--host", path.join(options.build, "npquendral-host")],
    { env: { ...process.env, HOME: home }, encoding: "utf8" },
  );
  assert.equal(run.status, 0, run.stderr);
  if (!chromiumProfile) return;
  const folder = path.join(chromiumProfile, "NativeMessagingHosts");
  fs.mkdirSync(folder, { recursive: true });
  const manifest = JSON.parse(
    fs.readFileSync(path.join(home, ".config/chromium/NativeMessagingHosts", HOST_NAME + ".json"), "utf8"),
  );
  manifest.allowed_origins = [`chrome-extension://${chromiumId}/`];
  fs.writeFileSync(path.join(folder, HOST_NAME + ".json"), JSON.stringify(manifest));
}

let server;
let site;
before(async () => {
  // The example page and its geocache, its images' addresses on this server's port.
  const root = path.join(work, "site");
  fs.cpSync(path.join(options.top, "examples"), root, { recursive: true, dereference: true });
  server = spawn(path.join(options.build, "npq-test-server"), [root], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    server.stdout.once("data", (data) => resolve(String(data).trim()));
    server.once("exit", () => reject(new Error("the test server did not start")));
  });
  const gpx = fs.readFileSync(path.join(root, "geocache.gpx"), "utf8");
  fs.writeFileSync(path.join(root, "geocache.gpx"), gpx.replaceAll("http://127.0.0.1:8765/", `http://127.0.0.1:${port}/`));
  site = `http://127.0.0.1:${port}/send-to-unit.html`;
  fs.mkdirSync(screenshots, { recursive: true });
});
after(() => server?.kill());

// The example page in browser, with the extension's question (which the visitor's first press
// asks) answered Allow: the page answers 258 and lands its geocache with its five images.
// shoot(prompt, page), when given, is called with the question's window and the page before
// the answer.
async function sendsTheExample(browser, shoot) {
  layOutUnit();
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(site);
  await page.waitForFunction(() => window.quendral.state.version !== null, { polling: 50, timeout: 20000 });
  await page.click("#check");
  const prompt = await promptPage(browser);
  await prompt.waitForSelector("#allow");
  await prompt.waitForFunction(() => document.getElementById("question").textContent !== "");
  if (shoot) await shoot(prompt, page);
  await clickAnswer(prompt, "allow");
  await page.waitForFunction(() => window.quendral.state.last !== null, { polling: 50, timeout: 20000 });
  const state = await page.evaluate(() => window.quendral.state);
  assert.equal(state.via, "extension");
  assert.equal(state.version, 258);
  assert.deepEqual(state.last, { method: "IsDeviceAvailable", answer: 0 });
  assert.equal(await page.evaluate(() => window.quendral.checkUnit()), 0);
  await page.evaluate(() => window.quendral.fetchAndSend());
  await page.waitForFunction(
    () => window.quendral.state.last && window.quendral.state.last.method === "DownloadGeocache",
    { polling: 50, timeout: 60000 },
  );
  assert.equal(await page.evaluate(() => window.quendral.state.last.answer), 0);
  assert.equal(filesBelow(UNIT + "/Geocaches").length, 1);
  assert.equal(filesBelow(UNIT + "/Images/geocaches").length, 5);
  return page;
}

// A listing screenshot: the page as the background, shaded, with the extension's window
// (a PNG) over it, framed as the browser shows it; 1280x800, as the stores take them.
async function listingShot(browser, pagePng, windowPng, file) {
  const data = (png) => `data:image/png;base64,${fs.readFileSync(png).toString("base64")}`;
  const shot = await browser.newPage();
  await shot.setViewport({ width: 1280, height: 800 });
  await shot.setContent(
    `<!DOCTYPE html><html><body style="margin:0;width:1280px;height:800px;overflow:hidden;
       background:url(${data(pagePng)}) no-repeat;font:16px sans-serif">
     <div style="position:absolute;inset:0;background:rgba(20,30,40,.45)"></div>
     <img src="${data(windowPng)}" style="position:absolute;right:80px;top:60px;
       border:1px solid #667;border-radius:6px;box-shadow:0 12px 40px rgba(0,0,0,.5)">
     </body></html>`,
    { waitUntil: "load" },
  );
  await shot.screenshot({ path: file });
  await shot.close();
  assert.deepEqual(pngSize(file), [1280, 800], file);
}

for (const language of ["en", "de"]) {
  test(`the Chrome Web Store's zip in Chromium (${language}): the release, a transfer, the listing's screenshots`, async () => {
    const unpacked = path.join(work, "zip-upload");
    fs.rmSync(unpacked, { recursive: true, force: true });
    const unzip = spawnSync("python3", ["-m", "zipfile", "-e", zip, unpacked], { encoding: "utf8" });
    assert.equal(unzip.status, 0, unzip.stderr);
    const profile = path.join(work, `chromium-${language}`);
    // Chromium on Linux speaks the language of the environment.
    const saved = { LANGUAGE: process.env.LANGUAGE, LANG: process.env.LANG };
    Object.assign(process.env, { LANGUAGE: language, LANG: language === "de" ? "de_DE.UTF-8" : "en_US.UTF-8" });
    const browser = await launchChromium(profile, ["--disable-quic", `--lang=${language}`]);
    for (const [name, value] of Object.entries(saved))
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    try {
      const id = await browser.installExtension(unpacked);
      installHost(profile, id);
      const out = path.join(screenshots, language);
      fs.mkdirSync(out, { recursive: true });
      const prompt = path.join(work, `prompt-${language}.png`);
      const asking = path.join(work, `page-asking-${language}.png`);
      const page = await sendsTheExample(browser, async (window, waiting) => {
        assert.equal(await window.evaluate(() => document.documentElement.lang), language === "de" ? "de" : "en-US");
        await window.setViewport({ width: 560, height: 330 });
        await window.screenshot({ path: prompt });
        await waiting.screenshot({ path: asking });
      });
      const background = path.join(work, `page-${language}.png`);
      await page.screenshot({ path: background });

      const popup = await browser.newPage();
      await popup.goto(`chrome-extension://${id}/popup.html`);
      await popup.waitForFunction(() => document.body.dataset.ready === "true", { polling: 50, timeout: 20000 });
      assert.equal(await popup.evaluate(() => chrome.runtime.getManifest().version), VERSION);
      assert.equal(await popup.evaluate(() => document.getElementById("unit").dataset.state), "attached");
      await popup.setViewport({ width: 400, height: 330 });
      const popupPng = path.join(work, `popup-${language}.png`);
      await popup.screenshot({ path: popupPng });

      await listingShot(browser, asking, prompt, path.join(out, "1-question-1280x800.png"));
      await listingShot(browser, background, popupPng, path.join(out, "2-unit-1280x800.png"));
      if (language === "en") {
        const tile = await browser.newPage();
        await tile.setViewport({ width: 440, height: 280 });
        await tile.goto("file://" + path.join(options.top, "packaging/store/tile.html"));
        await tile.screenshot({ path: path.join(screenshots, "tile-440x280.png") });
        assert.deepEqual(pngSize(path.join(screenshots, "tile-440x280.png")), [440, 280]);
        // The store logo Edge Add-ons asks for, the icon's drawing at 300x300.
        await tile.setViewport({ width: 300, height: 300 });
        const svg = "file://" + path.join(options.top, "packaging/icons/quendral.svg");
        await tile.setContent(`<body style="margin:0"><img src="${svg}" width="300" height="300">`, { waitUntil: "load" });
        await tile.screenshot({ path: path.join(screenshots, "logo-300x300.png"), omitBackground: true });
        assert.deepEqual(pngSize(path.join(screenshots, "logo-300x300.png")), [300, 300]);
      }
      console.log(`Chromium (${language}): the zip ${VERSION} landed the example; screenshots in ${out}`);
    } finally {
      await browser.close();
    }
  });
}

test("the add-on site's .xpi in Firefox ESR as a temporary add-on: the release, a transfer", async () => {
  installHost();
  const browser = await launchFirefox(path.join(work, "firefox-xpi"), home, {
    "extensions.originControls.grantByDefault": true,
  });
  try {
    assert.equal(await browser.installExtension(xpi), GECKO_ID);
    let version;
    await sendsTheExample(browser, async (window) => {
      version = await window.evaluate(() => browser.runtime.getManifest().version);
    });
    assert.equal(version, VERSION);
    console.log(`Firefox ESR: the .xpi ${VERSION} landed the example`);
  } finally {
    await browser.close();
  }
});
