// Checks the component schemas of the API description documents that qx-api-documents writes against
// the table of tests/api_components.json, component by component, in both security modes: every
// component the table names has the form, required properties, property types, enumeration values,
// descriptions and list annotations that the table gives, the names the table calls absent are not
// components, and every component of a document has its entry in the table.
// Prints "N passed, N failed".
"use strict";
const fs = require("fs");
const path = require("path");
const { writeDocuments, tally, run } = require("./documents_run.js");

const [tool, folder, tableFile] = process.argv.slice(2);

const LIST_DESCRIPTION =
  "Response for list operations.\n\nBesides the data, it includes the [`ListParams`] used for the list operation,\n" +
  "the offset and length of the result and a flag indicating if there are more results or not.";
const ENTITY = "The data of the entity.";

// A schema in the table's notation: "ref X", "null | ref X", "string|null", "integer:int64 min0",
// "string enum(A,B)", "array<ref X>|null", "map<ref X>", "map(CT,ST)<ref X>|null", "object{a,b}",
// "tuple(string, string, object{A} | object{B})" (no further items), "object", "any", "unit".
function render(s) {
  if (s === false) return "false";
  if (s === true) return "true";
  if (typeof s !== "object" || s === null) return JSON.stringify(s);
  const keys = Object.keys(s).filter((k) => k !== "description");
  if (keys.length === 0) return "any";
  if (keys.length === 1 && keys[0] === "default" && s.default === null) return "unit";
  if (s.$ref) return `ref ${s.$ref.split("/").pop()}`;
  if (s.oneOf) return s.oneOf.map(render).join(" | ");
  const types = Array.isArray(s.type) ? s.type : s.type === undefined ? [] : [s.type];
  const one = (type) => {
    let out = type;
    if (type === "array" && s.prefixItems)
      return `tuple(${s.prefixItems.map(render).join(", ")})` + (s.items === false ? "" : " open") +
             (s.minItems !== undefined || s.maxItems !== undefined ? ` items${s.minItems}..${s.maxItems}` : "");
    if (type === "array") out = `array<${render(s.items)}>`;
    if (type === "object" && s.additionalProperties !== undefined) {
      const names = s.propertyNames && s.propertyNames.enum ? `(${s.propertyNames.enum.join(",")})` : "";
      out = `map${names}<${render(s.additionalProperties)}>`;
    } else if (type === "object" && s.properties) out = `object{${Object.keys(s.properties).join(",")}}`;
    return out;
  };
  let out = types.length ? (types.includes("array") || types.includes("object") ?
    types.map((t) => (t === "array" || t === "object" ? one(t) : t)).join("|") : types.join("|")) : "?";
  if (s.format) out += `:${s.format}`;
  if (s.minimum !== undefined) out += ` min${s.minimum}`;
  if (s.enum) out += ` enum(${s.enum.join(",")})`;
  if (s.default !== undefined) out += ` default ${JSON.stringify(s.default)}`;
  return out;
}

// The description a property carries: its own, or, on a one-of of null and a reference, the
// reference's (where the listing's words stand); a one-of that carries one itself is told apart.
function describedAs(s) {
  if (!s || typeof s !== "object") return null;
  if (s.oneOf && !s.$ref) {
    const ref = s.oneOf.find((m) => m && m.$ref);
    if (s.description !== undefined) return `(on the one-of) ${s.description}`;
    return ref && ref.description !== undefined ? ref.description : null;
  }
  return s.description === undefined ? null : s.description;
}

// The schema a name or a path names: "Name", then ".key" (a property; of the one-of member that has
// it), "[]" (the items), "{}" (the values of a map), ".2" (a tuple's member), "|Key" (the one-of
// member whose one property is Key).
function resolve(schemas, name) {
  const parts = name.match(/[^.[\]{}|]+|\[\]|\{\}|\|[^.[\]{}|]+/g);
  let s = schemas[parts[0]];
  for (const part of parts.slice(1)) {
    if (s === undefined) return undefined;
    if (part === "[]") s = s.items;
    else if (part === "{}") s = s.additionalProperties;
    else if (part.startsWith("|")) s = (s.oneOf || []).find((m) => m.properties && m.properties[part.slice(1)]);
    else if (/^\d+$/.test(part) && s.prefixItems) s = s.prefixItems[Number(part)];
    else if (s.properties && s.properties[part]) s = s.properties[part];
    else s = ((s.oneOf || []).find((m) => m.properties && m.properties[part]) || { properties: {} }).properties[part];
  }
  return s;
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

async function main() {
  const table = JSON.parse(fs.readFileSync(tableFile, "utf8"));
  writeDocuments(tool, folder);
  const { check, finish } = tally();
  for (const mode of ["rbac", "simple"]) {
    for (const document of ["public", "internal", "agent"]) {
      const file = path.join(folder, `${mode}-${document}.json`);
      const schemas = JSON.parse(fs.readFileSync(file)).components.schemas;
      // A section holds for the documents its key names: "public", or "public/rbac" for one mode's.
      const sections = Object.entries(table).filter(([key, section]) => typeof section === "object" &&
        key.split(" ").some((token) => token === document || token === `${document}/${mode}`))
        .map(([, section]) => section);
      // A name with a document before it ("internal:ExecutionResponse") holds in that document only.
      const here = (names) => (Array.isArray(names) ? names : [names]).filter((n) => !n.includes(":") ||
        n.startsWith(`${document}:`)).map((n) => n.slice(n.indexOf(":") + 1));
      const named = new Set();
      const at = (name) => `${mode} ${document}: ${name}`;
      const found = (name) => {
        const s = resolve(schemas, name);
        check(s !== undefined, `${at(name)} is not in the document`);
        if (!name.includes(".") && !name.includes("[") && !name.includes("|")) named.add(name);
        return s;
      };
      const described = (name, s, want) => {
        if (want === true) check(typeof s.description === "string" && s.description.length > 0,
                                 `${at(name)}: no description`);
        else check(same(s.description === undefined ? null : s.description, want === undefined ? null : want),
                   `${at(name)}: description ${JSON.stringify(s.description)}, not ${JSON.stringify(want)}`);
      };
      for (const section of sections) {
        for (const [name, type, description] of section.values || []) {
          const s = found(name);
          if (!s) continue;
          check(render(s) === type, `${at(name)} is ${render(s)}, not ${type}`);
          described(name, s, description);
        }
        for (const entry of section.records || []) for (const name of here(entry.name)) {
          const record = { ...entry, name };
          const s = found(record.name);
          if (!s) continue;
          described(record.name, s, record.description);
          if (record.type !== undefined) check(render(s) === record.type,
                                               `${at(record.name)} is ${render(s)}, not ${record.type}`);
          if (!record.properties) continue;
          check(s.type === "object", `${at(record.name)} is ${render(s)}, not an object`);
          const properties = s.properties || {};
          check(same(Object.keys(properties), record.properties.map((p) => p[0])),
                `${at(record.name)}: properties ${Object.keys(properties)}, not ${record.properties.map((p) => p[0])}`);
          const required = record.properties.filter((p) => p[2]).map((p) => p[0]);
          check(same(s.required || [], required),
                `${at(record.name)}: required ${JSON.stringify(s.required || [])}, not ${JSON.stringify(required)}`);
          for (const [key, type, , words] of record.properties) {
            const p = properties[key];
            if (!p) continue;
            check(render(p) === type, `${at(record.name)}.${key} is ${render(p)}, not ${type}`);
            check(describedAs(p) === (words === undefined ? null : words),
                  `${at(record.name)}.${key}: description ${JSON.stringify(describedAs(p))}, not ${JSON.stringify(words)}`);
          }
        }
        for (const [name, data] of Object.entries(section.envelopes || {})) {
          const s = found(name);
          if (!s) continue;
          const p = s.properties || {};
          check(s.type === "object" && s.description === "Response in given Context." &&
                same(Object.keys(p), ["version", "context", "data"]) &&
                same(s.required, ["version", "context", "data"]) &&
                same(p.version, { type: "string", description: "Version of the API." }) &&
                same(p.context, { $ref: "#/components/schemas/ReqCtx", description: "The context of the response." }),
                `${at(name)}: not the envelope ${JSON.stringify(s)}`);
          check(envelopeData(p.data) === data, `${at(name)}: data is ${envelopeData(p.data)}, not ${data}`);
        }
        for (const [name, form] of Object.entries(section.lists || {})) {
          const s = found(name);
          if (s) check(envelopeData(s) === form, `${at(name)} is ${envelopeData(s)}, not ${form}`);
        }
        for (const name of section.wrappers || []) {
          const s = found(name);
          if (!s) continue;
          const [wrapper, carried] = [name.slice(0, name.indexOf("_")), name.slice(name.indexOf("_") + 1)];
          const variant = wrapper === "CreateStatus" ? "CREATED" : "OK";
          const target = wrapper === "ListStatus" ? `CtxResponse_ListResponse_${carried}` :
                         wrapper === "RawStatus" ? `${carried}_${carried}` : `CtxResponse_${carried}`;
          const want = { oneOf: [{ type: "object", required: [variant],
                                   properties: { [variant]: { $ref: `#/components/schemas/${target}` } } }] };
          check(same(s, want), `${at(name)} is ${JSON.stringify(s)}, not the wrapper of ${target}`);
        }
        for (const name of section.absent || [])
          check(schemas[name] === undefined, `${at(name)} is a component`);
      }
      for (const name of Object.keys(schemas)) check(named.has(name), `${at(name)} has no entry in the table`);
    }
  }
  finish();
}

// The data of an envelope: "unit", "inline" (a record's object), "ref X" (a component, "The data of
// the entity."), "list" (the list answer inline with its records inline), "list of X" (with its items
// a reference), "list ref X" (a component ListResponse_X); "described" when the inline list carries
// "The data of the entity." in place of the list answer's own text.
function envelopeData(data) {
  if (!data) return "none";
  if (render(data) === "unit") return "unit";
  if (data.$ref) return data.description === ENTITY ? `ref ${data.$ref.split("/").pop()}` : `ref without its text`;
  if (data.type !== "object" || !data.properties) return render(data);
  if (!data.properties.list_params) return data.description === undefined ? "inline" : "inline described";
  const p = data.properties;
  const frame = same(Object.keys(p), ["list_params", "len", "data", "previous", "previous_pagination_id", "next",
                                      "next_pagination_id"]) &&
                same(data.required, ["list_params", "len", "data"]) &&
                same(p.list_params, { $ref: "#/components/schemas/ListParams",
                                      description: "The list parameters of the request." }) &&
                same(p.len, { type: "integer", minimum: 0, description: "The length of the result list." }) &&
                p.data.type === "array" && p.data.description === "The data of the result list." &&
                ["previous", "previous_pagination_id", "next", "next_pagination_id"].every(
                  (k) => same(p[k], { type: ["string", "null"] }));
  if (!frame) return `a list of another form ${JSON.stringify(data)}`;
  const items = p.data.items.$ref ? ` of ${p.data.items.$ref.split("/").pop()}` : "";
  const text = data.description === LIST_DESCRIPTION ? "" : data.description === ENTITY ? " described" :
               ` described ${JSON.stringify(data.description)}`;
  return `list${items}${text}`;
}

module.exports = { render, resolve, envelopeData };
if (require.main === module) run(main);
