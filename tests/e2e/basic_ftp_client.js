// Drives Node's basic-ftp through one session against the server and prints
// what it saw as one JSON object; the Python test compares it with the tree.
//   node basic_ftp_client.js PORT USER PASSWORD OUT_DIR
// Every step runs in the same session: a failing step must leave the client
// usable for the next one.
"use strict";
const fs = require("fs");
const path = require("path");
const { Writable } = require("stream");
const ftp = require("basic-ftp");

const [port, user, password, outDir] = process.argv.slice(2);
const STEP_TIMEOUT_MS = 20000;

function failure(e) {
  return { code: e.code === undefined ? null : e.code, message: String(e.message) };
}

// Collects the bytes of a download from START_AT into memory.
async function fetchFrom(client, remote, startAt) {
  const pieces = [];
  const sink = new Writable({
    write(chunk, _enc, done) {
      pieces.push(chunk);
      done();
    },
  });
  await client.downloadTo(sink, remote, startAt);
  return Buffer.concat(pieces);
}

async function main() {
  const client = new ftp.Client(STEP_TIMEOUT_MS);
  const seen = { steps: [] };
  // Runs one step; a thrown error is recorded, with whether the session lives.
  async function step(name, body) {
    try {
      seen.steps.push({ name, ok: true, value: await body() });
    } catch (e) {
      seen.steps.push({ name, ok: false, error: failure(e), closed: client.closed });
    }
  }
  await client.access({ host: "127.0.0.1", port: Number(port), user, password });
  await step("list", async () =>
    (await client.list("/pub")).map((f) => ({ name: f.name, type: f.type, size: f.size })));
  await step("missing file", () => client.downloadTo(path.join(outDir, "nosuch"), "/pub/nosuch"));
  await step("folder as file", () => client.downloadTo(path.join(outDir, "nested"), "/pub/nested"));
  await step("missing folder", () => client.list("/pub/nosuch"));
  await step("download", async () => {
    await client.downloadTo(path.join(outDir, "big.bin"), "/pub/big.bin");
    return fs.statSync(path.join(outDir, "big.bin")).size;
  });
  await step("download from offset", async () =>
    (await fetchFrom(client, "/pub/nested/a/b/deep.bin", 100000)).toString("base64"));
  await step("size", () => client.size("/pub/piece+1.bin"));
  await step("list links", async () =>
    (await client.list("/links")).map((f) => ({ name: f.name, type: f.type })));
  await step("through a folder link", async () => {
    await client.cd("/links/dir-link");
    return (await client.list()).map((f) => f.name);
  });
  await step("through a file link", async () =>
    (await fetchFrom(client, "/links/file-link", 0)).toString("base64"));
  client.close();
  process.stdout.write(JSON.stringify(seen) + "\n");
}

main().catch((e) => {
  process.stderr.write(`basic-ftp: ${e.stack || e}\n`);
  process.exit(1);
});
