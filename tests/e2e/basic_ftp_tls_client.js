// Drives Node's basic-ftp over explicit FTPS (AUTH TLS, protected data
// connections) and prints what it saw as one JSON object.
//   node basic_ftp_tls_client.js PORT USER PASSWORD OUT_DIR SECURE
// SECURE "1" asks for TLS; "0" logs in in the clear, which a server that
// requires TLS refuses.
"use strict";
const fs = require("fs");
const path = require("path");
const ftp = require("basic-ftp");

const [port, user, password, outDir, secure] = process.argv.slice(2);

async function main() {
  const client = new ftp.Client(20000);
  const seen = {};
  try {
    await client.access({
      host: "127.0.0.1", port: Number(port), user, password, secure: secure === "1",
      // The server's certificate is its own, made for this run.
      secureOptions: { rejectUnauthorized: false },
    });
    seen.list = (await client.list("/pub")).map((f) => ({ name: f.name, size: f.size }));
    await client.downloadTo(path.join(outDir, "big.bin"), "/pub/big.bin");
    seen.size = fs.statSync(path.join(outDir, "big.bin")).size;
  } catch (e) {
    seen.error = { code: e.code === undefined ? null : e.code, message: String(e.message) };
  }
  client.close();
  process.stdout.write(JSON.stringify(seen) + "\n");
}

main().catch((e) => {
  process.stderr.write(`basic-ftp: ${e.stack || e}\n`);
  process.exit(1);
});
