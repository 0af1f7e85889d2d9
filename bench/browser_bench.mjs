// The browser's own path of bench/browser_bench.sh: Debian's Chromium, headless, with the
// extension, sends the 64 MB text from the example page; the host alone gets the same pieces
// from a file, framed as the relay sends them. Prints one line per measure and pair of runs: its name, then the microseconds
// of the measure and of the host alone in the same pair. Runs inside scripts/sandbox, pinned
// by its caller.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";

import { answerPrompt, CHROMIUM_ID, HOST_NAME, launchChromium } from "../scripts/lib/browsers.mjs";

const { values: options } = parseArgs({
  options: {
    build: { type: "string" },
    work: { type: "string" },
    extension: { type: "string" },
    runs: { type: "string" },
    url: { type: "string" },
  },
});
const work = options.work;
const runs = Number(options.runs);
const GEOCACHES = "/volumes/QUENDRAL/Geocaches";

const text = fs.readFileSync(path.join(work, "text64.gpx"), "latin1");
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
// The text is "<gpx>\n", one line of 128 bytes over and over, then "</gpx>\n".
const shape = { line: text.slice(6, 6 + 128), count: (text.length - 13) / 128 };
assert.equal("<gpx>\n" + shape.line.repeat(shape.count) + "</gpx>\n", text);
const repaired = sha256(text.replaceAll("&amp;lt", "&lt").replaceAll("&amp;gt", "&gt"));

function fresh() {
  fs.rmSync(GEOCACHES, { recursive: true, force: true });
}

// The page's answer was 0 and the unit holds the repaired text, byte for byte.
function checkUnit(what, answer) {
  assert.equal(answer, 0, what + ": the answer");
  const files = fs.readdirSync(GEOCACHES);
  assert.equal(files.length, 1, what + ": one GPX file");
  assert.equal(sha256(fs.readFileSync(path.join(GEOCACHES, files[0]))), repaired, what);
}

function useHost(program) {
  fs.writeFileSync(path.join(work, "which"), program);
}

// The page's text framed as the relay sends it to the host, in pieces of piece characters,
// into relay.frames for the host alone.
function frameAsTheRelay(piece) {
  const text = fs.readFileSync(path.join(work, "text64.gpx"), "utf8");
  const frames = [];
  for (let at = 0; at < text.length; at += piece) {
    const message = { id: 1, method: "DownloadGeocache", text: text.slice(at, at + piece) };
    if (at + piece < text.length) message.more = true;
    const body = Buffer.from(JSON.stringify(message));
    const head = Buffer.alloc(4);
    head.writeUInt32LE(body.length);
    frames.push(head, body);
  }
  fs.writeFileSync(path.join(work, "relay.frames"), Buffer.concat(frames));
}

// The host alone, fed the relay's framed pieces from a file by bench/host_feeder: its stdin
// stays open until it has answered, as a browser's.
function hostAlone() {
  fresh();
  const began = process.hrtime.bigint();
  const run = spawnSync(
    path.join(options.build, "host_feeder"),
    [path.join(options.build, "npquendral-host"), path.join(work, "relay.frames")],
    { stdio: ["ignore", "pipe", "ignore"] },
  );
  const micros = Number((process.hrtime.bigint() - began) / 1000n);
  assert.equal(run.status, 0);
  assert.equal(run.stdout.subarray(4).toString(), '{"id":1,"result":0}');
  return micros;
}

// The example page, connected (its first call answered), with the text fetched into it.
async function examplePage(browser) {
  const page = await browser.newPage();
  await page.goto(options.url);
  await page.waitForFunction(() => window.quendral.state.version !== null, { polling: 20 });
  await page.evaluate(async () => {
    window.benchText = await (await fetch("text64.gpx")).text();
  });
  return page;
}

// The page's own call, as a visitor's press of its button makes it: send() of the text it
// holds, timed by the page from the call to its answer.
async function timedSend(page) {
  return page.evaluate(async () => {
    const began = performance.now();
    const answer = await window.quendral.send(window.benchText);
    return { answer, micros: Math.round((performance.now() - began) * 1000) };
  });
}

// The page's string posted to its own window, as the page library posts its calls: until a
// listener of the page has it.
async function timedPost(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const began = performance.now();
        const heard = (event) => {
          if (!event.data || event.data.channel !== "bench") return;
          window.removeEventListener("message", heard);
          if (event.data.text.length !== window.benchText.length) return reject(new Error("cut"));
          resolve(Math.round((performance.now() - began) * 1000));
        };
        window.addEventListener("message", heard);
        window.postMessage({ channel: "bench", text: window.benchText }, window.location.origin);
      }),
  );
}

// The extension's background, sending the text to the host in pieces of the given size as the
// relay's messages reach it, timed from the first piece to the answer.
async function fromBackground(worker, piece) {
  return worker.evaluate(
    async (hostName, shape, piece) => {
      if (!globalThis.benchText) {
        // The page's text, made again here: "<gpx>\n", the same line over and over, "</gpx>\n".
        globalThis.benchText = "<gpx>\n" + shape.line.repeat(shape.count) + "</gpx>\n";
      }
      const text = globalThis.benchText;
      const pieces = [];
      for (let at = 0; at < text.length; at += piece) pieces.push(text.slice(at, at + piece));
      const host = chrome.runtime.connectNative(hostName);
      const answers = new Map();
      const waiters = new Map();
      host.onMessage.addListener((answer) => {
        if ("progress" in answer) return;
        const waiter = waiters.get(answer.id);
        if (waiter) waiter(answer);
        else answers.set(answer.id, answer);
      });
      const answerTo = (id) =>
        answers.has(id) ? Promise.resolve(answers.get(id)) : new Promise((r) => waiters.set(id, r));
      host.postMessage({ id: 1, method: "GetVersion", args: [] });
      await answerTo(1);
      const began = performance.now();
      pieces.forEach((part, i) => {
        const message = { id: 2, method: "DownloadGeocache", text: part };
        if (i < pieces.length - 1) message.more = true;
        host.postMessage(message);
      });
      const answer = await answerTo(2);
      const micros = Math.round((performance.now() - began) * 1000);
      host.disconnect();
      return { answer: answer.result, micros };
    },
    HOST_NAME,
    shape,
    piece,
  );
}

// The relay's piece, in characters: the largest message the host that only reads was sent by
// the page's call, as characters of the text escaped as JSON (its newlines take two bytes),
// without the few bytes of JSON around it (pieces are whole Ki).
const sizes = path.join(work, "sizes");
const escapedPerCharacter = (JSON.stringify(text).length - 2) / text.length;
async function relayPiece() {
  for (let tries = 0; tries < 100; ++tries) {
    if (fs.existsSync(sizes)) {
      const largest = Number(fs.readFileSync(sizes, "utf8").split("\n")[0]) / escapedPerCharacter;
      return largest >= 1024 ? Math.floor(largest / 1024) * 1024 : Math.floor(largest);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("the host that only reads told no size");
}

const real = path.join(options.build, "npquendral-host");
const reading = path.join(options.build, "npq-reading-host");
process.env.NPQ_READING_HOST_SIZES = sizes;
const browser = await launchChromium(path.join(work, "home/.config/chromium"), ["--disable-quic"]);
try {
  assert.equal(await browser.installExtension(options.extension), CHROMIUM_ID);
  // The site is allowed once, as a visitor would.
  useHost(real);
  const first = await browser.newPage();
  await first.goto(options.url);
  await first.waitForFunction(() => window.quendral.state.version !== null, { polling: 20 });
  // The question comes with the first call for the unit, as a visitor's press makes it.
  await first.click("#check");
  await answerPrompt(browser, "allow");
  await first.waitForFunction(() => window.quendral.state.last !== null, { polling: 20 });
  await first.close();
  const target = await browser.waitForTarget(
    (t) => t.type() === "service_worker" && t.url().startsWith(`chrome-extension://${CHROMIUM_ID}/`),
  );
  const worker = await target.worker();
  const pieces = { piece64k: 1 << 16, piece256k: 1 << 18, piece1m: 1 << 20, piece4m: 1 << 22 };
  let piece = 0;

  for (let run = 0; run < runs; ++run) {
    const measures = {};
    useHost(real);
    let page = await examplePage(browser);
    fresh();
    const sent = await timedSend(page);
    checkUnit("the page's call", sent.answer);
    measures.page = sent.micros;
    await page.close();

    useHost(reading);
    page = await examplePage(browser);
    const read = await timedSend(page);
    assert.equal(read.answer, 0);
    measures.reading = read.micros;
    measures.post = await timedPost(page);
    await page.close();
    if (!piece) {
      piece = await relayPiece();
      fs.writeFileSync(path.join(work, "relay-piece"), String(piece));
      frameAsTheRelay(piece);
    }
    const alone = hostAlone();
    const channel = await fromBackground(worker, piece);
    assert.equal(channel.answer, 0);
    measures.channel = channel.micros;

    useHost(real);
    for (const [name, size] of Object.entries(pieces)) {
      fresh();
      const fed = await fromBackground(worker, size);
      checkUnit(name, fed.answer);
      measures[name] = fed.micros;
    }
    for (const [name, micros] of Object.entries(measures)) console.log(name, micros, alone);
  }
} finally {
  await browser.close();
}
