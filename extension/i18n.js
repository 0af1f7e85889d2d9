// The extension's own texts in the browser's language (_locales/, English where the browser
// speaks a language the extension does not).
import { api } from "./common.js";

// The text named key, with substitutions for its placeholders.
export function text(key, ...substitutions) {
  return api.i18n.getMessage(key, substitutions.map(String));
}

// Puts the texts into the document: every element with data-i18n="key" gets the text key.
export function localize(document) {
  document.documentElement.lang = api.i18n.getUILanguage();
  for (const node of document.querySelectorAll("[data-i18n]")) node.textContent = text(node.dataset.i18n);
}

// A number of bytes as a person reads it in the browser's language: decimal units, as file
// managers show a disk's size.
export function bytes(count) {
  const [unit, size] =
    count >= 1e9 ? ["gigabyte", 1e9] : count >= 1e6 ? ["megabyte", 1e6] : ["kilobyte", 1e3];
  const format = { style: "unit", unit, maximumFractionDigits: 1 };
  return new Intl.NumberFormat(api.i18n.getUILanguage(), format).format(count / size);
}
