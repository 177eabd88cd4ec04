// What the checks of the API documents share: the documents written afresh by qx-api-documents, a
// tally of checks that prints "N passed, N failed" and exits with its verdict, and a run that turns a
// thrown error into one failure.
"use strict";
const { execFileSync } = require("child_process");
const fs = require("fs");

function writeDocuments(tool, folder) {
  fs.rmSync(folder, { recursive: true, force: true });
  execFileSync(tool, [folder], { stdio: "inherit" });
}

function tally() {
  let passed = 0;
  const failures = [];
  return {
    check(ok, what) {
      if (ok) passed += 1;
      else failures.push(what);
    },
    finish() {
      for (const failure of failures) console.log(`FAILED: ${failure}`);
      console.log(`${passed} passed, ${failures.length} failed`);
      process.exit(failures.length === 0 ? 0 : 1);
    },
  };
}

function run(main) {
  main().catch((error) => {
    console.log(`FAILED: ${error.stack}`);
    console.log("0 passed, 1 failed");
    process.exit(1);
  });
}

module.exports = { writeDocuments, tally, run };
