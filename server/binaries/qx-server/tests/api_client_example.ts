// The README's example written against the types that openapi-typescript generates from the public API
// document ("./public" beside this file when it is compiled): log in, create a project and a collection,
// upload a bundle, register two functions, execute one, wait for its transaction and read a sample, then
// a query of it. Each body, query and answer is typed by the document. It returns what the README's lines
// print from the execution's line on.
import type { components, paths } from "./public";

type Schemas = components["schemas"];
type Body<P extends keyof paths, M extends keyof paths[P]> = paths[P][M] extends {
  requestBody: { content: { "application/json": infer B } };
}
  ? B
  : never;
type Answer<P extends keyof paths, M extends keyof paths[P], S extends number> = paths[P][M] extends {
  responses: { [K in S]: { content: { "application/json": infer A } } };
}
  ? A
  : never;
type Query<P extends keyof paths, M extends keyof paths[P]> = paths[P][M] extends {
  parameters: { query?: infer Q };
}
  ? NonNullable<Q>
  : never;

// One call: the path of the document with its parameters filled in, a JSON or raw body, the answer.
async function call(base: string, token: string | null, method: string, path: string, body?: unknown,
                    type = "application/json"): Promise<Response> {
  const headers: Record<string, string> = { "Content-Type": type };
  if (token) headers.Authorization = `Bearer ${token}`;
  const payload = body === undefined ? undefined : type === "application/json" ? JSON.stringify(body) : body;
  const answer = await fetch(base + path, { method, headers, body: payload as BodyInit | undefined });
  if (!answer.ok) {
    // The server's error answers are ErrorResponse records; anything else (a proxy's) is shown as it came.
    const text = await answer.text();
    let shown = text;
    try {
      const error: Schemas["ErrorResponse"] = JSON.parse(text);
      if (error.code) shown = `${error.code} ${error.error_description ?? ""}`;
    } catch {}
    throw new Error(`${method} ${path}: ${answer.status} ${shown}`);
  }
  return answer;
}

export async function example(base: string, password: string, bundle: Uint8Array): Promise<string> {
  const login: Body<"/api/v1/auth/login", "post"> = { name: "admin", password };
  const tokens: Answer<"/api/v1/auth/login", "post", 200> =
    await (await call(base, null, "POST", "/api/v1/auth/login", login)).json();
  const token: string = tokens.access_token;

  const project: Body<"/api/v1/projects", "post"> = { name: "shop", description: "The example shop" };
  const created: Answer<"/api/v1/projects", "post", 201> =
    await (await call(base, token, "POST", "/api/v1/projects", project)).json();
  const projectId: Schemas["ProjectId"] = created.data.id;

  const collection: Body<"/api/v1/projects/{project}/collections", "post"> = {
    name: "sales",
    description: "Orders and totals",
  };
  const sales: Answer<"/api/v1/projects/{project}/collections", "post", 201> =
    await (await call(base, token, "POST", `/api/v1/projects/~${projectId}/collections`, collection)).json();
  const c = `/api/v1/projects/~${projectId}/collections/~${sales.data.id}`;

  const uploaded: Answer<"/api/v1/projects/{project}/collections/{collection}/function-bundle-upload", "post", 201> =
    await (await call(base, token, "POST", `${c}/function-bundle-upload`, bundle, "application/octet-stream")).json();
  const bundleId: Schemas["BundleId"] = uploaded.data.id;

  const publisher: Body<"/api/v1/projects/{project}/collections/{collection}/functions", "post"> = {
    name: "orders",
    description: "The shop orders",
    decorator: "P",
    bundle_id: bundleId,
    snippet: "def orders(): ...",
    tables: ["orders"],
    reuse_frozen_tables: false,
  };
  const transformer: Body<"/api/v1/projects/{project}/collections/{collection}/functions", "post"> = {
    ...publisher,
    name: "totals",
    description: "Amount spent per customer",
    decorator: "T",
    snippet: "def totals(orders): ...",
    dependencies: ["orders"],
    tables: ["totals"],
  };
  for (const f of [publisher, transformer]) {
    const registered: Answer<"/api/v1/projects/{project}/collections/{collection}/functions", "post", 201> =
      await (await call(base, token, "POST", `${c}/functions`, f)).json();
    const status: Schemas["FunctionStatus"] = registered.data.status;
    if (status !== "A") throw new Error(`${registered.data.name} is ${status}`);
  }

  const execute: Body<"/api/v1/projects/{project}/collections/{collection}/functions/{function}/execute", "post"> = {};
  const execution: Answer<"/api/v1/projects/{project}/collections/{collection}/functions/{function}/execute", "post",
                          201> = await (await call(base, token, "POST", `${c}/functions/orders/execute`, execute)).json();
  const executionId: Schemas["ExecutionId"] = execution.data.id;

  let status: Schemas["TransactionStatus"] | undefined;
  for (let second = 0; second < 60 && status !== "C"; second += 1) {
    const listed: Answer<"/api/v1/transactions", "get", 200> =
      await (await call(base, token, "GET", `/api/v1/transactions?filter=execution_id:eq:${executionId}`)).json();
    status = listed.data.data[0]?.status;
    if (status !== "C") await new Promise((resolve) => setTimeout(resolve, 1000));
  }

  type Sample = Query<"/api/v1/projects/{project}/collections/{collection}/tables/{table}/sample", "get">;
  const read = async (query: Sample): Promise<string> => {
    const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, String(value)]));
    return (await call(base, token, "GET", `${c}/tables/totals/sample?${search}`)).text();
  };
  const sample = await read({ format: "Csv" });
  const count = await read({ format: "Csv", sql: "SELECT count(*) AS n FROM totals" });
  return `execution ${executionId}: ${status}\n${sample}${count}`;
}
