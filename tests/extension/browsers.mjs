// Headless Chromium as the extension's tests, the package's test and the demo drive it, and
// the extension's question about a site, found and answered in any browser.
import puppeteer from "puppeteer-core";

// Chromium's own sandbox cannot start as root.
const asRoot = process.getuid?.() === 0;

// Debian's Chromium with extensions allowed and the given profile, so that a host manifest
// under that profile is found.
export function launchChromium(profile, extraArgs = []) {
  return puppeteer.launch({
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
      ...extraArgs,
      ...(asRoot ? ["--no-sandbox"] : []),
    ],
  });
}

// The extension's question window, once it is open. (Firefox names an extension's page
// about:blank to the driver: the page itself is asked where it is.)
export async function promptPage(browser) {
  for (let tries = 0; tries < 200; ++tries) {
    for (const page of await browser.pages()) {
      const where = await page.evaluate(() => window.location.href).catch(() => "");
      if (where.includes("/prompt.html?site=")) return page;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("the extension asked nothing");
}

// Answers the extension's question about a site with the button "allow" or "deny", once it
// is asked; gives the question's text.
export async function answerPrompt(browser, button) {
  const prompt = await promptPage(browser);
  await prompt.waitForSelector("#" + button);
  const question = await prompt.$eval("#question", (node) => node.textContent);
  await prompt.click("#" + button);
  return question;
}
