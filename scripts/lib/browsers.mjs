// Debian's Chromium and Firefox ESR, headless and driven by puppeteer-core, as the demo, the
// extension tests and the package's test start them; and the extension's question about a
// site, found and answered in either.
import puppeteer from "puppeteer-core";

// The native-messaging host's name, and the extension's id in each browser (Chromium derives
// it from the manifest's key; Firefox takes it from the manifest).
export const HOST_NAME = "org.quendral.npquendral";
export const CHROMIUM_ID = "gocddhokeeibdhdnogejjjfnfhhmaajd";
export const GECKO_ID = "npquendral@quendral.org";
// Where the sandbox's simulated unit is mounted, and its identification file.
export const UNIT = "/volumes/QUENDRAL";
export const ID_FILE = UNIT + "/SYS/USBTRANS/UNIT_ID.DAT";

// Chromium's own sandbox cannot start as root.
const asRoot = process.getuid?.() === 0;

// How long the extension's question may take to open: the background starts with the first
// call, which may be slow on a loaded machine.
const PROMPT_WAIT_MS = 20000;
const PROMPT_POLL_MS = 100;

// Debian's Chromium with extensions allowed and the given profile, so that a host manifest
// under that profile is found. executable: the program to start; Debian's wrapper
// /usr/bin/chromium by default, which adds the flags of /etc/chromium.d (among them the
// extensions that packages put into /usr/share/chromium/extensions).
export function launchChromium(profile, extraArgs = [], executable = "/usr/bin/chromium") {
  return puppeteer.launch({
    executablePath: executable,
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

// Debian's Firefox ESR with the given profile folder (made when missing, kept afterwards),
// HOME (where it finds a user's native-messaging hosts) and preferences beside those the
// driver sets.
export function launchFirefox(profile, home, prefs = {}) {
  return puppeteer.launch({
    browser: "firefox",
    executablePath: "/usr/bin/firefox-esr",
    headless: true,
    userDataDir: profile,
    env: { ...process.env, HOME: home },
    extraPrefsFirefox: { "network.dns.disableIPv6": true, ...prefs },
  });
}

// The open pages whose own address passes matches. (Firefox names an extension's page
// about:blank to the driver: the page itself is asked where it is.)
export async function pagesWhere(browser, matches) {
  const found = [];
  for (const page of await browser.pages()) {
    const where = await page.evaluate(() => window.location.href).catch(() => "");
    if (matches(where)) found.push(page);
  }
  return found;
}

// The first page whose own address passes matches, once one is open; null after waitMs.
export async function pageWhere(browser, matches, waitMs = PROMPT_WAIT_MS) {
  for (let waited = 0; waited < waitMs; waited += PROMPT_POLL_MS) {
    const [page] = await pagesWhere(browser, matches);
    if (page) return page;
    await new Promise((resolve) => setTimeout(resolve, PROMPT_POLL_MS));
  }
  return null;
}

// Whether an address is the extension's question window's.
export const isPrompt = (where) => where.includes("/prompt.html?site=");

// The extension's question window, once it is open.
export async function promptPage(browser) {
  const page = await pageWhere(browser, isPrompt);
  if (!page) throw new Error("the extension asked nothing");
  return page;
}

// Clicks the button "allow" or "deny" of the question window prompt. The answer closes the
// window, which may come before the click's own round trip to the browser ends.
export async function clickAnswer(prompt, button) {
  await prompt.click("#" + button).catch((error) => {
    if (error.name !== "TargetCloseError") throw error;
  });
}

// Answers the extension's question about a site with the button "allow" or "deny", once it
// is asked; gives the question's text.
export async function answerPrompt(browser, button) {
  const prompt = await promptPage(browser);
  await prompt.waitForSelector("#" + button);
  const question = await prompt.$eval("#question", (node) => node.textContent);
  await clickAnswer(prompt, button);
  return question;
}
