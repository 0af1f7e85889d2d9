// The installed package in Chromium and Firefox ESR, started as a user starts them: Chromium
// through Debian's wrapper /usr/bin/chromium (whose /etc/chromium.d passes the extensions of
// /usr/share/chromium/extensions), Firefox ESR with Debian's own preferences for where it takes
// extensions from. The test gives neither browser the extension: the package's files must be
// found where they lie. Runs inside scripts/sandbox with the package laid over the system.
//   node browsers_find_extension.mjs --phase first|installed|removed --site URL --work DIR --out DIR
// first: only makes the Firefox profile that exists before the package does. installed: in
// Chromium with a fresh profile, and Firefox with a fresh profile and the earlier one, the
// example page answers 258, sees the unit and lands its geocache, and the extension's popup
// tells the unit, its room and the last transfer. removed: the extension is gone from every
// one of those profiles.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";

import {
  answerPrompt,
  launchChromium,
  launchFirefox,
  pageWhere,
  promptPage,
} from "../../scripts/lib/browsers.mjs";

const { values: options } = parseArgs({
  options: {
    phase: { type: "string" },
    site: { type: "string" },
    work: { type: "string" },
    out: { type: "string" },
  },
});

const UNIT = "/volumes/QUENDRAL";
const ID_FILE = UNIT + "/SYS/USBTRANS/UNIT_ID.DAT";
const CHROMIUM_ID = "gocddhokeeibdhdnogejjjfnfhhmaajd";
const GECKO_ID = "npquendral@quendral.org";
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
    launch: () => launchChromium(path.join(profiles, "chromium"), [], "/usr/bin/chromium"),
    openPopup: async (browser) => {
      const page = await browser.newPage();
      await page.goto(`chrome-extension://${CHROMIUM_ID}/popup.html`);
      return page;
    },
    screenshot: "popup-chromium.png",
  },
  ...["fresh", "earlier"].map((kind) => ({
    name: `Firefox ESR, ${kind === "fresh" ? "a fresh profile" : "a profile made before the package"}`,
    launch: () => launchFirefox(path.join(profiles, "firefox-" + kind), home, DEBIAN_EXTENSION_PREFS),
    // Firefox's driver opens no extension page itself: the question's window, a page of the
    // extension, opens the popup's address in a tab.
    openPopup: async (browser, prompt) => {
      await prompt.evaluate(() => void browser.tabs.create({ url: browser.runtime.getURL("popup.html") }));
      const popup = await pageWhere(browser, (where) => where.endsWith("/popup.html"), 10000);
      if (!popup) throw new Error("the popup did not open");
      return popup;
    },
    screenshot: `popup-firefox-${kind}.png`,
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

// The example page in browser: it is asked about once, then answers 258, sees the unit and
// lands its geocache; then the popup tells the unit as the sandbox holds it.
async function sendsTheExample(entry, browser) {
  const page = await browser.newPage();
  await page.goto(options.site);
  const prompt = await promptPage(browser);
  const popup = await entry.openPopup(browser, prompt);
  await answerPrompt(browser, "allow");
  await page.waitForFunction(() => window.quendral.state.version !== null, { polling: 50, timeout: 20000 });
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

for (const entry of browsers) {
  if (options.phase === "first" && !entry.name.includes("before")) continue;
  const browser = await entry.launch();
  try {
    if (options.phase === "installed") await sendsTheExample(entry, browser);
    else if (options.phase === "removed") await findsNoExtension(entry, browser);
  } finally {
    await browser.close();
  }
}
