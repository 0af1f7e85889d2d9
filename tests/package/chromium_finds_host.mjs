// Chromium, with the installed extension and a profile of its own that names no host, finds
// the installed native host through its system manifest (/etc/chromium/native-messaging-hosts)
// and the page's library gets 258 from GetVersion.
//   node chromium_finds_host.mjs TOP SITE_URL PROFILE
import path from "node:path";
import { createRequire } from "node:module";

const [top, url, profile] = process.argv.slice(2);
const require = createRequire(path.join(top, "tests/extension/package.json"));
const puppeteer = require("puppeteer-core");

const browser = await puppeteer.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  pipe: true,
  enableExtensions: true,
  userDataDir: profile,
  args: [
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
  ],
});
let answer = null;
try {
  await browser.installExtension("/usr/share/npquendral/extension");
  const page = await browser.newPage();
  await page.goto(url);
  const version = page.evaluate(() =>
    Quendral.connect().then((unit) => unit.GetVersion()),
  );
  for (let prompt = null; !prompt; ) {
    for (const candidate of await browser.pages()) {
      const where = await candidate.evaluate(() => location.href).catch(() => "");
      if (where.includes("/prompt.html?site=")) prompt = candidate;
    }
    if (prompt) await prompt.click("#allow");
  }
  answer = await version;
} finally {
  await browser.close();
}
console.log(`Chromium: GetVersion answered ${answer}`);
process.exit(answer === 258 ? 0 : 1);
