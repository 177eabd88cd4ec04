// A client generated from the public API document compiles the README's calls: qx-api-documents writes
// the documents, openapi-typescript turns "public.json" of each security mode into TypeScript types,
// and tsc checks api_client_example.ts against them. Prints "N passed, N failed".
"use strict";
const { execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");

const [tool, folder] = process.argv.slice(2);

async function main() {
  const { default: openapiTS, astToString } = require("openapi-typescript");
  fs.rmSync(folder, { recursive: true, force: true });
  execFileSync(tool, [folder], { stdio: "inherit" });
  const tsc = require.resolve("typescript/bin/tsc");
  let passed = 0;
  const failures = [];
  for (const mode of ["rbac", "simple"]) {
    const project = path.join(folder, mode);
    fs.mkdirSync(project);
    const document = JSON.parse(fs.readFileSync(path.join(folder, `${mode}-public.json`)));
    fs.writeFileSync(path.join(project, "public.ts"), astToString(await openapiTS(document)));
    fs.copyFileSync(path.join(__dirname, "api_client_example.ts"), path.join(project, "example.ts"));
    try {
      execFileSync(process.execPath, [tsc, "--noEmit", "--strict", "--target", "es2022", "--lib", "es2022,dom",
                                      "--module", "esnext", "--moduleResolution", "bundler", "--skipLibCheck",
                                      path.join(project, "example.ts")], { stdio: "pipe" });
      passed += 1;
    } catch (error) {
      failures.push(`${mode}: the example does not compile against the generated client:\n${error.stdout}`);
    }
  }
  for (const failure of failures) console.log(`FAILED: ${failure}`);
  console.log(`${passed} passed, ${failures.length} failed`);
  process.exit(failures.length === 0 ? 0 : 1);
}

main().catch((error) => {
  console.log(`FAILED: ${error.stack}`);
  console.log("0 passed, 1 failed");
  process.exit(1);
});
