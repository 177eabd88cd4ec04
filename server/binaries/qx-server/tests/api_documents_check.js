// Checks the API description documents that qx-api-documents writes, with an OpenAPI validator of its
// own: every document validates and lints without an error, every route of the route table appears in
// its document under its method and operation id, every documented operation is routed, and every
// operation is described as its row of the operations table gives it (operation id, tag, summary,
// success status and its media types), and the agent store's value types are the components they are.
// Prints "N passed, N failed".
"use strict";
const { execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const SwaggerParser = require("@apidevtools/swagger-parser");
const { writeDocuments, tally, run } = require("./documents_run.js");
const exchanges = require(path.join(__dirname, "..", "..", "..", "..", "tests", "support", "openapi-validator",
                                    "exchange_check.js"));

const [tool, folder, table] = process.argv.slice(2);
// The liveness probe is not described; the agent proxy is, under the methods its document lists.
const PROXY = "/api/v1/ai-agent/proxy/{path}";
const PROXY_METHODS = new Set(["GET", "POST", "PUT", "DELETE", "PATCH"]);
const undescribed = (route) =>
  route.path === "/api/v1/ping" || route.path === "/api/v1/ai-agent/proxy/" ||
  (describedPath(route.path) === PROXY && !PROXY_METHODS.has(route.method));

// The rows of the operations table: mode, document, method, path, id, tag, status, media types, summary.
function operationRows(file) {
  return fs.readFileSync(file, "utf8").split("\n").filter((line) => line && !line.startsWith("#")).slice(1)
    .map((line) => {
      const [mode, document, method, p, id, tag, status, media, summary] = line.split("\t");
      return { mode, document, method, path: `/api/v1${p}`, id, tag, status, media, summary };
    });
}

// The errors that redocly's recommended rules find in a document.
function lintErrors(file) {
  const cli = require.resolve("@redocly/cli/bin/cli.js");
  let out;
  try {
    out = execFileSync(process.execPath, [cli, "lint", "--format", "json", "--max-problems", "1000", "--config",
                                          path.join(__dirname, "redocly.yaml"), file],
                       { stdio: ["ignore", "pipe", "ignore"], env: { ...process.env, REDOCLY_TELEMETRY: "off",
                                                                     REDOCLY_SUPPRESS_UPDATE_NOTICE: "true" } });
  } catch (error) {
    out = error.stdout;
  }
  const text = out.toString();
  const report = JSON.parse(text.slice(text.indexOf("{")));
  return report.problems.filter((p) => p.severity === "error")
    .map((p) => `${p.ruleId}: ${p.message} at ${(p.location || []).map((l) => l.pointer).join(", ")}`);
}

function describedPath(template) {
  return template.replace(/\{\*([^}]+)\}/g, "{$1}");
}

async function main() {
  writeDocuments(tool, folder);
  const { check, finish } = tally();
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
      for (const error of lintErrors(file)) check(false, `${mode} ${name}: redocly lint: ${error}`);
      documents[name] = document;
    }
    // Which document a route belongs in.
    const home = (route) =>
      route.server === "internal" ? "internal" : route.path.startsWith("/api/v1/ai-agent/") ? "agent" : "public";
    const routed = new Set();
    for (const route of routes) {
      const key = `${route.method} ${route.path}`;
      if (undescribed(route)) continue;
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
    // The agent store's value types: a component each, a type and (integers) a format, nothing else;
    // the registry view refers to them field by field.
    const valueTypes = {
      string: ["Kind", "DocId", "Payload", "ThreadId", "MessageId", "SessionId", "SkillId", "EventId", "Category",
               "ParentRunId", "ParentSessionId", "Item", "EmbedModel", "Vector", "ContentHash", "ConnName", "UserId",
               "ConnectionId", "ProjectId", "SchemaHash"],
      boolean: ["System", "Tombstone", "NeedsEmbedding", "Enabled"],
      int64: ["AtTime", "Seq", "Dim"],
      int32: ["RegistryRowId", "EmbeddingRowId"],
    };
    const agentSchemas = (documents.agent.components || {}).schemas || {};
    for (const [kind, names] of Object.entries(valueTypes))
      for (const name of names) {
        const want = kind.startsWith("int") ? { type: "integer", format: kind } : { type: kind };
        check(JSON.stringify(agentSchemas[name]) === JSON.stringify(want),
              `${mode}: agent ${name} is ${JSON.stringify(agentSchemas[name])}, not ${JSON.stringify(want)}`);
      }
    // The registry view stands inline in its envelope, as every carried record does.
    const registryRead = ((agentSchemas.CtxResponse_RegistryRead || {}).properties || {}).data || {};
    check(agentSchemas.RegistryRead === undefined, `${mode}: agent RegistryRead is a component`);
    const registryTypes = Object.values(registryRead.properties || {})
      .map((p) => (p.$ref || ((p.oneOf || []).find((o) => o.$ref) || {}).$ref || "").split("/").pop());
    check(JSON.stringify(registryTypes) === JSON.stringify(["Kind", "System", "DocId", "Payload", "Tombstone", "AtTime",
                                                            "NeedsEmbedding", "AtTime", "Enabled", "RegistryRowId"]),
          `${mode}: agent RegistryRead refers to ${registryTypes}`);
    // A worker's reports on both callbacks, in the forms the stand-in worker sends them and with a
    // partitioned table: each must match the internal document, and a context the server cannot read
    // must not.
    const model = exchanges.describe([documents.internal]);
    const info = { column_count: 2, row_count: 3, schema_hash: "9f2c", data_bytes: 1024 };
    const reports = [
      ["the first report of a run", { action: "start", start: 1767420000000, end: null, status: "Running",
                                      error_message: null, exit_status: 0, context: null }, true],
      ["a run that wrote a table and no data for another",
       { action: "start", start: 1767420000000, end: 1767420004000, status: "Done", error_message: null,
         exit_status: 0, context: { Function: { output: [{ Data: { table: "t1", info } },
                                                         { NoData: { table: "t2" } }] } } }, true],
      ["a run that wrote partitions",
       { status: "Done",
         context: { Function: { output: [{ Partitions: { table: "t1", info: { ...info, data_bytes: null },
                                                         partitions: { "p=1": "part-0.parquet" } } }] } } },
       true],
      ["a failed run", { action: "start", start: 1767420000000, end: 1767420004000, status: "Failed",
                         error_message: "the function failed", exit_status: 1, context: null }, true],
      ["a stopped worker", { action: "stop", start: null, end: 1767420004000, status: "Stopped", error_message: null,
                             exit_status: 0, context: null }, true],
      ["the output without its kind", { status: "Done", context: { output: [] } }, false],
      ["a kind without its output", { status: "Done", context: "Function" }, false],
    ];
    for (const target of ["/api/v1/internal/function-runs/pfr20270103-0000000042/workers/wkr20270103-0000000007",
                          "/api/v1/internal/workers/wkr20270103-0000000007"])
      for (const [what, body, matches] of reports) {
        const request = { method: "POST", target, body: Buffer.from(JSON.stringify(body)),
                          headers: { "content-type": "application/json", authorization: "Bearer t" } };
        const found = exchanges.check(model, request, null);
        check((found.request.length === 0) === matches,
              `${mode}: ${target}: ${what}: ${found.request.join("; ") || "matches"}`);
      }
    const ids = [];
    for (const document of Object.values(documents))
      for (const item of Object.values(document.paths || {}))
        for (const operation of Object.values(item)) if (operation.operationId) ids.push(operation.operationId);
    check(new Set(ids).size === ids.length, `${mode}: operation ids repeat`);
    // Every operation as its row gives it, and a row for every operation.
    const rows = operationRows(table).filter((row) => row.mode === "both" || row.mode === mode);
    const described = new Set();
    for (const row of rows) {
      const what = `${mode}: ${row.method} ${row.path} (${row.id})`;
      const operation = ((documents[row.document].paths || {})[row.path] || {})[row.method];
      check(operation !== undefined, `${what} is not in the ${row.document} document`);
      if (!operation) continue;
      described.add(`${row.document} ${row.method} ${row.path}`);
      check((operation.operationId || "-") === row.id, `${what}: operation id ${operation.operationId}`);
      check(JSON.stringify(operation.tags) === JSON.stringify([row.tag]), `${what}: tags ${JSON.stringify(operation.tags)}`);
      check((operation.summary || "-") === row.summary, `${what}: summary ${JSON.stringify(operation.summary)}`);
      const success = Object.keys(operation.responses || {}).filter((k) => /^2\d\d$/.test(k));
      check(JSON.stringify(success) === JSON.stringify([row.status]), `${what}: success statuses ${success}`);
      const content = Object.keys(((operation.responses || {})[row.status] || {}).content || {});
      const media = row.media === "-" ? ["*/*"] : row.media.split(",");
      check(JSON.stringify(content.sort()) === JSON.stringify(media.sort()), `${what}: media types ${content}`);
    }
    for (const [name, document] of Object.entries(documents))
      for (const [p, item] of Object.entries(document.paths || {}))
        for (const method of Object.keys(item))
          check(described.has(`${name} ${method} ${p}`), `${mode}: ${name} ${method} ${p} has no row in the table`);
  }
  finish();
}

run(main);
