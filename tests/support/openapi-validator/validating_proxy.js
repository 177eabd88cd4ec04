// A validating proxy in front of the server: every request and every answer passes unchanged, byte for
// byte, and each is checked against the API description documents with Ajv (JSON Schema 2020-12):
// the operation (path and method), the path and query parameters, the token, the body's media type and
// schema, the answer's status, media type and schema.
//
//   node validating_proxy.js --upstream http://127.0.0.1:PORT --document public.json [--document ...]
//                            [--report exchanges.jsonl] [--errors] [--listen HOST:PORT]
//
// It listens on a port the system picks (or where --listen says: workers call back on the address the
// server advertises) and prints "listening on http://HOST:PORT". The report
// holds one JSON line per exchange: method, path, status, operation, and the mismatches of the request
// and of the answer. With --errors a mismatch is refused as a validating proxy refuses it: a request
// that does not match is answered 422 without being forwarded, an answer that does not match is
// replaced by 500; both bodies are "application/problem+json" listing the mismatches.
"use strict";
const http = require("http");
const fs = require("fs");
const { URL } = require("url");
const zlib = require("zlib");
const { describe, check } = require("./exchange_check");

function options(argv) {
  const out = { documents: [], errors: false, report: null, upstream: null, host: "127.0.0.1", port: 0 };
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    if (a === "--errors") out.errors = true;
    else if (a === "--upstream") out.upstream = new URL(argv[++i]);
    else if (a === "--document") out.documents.push(argv[++i]);
    else if (a === "--report") out.report = argv[++i];
    else if (a === "--listen") {
      const [host, port] = argv[++i].split(":");
      out.host = host;
      out.port = Number(port);
    }
    else throw new Error(`unknown argument ${a}`);
  }
  if (!out.upstream || out.documents.length === 0) throw new Error("--upstream and --document are needed");
  return out;
}

const HOP_BY_HOP = new Set(["connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding",
                            "upgrade"]);

function readAll(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on("data", (c) => chunks.push(c));
    stream.on("end", () => resolve(Buffer.concat(chunks)));
    stream.on("error", reject);
  });
}

// The answer's body as its reader sees it, its Content-Encoding undone (the server compresses for a client
// that accepts it): what the checks read. The client still gets the bytes as they came.
const DECODERS = { gzip: zlib.gunzipSync, "x-gzip": zlib.gunzipSync, deflate: zlib.inflateSync,
                   br: zlib.brotliDecompressSync, zstd: zlib.zstdDecompressSync, identity: (body) => body };

function decoded(headers, body) {
  const codings = String(headers["content-encoding"] || "").split(",").map((c) => c.trim().toLowerCase())
    .filter((c) => c !== "");
  if (body.length === 0 || codings.length === 0) return { body };
  try {
    return { body: codings.reduceRight((data, coding) => {
      if (!DECODERS[coding]) throw new Error(`no decoder of the Content-Encoding "${coding}" here`);
      return DECODERS[coding](data);
    }, body) };
  } catch (error) {
    return { error: `the body does not decode as its Content-Encoding "${codings.join(", ")}" says: ${error.message}` };
  }
}

function problem(res, status, title, mismatches) {
  const body = Buffer.from(JSON.stringify({ type: "https://quorilex.invalid/api-description-mismatch", title,
                                            status, mismatches }));
  res.writeHead(status, { "content-type": "application/problem+json", "content-length": body.length });
  res.end(body);
}

function main() {
  const opts = options(process.argv.slice(2));
  const model = describe(opts.documents.map((file) => JSON.parse(fs.readFileSync(file, "utf8"))));
  const report = opts.report ? fs.openSync(opts.report, "a") : null;
  const record = (entry) => {
    if (report !== null) fs.writeSync(report, JSON.stringify(entry) + "\n");
  };

  const server = http.createServer(async (req, res) => {
    try {
      const body = await readAll(req);
      const headers = {};
      for (const [name, value] of Object.entries(req.headers)) headers[name] = value;
      const request = { method: req.method, target: req.url, headers, body };
      // Node keeps the first of a repeated Content-Type and drops the others: the raw fields tell.
      const repeated = [];
      const types = req.rawHeaders.filter((_, i) => i % 2 === 0 && req.rawHeaders[i].toLowerCase() === "content-type");
      if (types.length > 1) repeated.push(`Content-Type is a single field, given ${types.length} times`);
      const found = check(model, request, null);
      found.request.push(...repeated);
      if (opts.errors && found.request.length > 0) {
        record({ method: req.method, path: req.url, status: 422, operation: found.operation,
                 request: found.request, answer: [], refused: true });
        problem(res, 422, "The request does not match the API description", found.request);
        return;
      }
      const sent = [];
      for (let i = 0; i < req.rawHeaders.length; i += 2) {
        const name = req.rawHeaders[i];
        if (!HOP_BY_HOP.has(name.toLowerCase()) && name.toLowerCase() !== "host") sent.push(name, req.rawHeaders[i + 1]);
      }
      sent.push("Host", opts.upstream.host);
      const upstream = http.request({ host: opts.upstream.hostname, port: opts.upstream.port, method: req.method,
                                      path: req.url, headers: sent, setHost: false });
      upstream.on("error", (error) => {
        record({ method: req.method, path: req.url, status: 502, operation: found.operation, request: found.request,
                 answer: [`no answer from the server: ${error.message}`] });
        problem(res, 502, "The server did not answer", [error.message]);
      });
      upstream.on("response", async (answer) => {
        const answerBody = await readAll(answer);
        const answerHeaders = {};
        for (const [name, value] of Object.entries(answer.headers)) answerHeaders[name] = value;
        const read = decoded(answerHeaders, answerBody);
        const result = check(model, request, { status: answer.statusCode, headers: answerHeaders,
                                               body: read.error ? answerBody : read.body });
        if (read.error) result.answer.push(read.error);
        result.request.push(...repeated);
        record({ method: req.method, path: req.url, status: answer.statusCode, operation: result.operation,
                 request: result.request, answer: result.answer });
        if (opts.errors && result.answer.length > 0) {
          problem(res, 500, "The answer does not match the API description", result.answer);
          return;
        }
        const back = [];
        for (let i = 0; i < answer.rawHeaders.length; i += 2) {
          const name = answer.rawHeaders[i].toLowerCase();
          if (!HOP_BY_HOP.has(name) && name !== "content-length") back.push(answer.rawHeaders[i], answer.rawHeaders[i + 1]);
        }
        const bodyless = req.method === "HEAD" || answer.statusCode === 204 || answer.statusCode === 304;
        if (!bodyless) back.push("Content-Length", String(answerBody.length));
        res.writeHead(answer.statusCode, back);
        res.end(bodyless ? undefined : answerBody);
      });
      upstream.end(body);
    } catch (error) {
      problem(res, 500, "The validating proxy failed", [String(error && error.stack)]);
    }
  });
  server.keepAliveTimeout = 65000;
  server.listen(opts.port, opts.host, () => {
    const { address, port } = server.address();
    process.stdout.write(`listening on http://${address}:${port}\n`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main();
