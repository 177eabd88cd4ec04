// Checks one HTTP exchange (a request and, when given, its answer) against OpenAPI 3.1 documents, with
// Ajv's JSON Schema 2020-12 validator for every schema. Shared by the validating proxy and the tests.
//
//   const model = describe([document, ...]);
//   const { operation, request, answer } = check(model, request, answer);
//
// `request` is { method, target (path and query as sent), headers (lower-case names), body (Buffer) },
// `answer` { status, headers, body } or null. The result names the operation ("get /api/v1/x" and its
// id) and lists the request's and the answer's mismatches as texts; empty lists mean both match.
"use strict";
const Ajv2020 = require("ajv/dist/2020").default;
const { URLSearchParams } = require("url");

const INT32 = { type: "number", validate: (n) => Number.isInteger(n) && n >= -2147483648 && n <= 2147483647 };
const INT64 = { type: "number", validate: (n) => Number.isInteger(n) };

function ajvOf(coerce) {
  const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: true, coerceTypes: coerce ? "array" : false });
  ajv.addFormat("int32", INT32);
  ajv.addFormat("int64", INT64);
  ajv.addFormat("double", { type: "number", validate: () => true });
  ajv.addFormat("binary", () => true);
  return ajv;
}

function escapePointer(text) {
  return text.replace(/~/g, "~0").replace(/\//g, "~1");
}

// The documents' operations with their path patterns, literal paths first.
function describe(documents) {
  const ajv = ajvOf(false);
  const coercing = ajvOf(true);
  const operations = [];
  documents.forEach((document, index) => {
    const id = `doc${index}`;
    ajv.addSchema(document, id);
    coercing.addSchema(document, id);
    for (const [path, item] of Object.entries(document.paths || {})) {
      const names = [];
      const segments = path.split("/");
      const pattern = segments
        .map((segment, at) => {
          const m = /^\{([^}]+)\}$/.exec(segment);
          if (!m) return segment.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
          names.push(m[1]);
          // A last parameter named "path" takes the rest of the path, its slashes included.
          return at === segments.length - 1 && m[1] === "path" ? "(.+)" : "([^/]+)";
        })
        .join("/");
      const literal = segments.filter((s) => !s.startsWith("{")).length;
      for (const [method, operation] of Object.entries(item)) {
        if (!["get", "put", "post", "delete", "options", "head", "patch", "trace"].includes(method)) continue;
        operations.push({ id, document, path, method, operation, names, literal,
                          regex: new RegExp(`^${pattern}$`),
                          pointer: `${id}#/paths/${escapePointer(path)}/${method}` });
      }
    }
  });
  operations.sort((a, b) => b.literal - a.literal);
  return { ajv, coercing, operations, cache: new Map() };
}

function validator(model, ajv, pointer) {
  const key = `${ajv === model.ajv ? "plain" : "coercing"} ${pointer}`;
  if (!model.cache.has(key)) model.cache.set(key, ajv.getSchema(pointer));
  return model.cache.get(key);
}

function errorsText(validate) {
  return (validate.errors || [])
    .slice(0, 6)
    .map((e) => `${e.instancePath || "(value)"} ${e.message}${e.params && e.params.allowedValues ? ` ${JSON.stringify(e.params.allowedValues)}` : ""}${e.params && e.params.additionalProperty ? ` (${e.params.additionalProperty})` : ""}`)
    .join("; ");
}

function mediaType(headers) {
  const value = headers["content-type"];
  if (value === undefined) return null;
  return String(Array.isArray(value) ? value[0] : value).split(";")[0].trim().toLowerCase();
}

// The declared media type that a sent one falls under: exact, then "type/*", then "*/*".
function declared(content, type) {
  if (!content) return null;
  const keys = Object.keys(content);
  const exact = keys.find((k) => k.toLowerCase() === type);
  if (exact) return exact;
  const wild = keys.find((k) => k.toLowerCase() === `${type.split("/")[0]}/*`);
  if (wild) return wild;
  return keys.find((k) => k === "*/*") || null;
}

function isJson(type) {
  return type === "application/json" || /\+json$/.test(type);
}

function resolve(document, schema) {
  let s = schema;
  for (let i = 0; s && s.$ref && i < 10; i += 1) {
    const parts = s.$ref.replace(/^#\//, "").split("/");
    s = parts.reduce((node, part) => node && node[part.replace(/~1/g, "/").replace(/~0/g, "~")], document);
  }
  return s || {};
}

function wrappedCompile(model, pointer) {
  const key = `wrapped ${pointer}`;
  if (!model.cache.has(key)) model.cache.set(key, model.coercing.compile({ type: "object", properties: { v: { $ref: pointer } } }));
  return model.cache.get(key);
}

function checkRequest(model, found, values, query, request, out) {
  const { operation, document, pointer } = found;
  // Path and query parameters, as texts coerced by their schemas.
  (operation.parameters || []).forEach((parameter, at) => {
    const p = resolve(document, parameter);
    const schema = resolve(document, p.schema || {});
    let value;
    if (p.in === "path") value = values[p.name];
    else if (p.in === "query") {
      const all = query.getAll(p.name);
      if (all.length > 0) value = schema.type === "array" ? all : all.length === 1 ? all[0] : all;
    } else return;
    if (value === undefined) {
      if (p.required) out.push(`${p.in} parameter ${p.name} is required`);
      return;
    }
    const wrapped = wrappedCompile(model, `${pointer}/parameters/${at}/schema`);
    if (!wrapped({ v: value })) out.push(`${p.in} parameter ${p.name}=${JSON.stringify(value)}: ${errorsText(wrapped)}`);
  });
  // The token: one of the security requirements must be met ({} needs nothing).
  const security = operation.security !== undefined ? operation.security : document.security || [];
  if (security.length > 0) {
    const bearer = /^bearer\s+\S+/i.test(String(request.headers.authorization || ""));
    const met = security.some((requirement) =>
      Object.keys(requirement).every((name) => {
        const scheme = ((document.components || {}).securitySchemes || {})[name] || {};
        return scheme.type === "http" && String(scheme.scheme).toLowerCase() === "bearer" ? bearer : false;
      }));
    if (!met) out.push("the request carries no token that its security requirement names");
  }
  // The body.
  const body = request.body || Buffer.alloc(0);
  const requestBody = operation.requestBody ? resolve(document, operation.requestBody) : null;
  // A body where the operation describes none is not read, as a validating proxy takes it.
  if (!requestBody) return;
  if (body.length === 0) {
    if (requestBody.required) out.push("the body is required");
    return;
  }
  const type = mediaType(request.headers);
  const key = type ? declared(requestBody.content, type) : null;
  if (!key) {
    out.push(`body media type ${type} is not one of ${Object.keys(requestBody.content || {}).join(", ")}`);
    return;
  }
  const schemaPointer = `${pointer}/requestBody/content/${escapePointer(key)}/schema`;
  if (!requestBody.content[key].schema) return;
  if (isJson(type)) {
    let value;
    try {
      value = JSON.parse(body.toString("utf8"));
    } catch (e) {
      out.push(`the body is no JSON: ${e.message}`);
      return;
    }
    const validate = validator(model, model.ajv, schemaPointer);
    if (!validate(value)) out.push(`body: ${errorsText(validate)}`);
  } else if (type === "application/x-www-form-urlencoded") {
    const form = {};
    for (const [k, v] of new URLSearchParams(body.toString("utf8"))) form[k] = v;
    const validate = validator(model, model.coercing, schemaPointer);
    if (!validate(form)) out.push(`form body: ${errorsText(validate)}`);
  }
}

function checkAnswer(model, found, answer, out) {
  const { operation, pointer } = found;
  const responses = operation.responses || {};
  const status = String(answer.status);
  const key = status in responses ? status : `${status[0]}XX` in responses ? `${status[0]}XX` : "default" in responses ? "default" : null;
  if (key === null) {
    out.push(`status ${status} is not documented (${Object.keys(responses).join(", ")})`);
    return;
  }
  const response = resolve(found.document, responses[key]);
  const body = answer.body || Buffer.alloc(0);
  const type = mediaType(answer.headers);
  if (body.length === 0 && (type === null || answer.status === 304 || answer.status === 204)) return;
  if (!response.content) {
    out.push(`status ${status} is documented without a body, and ${body.length} bytes of ${type} came`);
    return;
  }
  if (type === null) {
    out.push(`status ${status} came with ${body.length} bytes and no content type`);
    return;
  }
  const media = declared(response.content, type);
  if (!media) {
    out.push(`status ${status} (${key}): media type ${type} is not one of ${Object.keys(response.content).join(", ")}`);
    return;
  }
  const schema = response.content[media].schema;
  if (!schema) return;
  const schemaPointer = `${pointer}/responses/${escapePointer(key)}/content/${escapePointer(media)}/schema`;
  if (isJson(type)) {
    let value;
    try {
      value = JSON.parse(body.toString("utf8"));
    } catch (e) {
      out.push(`status ${status}: the body is no JSON: ${e.message}`);
      return;
    }
    const validate = validator(model, model.ajv, schemaPointer);
    if (!validate(value)) out.push(`status ${status} body: ${errorsText(validate)}`);
  } else if (type.startsWith("text/") && resolve(found.document, schema).type === "string") {
    const validate = validator(model, model.ajv, schemaPointer);
    if (!validate(body.toString("utf8"))) out.push(`status ${status} text: ${errorsText(validate)}`);
  }
}

// Finds the operation of a request and checks the request and, when given, the answer.
function check(model, request, answer) {
  const [rawPath, rawQuery = ""] = request.target.split(/\?(.*)/s);
  const method = request.method.toLowerCase();
  const query = new URLSearchParams(rawQuery);
  const result = { operation: null, request: [], answer: [] };
  let pathMatched = false;
  for (const op of model.operations) {
    const m = op.regex.exec(rawPath);
    if (!m) continue;
    pathMatched = true;
    if (op.method !== method) continue;
    const values = {};
    op.names.forEach((name, i) => {
      try {
        values[name] = decodeURIComponent(m[i + 1]);
      } catch (e) {
        values[name] = m[i + 1];
      }
    });
    result.operation = `${op.method} ${op.path} ${op.operation.operationId || ""}`.trim();
    checkRequest(model, op, values, query, request, result.request);
    if (answer) checkAnswer(model, op, answer, result.answer);
    return result;
  }
  // No operation: the server must refuse it as the document does, with 405 on a documented path
  // and 404 elsewhere.
  const expected = pathMatched ? 405 : 404;
  result.request.push(pathMatched ? `no ${method} operation on this path` : "no such path");
  if (answer && answer.status !== expected)
    result.answer.push(`an undocumented ${pathMatched ? "method" : "path"} was answered ${answer.status}, not ${expected}`);
  return result;
}

module.exports = { describe, check };
