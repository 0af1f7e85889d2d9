// The extension part of scripts/demo: the example page in headless Chromium with the
// extension loaded, its question about the site answered with Allow, its geocache sent; prints
// what the page got.
//   node demo-extension.mjs TOP BUILD HOME URL
import path from "node:path";
import { spawnSync } from "node:child_process";

import { answerPrompt, launchChromium } from "./browsers.mjs";

const [top, build, home, url] = process.argv.slice(2);
spawnSync(path.join(top, "scripts/install-host"), ["--host", path.join(build, "npquendral-host")], {
  env: { ...process.env, HOME: home },
  stdio: "ignore",
});
const browser = await launchChromium(path.join(home, ".config/chromium"));
try {
  await browser.installExtension(path.join(build, "extension"));
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.quendral.state.version !== null, { polling: 50 });
  // The extension asks once whether the site may use the unit, at the visitor's first press.
  await page.click("#check");
  const question = await answerPrompt(browser, "allow");
  await page.waitForFunction(() => window.quendral.state.last !== null, { polling: 50 });
  const attached = await page.evaluate(() => window.quendral.checkUnit());
  await page.click("#send");
  await page.waitForFunction(
    () => window.quendral.state.last && window.quendral.state.last.method === "DownloadGeocache",
    { polling: 50, timeout: 120000 },
  );
  const state = await page.evaluate(() => window.quendral.state);
  console.log(`The extension asked:  ${question} (answered: Allow)`);
  console.log(`Connected through:    the ${state.via}`);
  console.log(`GetVersion:           ${state.version}`);
  console.log(`IsDeviceAvailable:    ${attached} (0: a unit is attached)`);
  console.log(`DownloadGeocache:     ${state.last.answer} (0: the geocache is on the unit)`);
  console.log(`Progress the page saw: ${state.progress.map(([d, t]) => d + "/" + t).join(" ")}`);
  console.log(`The page says:        ${await page.$eval("#status", (node) => node.textContent)}`);
} finally {
  await browser.close();
}
