// Which sites may use the unit: the user's choice for each origin, remembered in the
// extension's storage, one entry per site, so that two choices made at once never undo each
// other. (The question that asks for a choice is the background's: question.js.)
import { api } from "./common.js";

// The storage key of a site's choice.
const PREFIX = "site:";
const keyOf = (site) => PREFIX + site;
// Where earlier releases kept all choices in one object; moved into one entry per site once.
const FORMER_KEY = "sites";

// The site as the browsers' own permission prompts name it: its host name (and port, when it
// is not the scheme's own), with the scheme in front unless it is https, so that an http site
// never looks like its https twin.
export function siteName(origin) {
  try {
    const url = new URL(origin);
    if (!url.host) return origin;
    return url.protocol === "https:" ? url.host : url.protocol + "//" + url.host;
  } catch {
    return origin;
  }
}

// The remembered choices: origin to "allowed" or "denied".
export async function choices() {
  const stored = await api.storage.local.get(null);
  const all = { ...(stored[FORMER_KEY] || {}) };
  for (const [key, choice] of Object.entries(stored))
    if (key.startsWith(PREFIX)) all[key.slice(PREFIX.length)] = choice;
  return all;
}

// The remembered choice for site, or undefined.
export async function choiceFor(site) {
  return (await choices())[site];
}

// Stores choice ("allowed" or "denied") for site, leaving every other site's as it is.
export function remember(site, choice) {
  return api.storage.local.set({ [keyOf(site)]: choice });
}

// Forgets the choice for site, so that its next call asks again (also one an earlier release
// stored).
export async function forget(site) {
  await moveFormerChoices();
  await api.storage.local.remove(keyOf(site));
}

// Moves the choices an earlier release kept in one object into one entry per site, without
// overwriting a choice made since. The background runs it whenever it starts.
export async function moveFormerChoices() {
  const stored = await api.storage.local.get(null);
  const former = stored[FORMER_KEY];
  if (!former || typeof former !== "object") return;
  const moved = {};
  for (const [site, choice] of Object.entries(former))
    if (!(keyOf(site) in stored) && (choice === "allowed" || choice === "denied")) moved[keyOf(site)] = choice;
  await api.storage.local.set(moved);
  await api.storage.local.remove(FORMER_KEY);
}
