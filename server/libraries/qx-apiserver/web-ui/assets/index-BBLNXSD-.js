// The server's own page: log in, then the server's status and the caller's collections, all through
// the public API.
const api = "/api/v1";
const app = document.getElementById("app");
let token = sessionStorage.getItem("qx-token");

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

async function call(method, path, body) {
  const headers = {};
  if (token) headers["Authorization"] = `Bearer ${token}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const answer = await fetch(api + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await answer.text();
  const value = text ? JSON.parse(text) : null;
  if (!answer.ok) throw new Error((value && value.error_description) || `${answer.status}`);
  return value;
}

function page(...content) {
  const header = element("header", {}, element("img", { src: "/images/favicon/quorilex-favicon.svg", alt: "" }),
                         element("strong", {}, "Quorilex"));
  app.replaceChildren(header, element("main", {}, ...content));
}

function showLogin(message) {
  const form = element("form", { id: "login" },
    element("h2", {}, "Log in"),
    element("label", {}, "User", element("input", { name: "name", autocomplete: "username", required: "" })),
    element("label", {}, "Password",
            element("input", { name: "password", type: "password", autocomplete: "current-password", required: "" })),
    element("button", { type: "submit" }, "Log in"));
  if (message) form.append(element("p", { class: "error", id: "login-error" }, message));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const data = new FormData(form);
    try {
      token = null;
      const tokens = await call("POST", "/auth/login", { name: data.get("name"), password: data.get("password") });
      token = tokens.access_token;
      sessionStorage.setItem("qx-token", token);
      await showHome();
    } catch (error) {
      showLogin(error.message);
    }
  });
  page(form);
}

async function showHome() {
  let status, collections;
  try {
    status = (await call("GET", "/status")).data;
    collections = (await call("GET", "/collections")).data.data;
  } catch (error) {
    token = null;
    sessionStorage.removeItem("qx-token");
    showLogin(error.message);
    return;
  }
  const rows = collections.map((c) => element("tr", {}, element("td", {}, c.project ?? ""), element("td", {}, c.name),
                                              element("td", {}, c.description ?? "")));
  const logout = element("button", { id: "logout", type: "button" }, "Log out");
  logout.addEventListener("click", () => {
    token = null;
    sessionStorage.removeItem("qx-token");
    showLogin();
  });
  page(
    element("section", { id: "status" }, element("h2", {}, "Server"),
            element("p", {}, "Status: ", element("strong", { id: "server-status" }, status.status))),
    element("section", { id: "collections" }, element("h2", {}, "Collections"),
            collections.length === 0 ? element("p", {}, "No collections.")
              : element("table", {}, element("thead", {}, element("tr", {}, element("th", {}, "Project"),
                                                                   element("th", {}, "Name"),
                                                                   element("th", {}, "Description"))),
                        element("tbody", {}, ...rows))),
    logout);
}

if (token) showHome(); else showLogin();
