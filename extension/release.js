// Whether the native host and the extension are of one release, and if not, which of the two
// the user should update and how: the host tells its release in its answer to DescribeUnit
// (hosts from before there was a release say nothing), the extension's is its manifest's.
import { api } from "./common.js";
import { text } from "./i18n.js";

// The error code a page's call fails with while host and extension are of different releases.
export const HOST_OUTDATED = "host-outdated";

// The extension's own release.
export const extensionRelease = () => api.runtime.getManifest().version;

// The release a DescribeUnit answer tells, or null when it tells none.
export function releaseOf(answer) {
  const release = answer?.result?.release;
  return typeof release === "string" && release !== "" ? release : null;
}

// Compares two dotted releases number by number ("3.0" and "3.0.0" are one); anything that is
// not a number counts as 0.
function compare(a, b) {
  const [x, y] = [a, b].map((release) => release.split(".").map((part) => Number.parseInt(part, 10) || 0));
  for (let i = 0; i < Math.max(x.length, y.length); ++i) {
    const difference = (x[i] ?? 0) - (y[i] ?? 0);
    if (difference !== 0) return Math.sign(difference);
  }
  return 0;
}

// How the host's release (null: it told none) stands to the extension's: null when they are
// one release; else { state, message }, state "host-unknown" or "host-older" (the program on
// the computer is to be updated) or "extension-older", message saying so to the user in the
// browser's language.
export function releaseMismatch(hostRelease) {
  const own = extensionRelease();
  if (hostRelease === null) return { state: "host-unknown", message: text("releaseHostUnknown", own) };
  const order = compare(hostRelease, own);
  if (order === 0) return null;
  return order < 0
    ? { state: "host-older", message: text("releaseHostOlder", hostRelease, own) }
    : { state: "extension-older", message: text("releaseExtensionOlder", own, hostRelease) };
}
