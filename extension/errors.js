// The stable codes of the errors the extension hands to a page, beside a message in the
// browser's language that tells a person what to do: a page's script decides by the code,
// never by the words. (The page library adds "no-extension" itself, when no extension answers.)
export const NO_HOST = "no-host";
export const NOT_ALLOWED = "not-allowed";
export const NO_UNIT = "no-unit";
export const UNIT_FULL = "unit-full";
export const CANCELLED = "cancelled";
export const BUSY = "busy";
