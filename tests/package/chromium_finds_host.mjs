// Chromium, with the installed extension and a profile of its own that names no host, finds
// the installed native host through its system manifest (/etc/chromium/native-messaging-hosts)
// and the page's library gets 258 from GetVersion.
//   node chromium_finds_host.mjs SITE_URL PROFILE
import { answerPrompt, launchChromium } from "../extension/browsers.mjs";

const [url, profile] = process.argv.slice(2);
const browser = await launchChromium(profile);
let answer = null;
try {
  await browser.installExtension("/usr/share/npquendral/extension");
  const page = await browser.newPage();
  await page.goto(url);
  const version = page.evaluate(() =>
    Quendral.connect().then((unit) => unit.GetVersion()),
  );
  await answerPrompt(browser, "allow");
  answer = await version;
} finally {
  await browser.close();
}
console.log(`Chromium: GetVersion answered ${answer}`);
process.exit(answer === 258 ? 0 : 1);
