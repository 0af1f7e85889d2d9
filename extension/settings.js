// The user's settings, one object in the extension's storage under "settings": pictures (the
// longest side, in pixels, that pictures are fitted to on the unit; 0 keeps them as on the web)
// and replaceEarlier (a transfer of geocaches that an earlier file of ours on the unit holds
// exactly replaces that file). Every reader and writer goes through this module.
import { api } from "./common.js";

const KEY = "settings";
const PICTURE_SIDES = [0, 640, 1024, 1600];
const DEFAULTS = { pictures: 1024, replaceEarlier: true };

// The stored value of each setting that is one it may take; the others are left out.
function valid(stored) {
  const out = {};
  if (stored && typeof stored === "object") {
    if (PICTURE_SIDES.includes(stored.pictures)) out.pictures = stored.pictures;
    if (typeof stored.replaceEarlier === "boolean") out.replaceEarlier = stored.replaceEarlier;
  }
  return out;
}

// The settings, with the default of each that was never chosen (or not validly).
// The defaults alone when the storage cannot be read, so that no transfer waits on it.
export async function settings() {
  const stored = await api.storage.local.get(KEY).catch(() => ({}));
  return { ...DEFAULTS, ...valid(stored[KEY]) };
}

// Stores the settings in partial, keeping the others as they are. Two saves at once (two of
// the extension's pages, or a page and the background) take turns under one lock, so that
// neither loses the other's change.
export async function saveSettings(partial) {
  const merge = async () => {
    const stored = await api.storage.local.get(KEY);
    await api.storage.local.set({ [KEY]: { ...valid(stored[KEY]), ...valid(partial) } });
  };
  if (globalThis.navigator?.locks) await navigator.locks.request("npquendral-settings", merge);
  else await merge();
}
