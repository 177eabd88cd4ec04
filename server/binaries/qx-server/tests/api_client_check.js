// A client generated from the public API document compiles the README's calls: qx-api-documents writes
// the documents, openapi-typescript turns "public.json" of each security mode into TypeScript types,
// and tsc checks api_client_example.ts against them. Prints "N passed, N failed".
// Required as a module, it gives the compile step to the run of the example against a real server.
"use strict";
const { execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const { writeDocuments, tally, run } = require("./documents_run.js");

// Types from the public document at `documentPath` and the example beside them in `folder`, compiled by
// tsc: into `outDir` as JavaScript when one is given, else only checked. The compiler's complaints, or "".
async function compileExample(documentPath, folder, outDir) {
  const { default: openapiTS, astToString } = require("openapi-typescript");
  fs.mkdirSync(folder, { recursive: true });
  const document = JSON.parse(fs.readFileSync(documentPath));
  fs.writeFileSync(path.join(folder, "public.ts"), astToString(await openapiTS(document)));
  fs.copyFileSync(path.join(__dirname, "api_client_example.ts"), path.join(folder, "example.ts"));
  const output = outDir ? ["--outDir", outDir] : ["--noEmit"];
  try {
    execFileSync(process.execPath, [require.resolve("typescript/bin/tsc"), ...output, "--strict", "--target", "es2022",
                                    "--lib", "es2022,dom", "--module", "esnext", "--moduleResolution", "bundler",
                                    "--skipLibCheck", path.join(folder, "example.ts")], { stdio: "pipe" });
  } catch (error) {
    return String(error.stdout) || String(error);
  }
  return "";
}

async function main() {
  const [tool, folder] = process.argv.slice(2);
  writeDocuments(tool, folder);
  const { check, finish } = tally();
  for (const mode of ["rbac", "simple"]) {
    const compiled = await compileExample(path.join(folder, `${mode}-public.json`), path.join(folder, mode));
    check(compiled === "", `${mode}: the example does not compile against the generated client:\n${compiled}`);
  }
  finish();
}

if (require.main === module) run(main);

module.exports = { compileExample };
