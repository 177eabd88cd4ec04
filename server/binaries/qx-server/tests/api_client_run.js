// The README's example as a client generated from a public API document, run against a server:
//   node api_client_run.js PUBLIC_JSON FOLDER ORIGIN PASSWORD BUNDLE
// compiles api_client_example.ts with its types into FOLDER, calls its example(ORIGIN, PASSWORD, the
// bytes of BUNDLE) and prints what it returns as one JSON text. A compile error or a failed call exits 1.
"use strict";
const fs = require("fs");
const path = require("path");
const { pathToFileURL } = require("url");
const { compileExample } = require("./api_client_check.js");

async function main() {
  const [document, folder, base, password, bundle] = process.argv.slice(2);
  const out = path.join(folder, "js");
  const compiled = await compileExample(document, folder, out);
  if (compiled !== "") throw new Error(`the example does not compile against the generated client:\n${compiled}`);
  // The compiler keeps the example's ES module form.
  fs.writeFileSync(path.join(out, "package.json"), JSON.stringify({ type: "module" }));
  const { example } = await import(pathToFileURL(path.join(out, "example.js")).href);
  console.log(JSON.stringify(await example(base, password, new Uint8Array(fs.readFileSync(bundle)))));
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
