// A native host of another release than the extension's, for the extension's release check:
// it answers DescribeUnit as a host of release RELEASE would ("none": as a host from before
// there was a release, which tells none) and writes the method of every message it gets, one
// a line, to LOG, so that a test sees that no page's call reached it. Of the extension's own
// release, it stands for a unit the tests cannot make in a browser's sandbox, as TRANSFERS
// tells: "text-full", a unit without room for the text (the real host's answer to that is
// tested on a full unit); "pictures-full", one that filled during the pictures.
//   node other_release_host.mjs RELEASE LOG [TRANSFERS [what the browser passes]]
import fs from "node:fs";

const [release, log, transfers] = process.argv.slice(2);
let input = Buffer.alloc(0);

function send(message) {
  const body = Buffer.from(JSON.stringify(message));
  const length = Buffer.alloc(4);
  length.writeUInt32LE(body.length);
  process.stdout.write(Buffer.concat([length, body]));
}

process.stdin.on("data", (chunk) => {
  input = Buffer.concat([input, chunk]);
  while (input.length >= 4 && input.length >= 4 + input.readUInt32LE(0)) {
    const message = JSON.parse(input.subarray(4, 4 + input.readUInt32LE(0)).toString());
    input = input.subarray(4 + input.readUInt32LE(0));
    fs.appendFileSync(log, String(message.method ?? (message.cancel ? "cancel" : "?")) + "\n");
    if (message.method === "DescribeUnit")
      send({ id: message.id, result: { ...(release === "none" ? {} : { release }), attached: false } });
    else if (message.method === "DownloadGeocache" && message.more) continue;
    else if (message.method === "DownloadGeocache" && transfers === "text-full")
      send({ id: message.id, result: 1, reason: "unit-full" });
    else if (message.method === "DownloadGeocache" && transfers === "pictures-full") {
      const progress = { images_done: 3, images_total: 3, images_stored: 1, images_kept: 0, images_full: 2 };
      send({ id: message.id, progress: { ...progress, bytes: 3000, bytes_saved: 0 } });
      send({ id: message.id, result: 0 });
    } else send({ id: message.id, result: 258 });
  }
});
process.stdin.on("end", () => process.exit(0));
