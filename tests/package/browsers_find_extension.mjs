// The installed package in Chromium and Firefox ESR, started as a user starts them: Chromium
// through Debian's wrapper /usr/bin/chromium (whose /etc/chromium.d passes the extensions of
// /usr/share/chromium/extensions), Firefox ESR with Debian's own preferences for where it takes
// extensions from. The test gives neither browser the extension: the package's files must be
// found where they lie. Runs inside scripts/sandbox with the package laid over the system.
//   node browsers_find_extension.mjs --phase PHASE --site URL --work DIR --out DIR [--version V]
// first: only makes the Firefox profile that exists before the package does. installed: in
// Chromium with a fresh profile, and Firefox with a fresh profile and the earlier one, the
// example page answers 258, sees the unit and lands its geocache, and the extension's popup
// tells the unit, its room and the last transfer. removed: the extension is gone from every
// one of those profiles. before-upgrade: with an older package installed, Chromium and
// Firefox, each in a profile of its own, find the extension of version V and the site is
// allowed. upgraded: after the upgrade, the same profiles run the extension of version V and
// the site is still allowed: the example lands its geocache without a question.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";

import {
  answerPrompt,
  CHROMIUM_ID,
  GECKO_ID,
  ID_FILE,
  isPrompt,
  launchChromium,
  launchFirefox,
  pageWhere,
  promptPage,
  UNIT,
} from "../../scripts/lib/browsers.mjs";

const { values: options } = parseArgs({
  options: {
    phase: { type: "string" },
    site: { type: "string" },
    work: { type: "string" },
    out: { type: "string" },
    version: { type: "string" },
  },
});

// The extension's address in Firefox, fixed for the test (Firefox draws one per profile).
const GECKO_UUID = "0f6b9d2e-51a4-4c3b-8e7d-6a2c9b14f3e8";
const home = path.join(options.work, "home");
const profiles = path.join(options.work, "profiles");

// Firefox as Debian sets it up: the driver's own values for where extensions come from
// (profile and application only, no distribution add-ons, none disabled) would hide the
// system folder, so the test puts Firefox's defaults back, which Debian keeps.
const DEBIAN_EXTENSION_PREFS = {
  "extensions.enabledScopes": 31,
  "extensions.autoDisableScopes": 3,
  "extensions.installDistroAddons": true,
  "extensions.webextensions.uuids": JSON.stringify({ [GECKO_ID]: GECKO_UUID }),
};

const browsers = [
  {
    name: "Chromium, a fresh profile",
    launch: (suffix = "") => launchChromium(path.join(profiles, "chromium" + suffix), [], "/usr/bin/chromium"),
    openPopup: async (browser) => {
      const page = await browser.newPage();
      await page.goto(`chrome-extension://${CHROMIUM_ID}/popup.html`);
      return page;
    },
    extensionPage: `chrome-extension://${CHROMIUM_ID}/popup.html`,
    screenshot: "popup-chromium.png",
  },
  ...["fresh", "earlier"].map((kind) => ({
    name: `Firefox ESR, ${kind === "fresh" ? "a fresh profile" : "a profile made before the package"}`,
    launch: (suffix = "") =>
      launchFirefox(path.join(profiles, "firefox-" + kind + suffix), home, DEBIAN_EXTENSION_PREFS),
    // Firefox's driver opens no extension page itself: the question's window, a page of the
    // extension, opens the popup's address in a tab.
    openPopup: async (browser, prompt) => {
      await prompt.evaluate(() => void browser.tabs.create({ url: browser.runtime.getURL("popup.html") }));
      const popup = await pageWhere(browser, (where) => where.endsWith("/popup.html"), 10000);
      if (!popup) throw new Error("the popup did not open");
      return popup;
    },
    screenshot: `popup-firefox-${kind}.png`,
    // The extension as this profile's record of its add-ons has it.
    recorded: (suffix = "") => {
      const record = path.join(profiles, "firefox-" + kind + suffix, "extensions.json");
      return JSON.parse(fs.readFileSync(record, "utf8")).addons.find((addon) => addon.id === GECKO_ID);
    },
  })),
];

// The files below folder; none when it does not exist.
function filesBelow(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs
    .readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name));
}

// What the popup shows, once it has asked the host.
async function popupState(popup) {
  await popup.evaluate(() => location.reload());
  await popup.waitForFunction(() => document.body.dataset.ready === "true", { polling: 50, timeout: 20000 });
  return popup.evaluate(() => {
    const unit = document.getElementById("unit");
    const room = document.getElementById("room");
    const last = document.getElementById("last");
    const pictures = document.getElementById("pictures");
    return {
      state: unit.dataset.state,
      touch: unit.dataset.touch,
      free: room.hidden ? null : Number(room.dataset.free),
      total: room.hidden ? null : Number(room.dataset.total),
      room: room.textContent,
      site: last.dataset.site,
      stored: Number(pictures.dataset.stored),
      kept: Number(pictures.dataset.kept),
      sites: [...document.querySelectorAll("#sites li")].map((item) => item.title),
    };
  });
}

// The example page in browser: it answers 258, is asked about once at the visitor's first
// press, sees the unit and lands its geocache; then the popup tells the unit as the sandbox
// holds it.
async function sendsTheExample(entry, browser) {
  const page = await browser.newPage();
  await page.goto(options.site);
  await page.waitForFunction(() => window.quendral.state.version !== null, { polling: 50, timeout: 20000 });
  await page.click("#check");
  const prompt = await promptPage(browser);
  const popup = await entry.openPopup(browser, prompt);
  await answerPrompt(browser, "allow");
  await page.waitForFunction(() => window.quendral.state.last !== null, { polling: 50, timeout: 20000 });
  const state = await page.evaluate(() => window.quendral.state);
  assert.equal(state.via, "extension", entry.name);
  assert.equal(state.version, 258, entry.name);
  assert.equal(await page.evaluate(() => window.quendral.checkUnit()), 0, entry.name);
  await page.evaluate(() => window.quendral.fetchAndSend());
  await page.waitForFunction(
    () => window.quendral.state.last && window.quendral.state.last.method === "DownloadGeocache",
    { polling: 50, timeout: 60000 },
  );
  assert.equal(await page.evaluate(() => window.quendral.state.last.answer), 0, entry.name);
  assert.equal(filesBelow(UNIT + "/Geocaches").length, 1, entry.name);
  assert.equal(filesBelow(UNIT + "/Images/geocaches").length, 5, entry.name);

  const room = fs.statfsSync(UNIT);
  const attached = await popupState(popup);
  assert.deepEqual(
    attached,
    {
      ...attached,
      state: "attached",
      touch: "false",
      free: room.bavail * room.bsize,
      total: room.blocks * room.bsize,
      site: new URL(options.site).origin,
      stored: 5,
      kept: 1,
      sites: [new URL(options.site).origin],
    },
    entry.name,
  );
  await popup.setViewport({ width: 400, height: 290 });
  await popup.screenshot({ path: path.join(options.out, entry.screenshot) });
  const id = fs.readFileSync(ID_FILE);
  fs.rmSync(ID_FILE);
  try {
    assert.equal((await popupState(popup)).state, "none", entry.name);
  } finally {
    fs.writeFileSync(ID_FILE, id);
  }
  console.log(`${entry.name}: 258, the unit seen, the example geocache landed; popup: ${attached.room}`);
  for (const folder of ["Geocaches", "Images"]) fs.rmSync(path.join(UNIT, folder), { recursive: true });
}

// The example page in browser finds no extension.
async function findsNoExtension(entry, browser) {
  const page = await browser.newPage();
  await page.goto(options.site);
  await page.waitForFunction(() => window.quendral.state.error !== null, { polling: 50, timeout: 20000 });
  assert.match(await page.evaluate(() => window.quendral.state.error), /Neither the QUENDRAL browser plug-in nor/);
  console.log(`${entry.name}: no extension after the package was removed`);
}

// The version of the extension that a page of it tells.
const manifestVersion = (page) =>
  page.evaluate(() => (globalThis.browser ?? globalThis.chrome).runtime.getManifest().version);

// Before the upgrade: the older extension is found, and the site is allowed through its
// question.
async function allowsTheSite(entry, browser) {
  const page = await browser.newPage();
  await page.goto(options.site);
  // The first call for the unit asks (the page's buttons may be off already, when the older
  // extension found the host of another release).
  await page.waitForFunction(() => window.quendral.state.version !== null || window.quendral.state.error !== null, {
    polling: 50,
    timeout: 20000,
  });
  await page.evaluate(() => {
    window.quendral.state.error = null;
    window.quendral.checkUnit();
  });
  const prompt = await promptPage(browser);
  await prompt.waitForSelector("#allow");
  assert.equal(await manifestVersion(prompt), options.version, entry.name);
  await answerPrompt(browser, "allow");
  // The call that asked is answered once the answer is stored: with its answer, or with an
  // error where the older extension finds the host of another release.
  await page.waitForFunction(() => window.quendral.state.last !== null || window.quendral.state.error !== null, {
    polling: 50,
    timeout: 20000,
  });
  console.log(`${entry.name}: the extension ${options.version} before the upgrade, the site allowed`);
}

// After the upgrade: the new extension, the site still allowed (no question), the example
// geocache landed through the new host. (Firefox lets no driver open an extension's page:
// which version it took is read from the profile once it has closed.)
async function upgraded(entry, browser) {
  if (entry.extensionPage) {
    const extensionPage = await browser.newPage();
    await extensionPage.goto(entry.extensionPage);
    assert.equal(await manifestVersion(extensionPage), options.version, entry.name);
  }
  const page = await browser.newPage();
  await page.goto(options.site);
  await page.waitForFunction(() => window.quendral.state.version !== null, { polling: 50, timeout: 20000 });
  assert.equal(await page.evaluate(() => window.quendral.state.version), 258, entry.name);
  assert.equal(await pageWhere(browser, isPrompt, 0), null, `${entry.name}: asked again`);
  await page.evaluate(() => window.quendral.fetchAndSend());
  await page.waitForFunction(
    () => window.quendral.state.last && window.quendral.state.last.method === "DownloadGeocache",
    { polling: 50, timeout: 60000 },
  );
  assert.equal(await page.evaluate(() => window.quendral.state.last.answer), 0, entry.name);
  assert.equal(filesBelow(UNIT + "/Images/geocaches").length, 5, entry.name);
  console.log(`${entry.name}: the extension ${options.version} after the upgrade, the site still allowed`);
  for (const folder of ["Geocaches", "Images"]) fs.rmSync(path.join(UNIT, folder), { recursive: true });
}

const upgrade = ["before-upgrade", "upgraded"].includes(options.phase);
for (const entry of browsers) {
  if (options.phase === "first" && !entry.name.includes("before")) continue;
  if (upgrade && entry.name.includes("before")) continue;
  const browser = await entry.launch(upgrade ? "-upgrade" : "");
  try {
    if (options.phase === "installed") await sendsTheExample(entry, browser);
    else if (options.phase === "removed") await findsNoExtension(entry, browser);
    else if (options.phase === "before-upgrade") await allowsTheSite(entry, browser);
    else if (options.phase === "upgraded") await upgraded(entry, browser);
  } finally {
    await browser.close();
  }
  if (options.phase === "upgraded" && entry.recorded) {
    const { version, active } = entry.recorded("-upgrade");
    assert.deepEqual({ version, active }, { version: options.version, active: true }, entry.name);
  }
}
