// The user's settings, in the extension's storage: how pictures go onto the unit (the longest
// side they are fitted to, or 0 for exactly as on the web) and whether a transfer replaces an
// earlier copy of the same geocaches. Read by the background for every transfer, written by
// the options page.
import { api } from "./common.js";

const KEY = "settings";

// The longest sides a person can choose for pictures on the unit; 0: as on the web.
export const PICTURE_CHOICES = [640, 1024, 1600, 0];
const DEFAULTS = { pictures: 1024, replaceEarlier: true };

// The settings, with the defaults for whatever was never set (or is no longer a choice); the
// defaults alone when the storage cannot be read, so that no transfer waits on it.
export async function settings() {
  const stored = (await api.storage.local.get(KEY).catch(() => ({})))[KEY];
  const values = { ...DEFAULTS, ...(stored && typeof stored === "object" ? stored : {}) };
  if (!PICTURE_CHOICES.includes(values.pictures)) values.pictures = DEFAULTS.pictures;
  if (typeof values.replaceEarlier !== "boolean") values.replaceEarlier = DEFAULTS.replaceEarlier;
  return values;
}

// Writes the settings in partial over the stored ones, one write after the other, so that two
// changes made quickly both stay.
let writing = Promise.resolve();
export function saveSettings(partial) {
  const done = writing.then(async () => {
    const stored = (await api.storage.local.get(KEY))[KEY];
    const before = stored && typeof stored === "object" ? stored : {};
    await api.storage.local.set({ [KEY]: { ...before, ...partial } });
  });
  writing = done.catch(() => {});
  return done;
}
