// What every script of the extension's own pages and its background shares: the browser's
// extension API under either browser's name, the native host's name and the calls a page may
// make. (The relay, a content script, cannot import a module: it leaves the methods to the
// background, which turns away anything else.)
export const api = globalThis.browser ?? globalThis.chrome;

// The native-messaging host, as its manifest names it.
export const HOST = "org.quendral.npquendral";

// The calls a page may make. The host knows more (DescribeUnit, ListUnit and RemoveFromUnit,
// the extension's own questions), which no page may ask.
export const PAGE_METHODS = new Set(["GetVersion", "IsDeviceAvailable", "DownloadGeocache"]);
