// What the stores check in the uploads that scripts/package made, before a person reviews
// them: the add-on site's own linter on the .xpi, which must find nothing at all (no error,
// warning or notice); and on both uploads the rules the Chrome Web Store and Edge Add-ons are
// known to apply, for which they publish no linter: the manifest's form, every permission
// used, no remote code, no code built from strings, no minified code, icons of the sizes they
// claim, and the name and summary within the stores' lengths. And the listing kit: in each
// language the extension speaks, the listing's name and summary are the extension's own, every
// permission and the content script have their justification, and the screenshots and the tile
// are of the sizes the stores take.
//   node store_checks.mjs --zip FILE --xpi FILE --version X.Y.Z --linter FILE --kit DIR
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { inflateRawSync } from "node:zlib";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { parseArgs } from "node:util";

const { values: options } = parseArgs({
  options: {
    zip: { type: "string" },
    xpi: { type: "string" },
    version: { type: "string" },
    linter: { type: "string" },
    kit: { type: "string" },
  },
});

// The files of a zip archive by name, read with the archive's central directory (the stores
// read it so too). Only the two methods a zip of ours uses: stored and deflated.
function readZip(file) {
  const bytes = fs.readFileSync(file);
  let end = bytes.length - 22;
  while (end >= 0 && bytes.readUInt32LE(end) !== 0x06054b50) --end;
  assert.ok(end >= 0, `${file}: no zip`);
  const count = bytes.readUInt16LE(end + 10);
  let at = bytes.readUInt32LE(end + 16);
  const files = new Map();
  for (let i = 0; i < count; ++i) {
    assert.equal(bytes.readUInt32LE(at), 0x02014b50, `${file}: a broken directory`);
    const method = bytes.readUInt16LE(at + 10);
    const packed = bytes.readUInt32LE(at + 20);
    const size = bytes.readUInt32LE(at + 24);
    const nameLength = bytes.readUInt16LE(at + 28);
    const extraLength = bytes.readUInt16LE(at + 30);
    const commentLength = bytes.readUInt16LE(at + 32);
    const local = bytes.readUInt32LE(at + 42);
    const name = bytes.toString("utf8", at + 46, at + 46 + nameLength);
    at += 46 + nameLength + extraLength + commentLength;
    if (name.endsWith("/")) continue;
    const start = local + 30 + bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
    const stored = bytes.subarray(start, start + packed);
    assert.ok(method === 0 || method === 8, `${file}: ${name} packed with method ${method}`);
    const data = method === 0 ? stored : inflateRawSync(stored);
    assert.equal(data.length, size, `${file}: ${name} is cut short`);
    files.set(name, data);
  }
  return files;
}

const uploads = {
  zip: { files: readZip(options.zip), store: "the Chrome Web Store and Edge Add-ons" },
  xpi: { files: readZip(options.xpi), store: "the add-on site" },
};
for (const upload of Object.values(uploads))
  upload.manifest = JSON.parse(upload.files.get("manifest.json").toString("utf8"));

// The code of an upload: its scripts and its pages.
const code = (files) => [...files].filter(([name]) => /\.(m?js|html)$/.test(name));

// Where the extension's code uses a permission; a permission without a use here is refused
// by the Chrome Web Store's review as asked for and not needed.
const PERMISSION_USES = {
  nativeMessaging: /\bruntime\.(connectNative|sendNativeMessage)\s*\(/,
  notifications: /\bnotifications\.create\s*\(/,
  storage: /\bstorage\.(local|session|sync)\.(get|set|remove|clear)\s*\(/,
};

// Code that a store counts as remote, or as code built from strings at run time.
const FORBIDDEN = [
  { what: "a script from the network", pattern: /<script[^>]+src\s*=\s*["']?(https?:)?\/\//i },
  { what: "a module from the network", pattern: /\bimport\s*(\(|[^;]*?\bfrom)\s*["'](https?:)?\/\//i },
  { what: "importScripts", pattern: /\bimportScripts\s*\(/ },
  { what: "eval", pattern: /\beval\s*\(/ },
  { what: "new Function", pattern: /\bnew\s+Function\s*\(/ },
  { what: "a timer given a string", pattern: /\bset(Timeout|Interval)\s*\(\s*["'`]/ },
  { what: "a script element made by the code", pattern: /createElement\s*\(\s*["']script["']/i },
];

// Minified code: a reviewer must be able to read every line. No line of ours is longer than
// the longest text a message holds.
const LONGEST_LINE = 200;

// A PNG's width and height, from its header.
function pngSize(bytes) {
  assert.equal(bytes.toString("latin1", 1, 4), "PNG");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// A manifest's text: the message it names in each locale, or the text itself.
function localized(files, value) {
  const name = /^__MSG_(\w+)__$/.exec(value)?.[1];
  if (!name) return { text: value };
  const texts = {};
  for (const [file, bytes] of files) {
    const locale = /^_locales\/([^/]+)\/messages\.json$/.exec(file)?.[1];
    if (!locale) continue;
    const messages = JSON.parse(bytes.toString("utf8"));
    const key = Object.keys(messages).find((key) => key.toLowerCase() === name.toLowerCase());
    assert.ok(key, `${file} has no ${name}`);
    texts[locale] = messages[key].message;
  }
  return texts;
}

describe("both uploads", () => {
  for (const [kind, { files, manifest, store }] of Object.entries(uploads)) {
    test(`${kind}: the release version, Manifest V3, no key`, () => {
      assert.equal(manifest.version, options.version);
      assert.equal(manifest.manifest_version, 3);
      // The Chrome Web Store refuses a key; the stores give an extension its ID.
      assert.equal(manifest.key, undefined);
    });

    test(`${kind}: every file the manifest names is in it`, () => {
      const named = [
        manifest.background.service_worker,
        ...(manifest.background.scripts ?? []),
        ...manifest.content_scripts.flatMap((script) => [...(script.js ?? []), ...(script.css ?? [])]),
        manifest.action.default_popup,
        manifest.options_ui.page,
        ...Object.values(manifest.icons),
        ...Object.values(manifest.action.default_icon),
      ].filter(Boolean);
      for (const name of named) assert.ok(files.has(name), `${store}: ${name} is missing`);
    });

    test(`${kind}: every permission is used`, () => {
      const text = code(files).map(([, bytes]) => bytes.toString("utf8")).join("\n");
      for (const permission of [...(manifest.permissions ?? []), ...(manifest.optional_permissions ?? [])]) {
        const use = PERMISSION_USES[permission];
        assert.ok(use, `${permission}: a permission whose use these checks do not know`);
        assert.match(text, use, `${permission} is asked for and never used`);
      }
      // Sites are reached through the content script alone, never by the background.
      assert.equal(manifest.host_permissions, undefined);
    });

    test(`${kind}: no remote code, no code from strings, no minified code`, () => {
      const policy = JSON.stringify(manifest.content_security_policy ?? {});
      assert.doesNotMatch(policy, /unsafe-eval|https?:|\*/, "the manifest loosens the pages' policy");
      for (const [name, bytes] of code(files)) {
        const text = bytes.toString("utf8");
        for (const { what, pattern } of FORBIDDEN) assert.doesNotMatch(text, pattern, `${name}: ${what}`);
        text.split("\n").forEach((line, i) =>
          assert.ok(line.length <= LONGEST_LINE, `${name}:${i + 1}: a line of ${line.length} characters`),
        );
      }
    });

    test(`${kind}: icons of the sizes they claim, a 128 px one among them`, () => {
      for (const icons of [manifest.icons, manifest.action.default_icon])
        for (const [size, name] of Object.entries(icons))
          assert.deepEqual(pngSize(files.get(name)), [Number(size), Number(size)], name);
      assert.ok(manifest.icons["128"], "the stores show the 128 px icon");
    });

    // The name within Edge Add-ons' 45 characters (the add-on site takes 50, the Chrome Web
    // Store 75), the summary within the Chrome Web Store's 132.
    test(`${kind}: the name within 45 characters and the summary within 132, in every language`, () => {
      for (const [field, most] of [["name", 45], ["description", 132]]) {
        const texts = localized(files, manifest[field]);
        for (const [locale, text] of Object.entries(texts))
          assert.ok(text.length <= most, `${field} in ${locale}: ${text.length} characters`);
      }
    });
  }
});

describe("the Chrome Web Store's and Edge's zip", () => {
  const { manifest } = uploads.zip;
  test("a service worker alone, no Firefox settings", () => {
    // Edge refuses background.scripts beside a service worker in Manifest V3.
    assert.deepEqual(Object.keys(manifest.background).sort(), ["service_worker", "type"]);
    assert.equal(manifest.browser_specific_settings, undefined);
  });
});

describe("the add-on site's .xpi", () => {
  const { manifest } = uploads.xpi;
  test("background scripts alone; Firefox's ID, versions and no data collected", () => {
    assert.deepEqual(Object.keys(manifest.background).sort(), ["scripts", "type"]);
    assert.deepEqual(manifest.browser_specific_settings, {
      gecko: {
        id: "npquendral@quendral.org",
        strict_min_version: "140.0",
        data_collection_permissions: { required: ["none"] },
      },
      gecko_android: { strict_min_version: "142.0" },
    });
  });

  test("addons-linter: no error, no warning, no notice", () => {
    const run = spawnSync(process.execPath, [options.linter, "--output", "json", options.xpi], {
      encoding: "utf8",
    });
    const report = JSON.parse(run.stdout);
    const found = ["errors", "warnings", "notices"].flatMap((kind) =>
      report[kind].map((message) => `${kind}: ${message.code} ${message.message} (${message.file ?? ""})`),
    );
    assert.deepEqual(found, []);
    assert.deepEqual(report.summary, { errors: 0, warnings: 0, notices: 0 });
    console.log(`addons-linter: ${JSON.stringify(report.summary)}`);
  });
});

// The sections of a listing file: "## Title" and the text below it, up to the next one.
function sections(file) {
  const found = {};
  let title = null;
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const heading = /^## (.+)$/.exec(line);
    if (heading) found[(title = heading[1])] = [];
    else if (title) found[title].push(line);
  }
  return Object.fromEntries(Object.entries(found).map(([key, lines]) => [key, lines.join("\n").trim()]));
}

describe("the listing kit", () => {
  const { files, manifest } = uploads.zip;
  const names = localized(files, manifest.name);
  const summaries = localized(files, manifest.description);
  for (const language of Object.keys(summaries)) {
    test(`${language}: the extension's name and summary, every justification, the policy`, () => {
      const listing = sections(path.join(options.kit, `listing.${language}.md`));
      assert.equal(listing.Name, names[language]);
      assert.equal(listing.Summary, summaries[language]);
      for (const field of ["Description", "Single purpose", "Content script on every site", "Remote code", "Data collected"])
        assert.ok(listing[field], `listing.${language}.md has no ${field}`);
      for (const permission of manifest.permissions)
        assert.ok(listing[`Permission: ${permission}`], `listing.${language}.md does not justify ${permission}`);
      const policy = fs.readFileSync(path.join(options.kit, `privacy-policy.${language}.md`), "utf8");
      assert.ok(policy.length > 0);
    });

    test(`${language}: screenshots of 1280x800`, () => {
      const folder = path.join(options.kit, "screenshots", language);
      const shots = fs.readdirSync(folder).filter((name) => name.endsWith(".png"));
      assert.ok(shots.length > 0, folder);
      for (const shot of shots) assert.deepEqual(pngSize(fs.readFileSync(path.join(folder, shot))), [1280, 800], shot);
    });
  }

  test("the promotional tile, 440x280, and the store logo, 300x300", () => {
    assert.deepEqual(pngSize(fs.readFileSync(path.join(options.kit, "screenshots/tile-440x280.png"))), [440, 280]);
    assert.deepEqual(pngSize(fs.readFileSync(path.join(options.kit, "screenshots/logo-300x300.png"))), [300, 300]);
  });
});
