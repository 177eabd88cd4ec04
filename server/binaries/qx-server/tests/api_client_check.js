// A client generated from the public API document compiles the README's calls: qx-api-documents writes
// the documents, openapi-typescript turns "public.json" of each security mode into TypeScript types,
// and tsc checks api_client_example.ts against them. Prints "N passed, N failed".
"use strict";
const { execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const { writeDocuments, tally, run } = require("./documents_run.js");

const [tool, folder] = process.argv.slice(2);

async function main() {
  const { default: openapiTS, astToString } = require("openapi-typescript");
  writeDocuments(tool, folder);
  const tsc = require.resolve("typescript/bin/tsc");
  const { check, finish } = tally();
  for (const mode of ["rbac", "simple"]) {
    const project = path.join(folder, mode);
    fs.mkdirSync(project);
    const document = JSON.parse(fs.readFileSync(path.join(folder, `${mode}-public.json`)));
    fs.writeFileSync(path.join(project, "public.ts"), astToString(await openapiTS(document)));
    fs.copyFileSync(path.join(__dirname, "api_client_example.ts"), path.join(project, "example.ts"));
    let compiled = "";
    try {
      execFileSync(process.execPath, [tsc, "--noEmit", "--strict", "--target", "es2022", "--lib", "es2022,dom",
                                      "--module", "esnext", "--moduleResolution", "bundler", "--skipLibCheck",
                                      path.join(project, "example.ts")], { stdio: "pipe" });
    } catch (error) {
      compiled = String(error.stdout);
    }
    check(compiled === "", `${mode}: the example does not compile against the generated client:\n${compiled}`);
  }
  finish();
}

run(main);
