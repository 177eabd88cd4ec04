// Checks the API description documents that qx-api-documents writes, with an OpenAPI validator of its
// own: every document validates, every route of the route table appears in its document under its
// method and operation id, and every documented operation is routed. Prints "N passed, N failed".
"use strict";
const { execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const SwaggerParser = require("@apidevtools/swagger-parser");

const [tool, folder] = process.argv.slice(2);
// The liveness probe is the one route that is not described.
const UNDESCRIBED = new Set(["GET /api/v1/ping"]);

function describedPath(template) {
  return template.replace(/\{\*([^}]+)\}/g, "{$1}");
}

async function main() {
  fs.rmSync(folder, { recursive: true, force: true });
  execFileSync(tool, [folder], { stdio: "inherit" });
  let passed = 0;
  const failures = [];
  const check = (ok, what) => {
    if (ok) passed += 1;
    else failures.push(what);
  };
  for (const mode of ["rbac", "simple"]) {
    const routes = JSON.parse(fs.readFileSync(path.join(folder, `${mode}-routes.json`)));
    const documents = {};
    for (const name of ["public", "internal", "agent"]) {
      const file = path.join(folder, `${mode}-${name}.json`);
      const document = JSON.parse(fs.readFileSync(file));
      try {
        await SwaggerParser.validate(structuredClone(document));
        check(true);
      } catch (error) {
        check(false, `${mode} ${name}: ${error.message}`);
      }
      check(document.openapi === "3.1.0", `${mode} ${name}: openapi ${document.openapi}`);
      documents[name] = document;
    }
    // Which document a route belongs in.
    const home = (route) =>
      route.server === "internal" ? "internal" : route.path.startsWith("/api/v1/ai-agent/") ? "agent" : "public";
    const routed = new Set();
    for (const route of routes) {
      const key = `${route.method} ${route.path}`;
      if (UNDESCRIBED.has(key)) continue;
      const item = documents[home(route)].paths[describedPath(route.path)];
      const operation = item && item[route.method.toLowerCase()];
      check(operation !== undefined, `${mode}: route ${key} is not in the ${home(route)} document`);
      if (operation && route.id) check(operation.operationId === route.id,
                                       `${mode}: ${key} is ${route.id}, documented as ${operation.operationId}`);
      routed.add(`${home(route)} ${route.method.toLowerCase()} ${describedPath(route.path)}`);
    }
    for (const [name, document] of Object.entries(documents)) {
      for (const [p, item] of Object.entries(document.paths || {})) {
        for (const method of Object.keys(item)) {
          check(routed.has(`${name} ${method} ${p}`), `${mode}: ${name} documents ${method} ${p}, which is not routed`);
        }
      }
    }
    // Each security mode routes and documents only its own access-management operations.
    const publicPaths = Object.keys(documents.public.paths);
    check(publicPaths.some((p) => p.startsWith("/api/v1/roles")) === (mode === "rbac"), `${mode}: role paths`);
    check(publicPaths.some((p) => p.startsWith("/api/v1/permission-grants")) === (mode === "simple"),
          `${mode}: permission-grant paths`);
    const ids = [];
    for (const document of Object.values(documents))
      for (const item of Object.values(document.paths || {}))
        for (const operation of Object.values(item)) ids.push(operation.operationId);
    check(new Set(ids).size === ids.length, `${mode}: operation ids repeat`);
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
