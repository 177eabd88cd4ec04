// The bearer-token and project layers on a real server, reading sessions and projects from the
// catalog as the schema installs it.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "../../../qx-http/tests/fixture.hpp"
#include "../token_support.hpp"
#include "qx/apiserver/path_spaces.hpp"
#include "qx/apiserver/route_layers.hpp"
#include "qx/authz/session_provider.hpp"
#include "qx/database/component.hpp"
#include "qx/database/serving.hpp"
#include "qx/http/router.hpp"
#include "qx/http/routes.hpp"
#include "qx/records/envelope.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace route_layers_test {

using namespace qx::apiserver;
using namespace qx::http;
using namespace qx::http::test;
using namespace qx::apiserver::test;
using namespace qx::database;
using namespace std::string_literals;
using qx::objects::AccessTokenId;
using qx::objects::Id;
using qx::testing::run_async;

// Shared by the whole suite and assigned in SetUpTestSuite, so sql() and open_pool() work only
// after that has run. A change one test makes to the schema is seen by the tests that follow it.
qx::testing::TestCatalog catalog;

// Statements as a writing service commits them.
void sql(const std::string& statements) {
  // The lambda captures by reference, which holds because run_async hands back a result only once
  // the coroutine has finished. Callers can therefore rely on the rows being there when sql()
  // returns.
  run_async([&]() -> asio::awaitable<int> {
    auto c = co_await catalog.connect(false);
    (co_await c->execute_script(statements)).value();
    co_return 0;
  });
}

// The values are positional, so their order has to follow the columns of users. The id and the
// name go between the quotes as they are, so callers pass text without single quotes. The trailing
// semicolon lets several statements be joined into one script.
std::string user_sql(const std::string& id, const std::string& name) {
  return fmt::format("INSERT INTO users VALUES ('{0}', '{1}', 'U', NULL, now(), '{2}', now(), '{2}', '-', now(), "
                     "false, true, false);",
                     id, name, qx::schema::system_user_id);
}
// The row's times come from the database clock and have nothing to do with the expiry written into
// the token. The status is stored as given: "a" is the one the tests expect to be admitted, while
// "i_l" and "i_nt" are refused.
std::string session_sql(const AccessTokenId& id, const std::string& user, std::string_view status) {
  return fmt::format("INSERT INTO sessions VALUES ('{}', '{}', '{}', now(), now() + interval '1 hour', now(), '{}');",
                     id.to_text(), Id::new_id().to_text(), user, status);
}
// A deleted project carries its own name in the last column and a live one carries NULL there. The
// s suffix makes both branches of the conditional a std::string; the name is quoted here because
// NULL must stay unquoted.
std::string project_sql(const std::string& id, const std::string& name, bool deleted = false) {
  return fmt::format("INSERT INTO projects VALUES ('{0}', '{1}', 'P', '/p/{0}', now(), '{2}', now(), '{2}', {3});", id,
                     name, qx::schema::system_user_id, deleted ? "'" + name + "'" : "NULL"s);
}

// What the handler behind the layers was handed.
asio::awaitable<Response> echo(Request& request) {
  // Each lookup gives a null pointer when the value was never inserted, and the answer then shows
  // "-" or false. A request that no layer touched would read "user=- internal=false token=-
  // project=-".
  const auto* ctx = request.extensions.get<qx::records::RequestContext>();
  const auto* token = request.extensions.get<qx::objects::AccessToken>();
  const auto* project = request.extensions.get<qx::objects::ProjectId>();
  co_return Response::text(200, fmt::format("user={} internal={} token={} project={}",
                                            ctx ? ctx->user_id.to_text() : "-", ctx ? ctx->internal : false,
                                            token ? token->str() : "-", project ? project->to_text() : "-"));
}

// The log spans the handler runs in.
asio::awaitable<Response> span_path(Request&) {
  const auto* span = qx::common::current_log_span();
  co_return Response::text(200, span ? span->path() : "-");
}

// Hands the layers a request that already carries a context and a token of its own.
Layer planted() {
  // The next handler is moved into the closure, so it lives as long as the returned handler does.
  // Both values go in before inner runs; if the bearer layer kept them, echo would answer
  // token=planted.
  return [](Handler inner) -> Handler {
    return [inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
      request.extensions.insert(qx::records::RequestContext::for_internal());
      request.extensions.insert(qx::objects::AccessToken::from_stored("planted"));
      co_return co_await inner(request);
    };
  };
}

// The code and description stay empty for a 200, while the body is kept whatever the status.
struct Answer {
  unsigned status;
  std::string code;
  std::string description;
  std::string body;
};

// The catalog and the user are made once for the suite, but the state, session provider, pool and
// server are new for each test. Every test therefore starts with no sessions cached, whatever ran
// before it.
class RouteLayers : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog = qx::testing::TestCatalog::installed("layers");
    user_ = Id::new_id().to_text();
    sql(user_sql(user_, "layer_user"));
  }

  void SetUp() override {
    // The layers below are given this same pointer, so the pool and the session provider can be
    // filled in after the server has started. state_ keeps it reachable for the tests and for
    // TearDown.
    auto state = std::make_shared<LayerState>();
    state->jwt = std::make_shared<const qx::common::JwtConfig>(layer_jwt());
    state_ = state;

    Router scoped;
    scoped.route(Method::Get, "/projects/{project}/collections", echo);
    scoped.route(Method::Get, "/projects/{project}/tables/{table}", echo);
    // This path has no {project} segment although the resolver covers it, which is how the
    // missing-segment refusal is reached.
    scoped.route(Method::Get, "/scoped-without-project", echo);
    scoped.route_layer(project_resolver_layer(state));
    Router plain;
    // The path has a {project} segment but sits in a router without the resolver, so echo must
    // show no project for it.
    plain.route(Method::Get, "/projects/{project}", echo);
    plain.route(Method::Get, "/whoami", echo);
    plain.route(Method::Get, "/span", span_path);
    Router protected_routes = std::move(scoped);
    protected_routes.merge(std::move(plain));
    // The layer added last runs first. The resolver was attached to scoped earlier, so a request
    // meets the bearer check and then the project lookup; swapping the two would let requests
    // without a token reach the catalog.
    protected_routes.route_layer(authorization_layer(state));
    Router version;
    // The ping route joins version directly, not protected_routes, so it answers without a token.
    version.route(Method::Get, "/ping", ping_handler);
    version.merge(std::move(protected_routes));
    // /planted2 reaches the bearer layer with a context and a token already in place.
    Router planted_route;
    planted_route.route(Method::Get, "/planted2", echo);
    planted_route.route_layer(authorization_layer(state));
    // Added after the bearer layer and so run before it, which is what puts the planted values in
    // its way.
    planted_route.route_layer(planted());
    version.merge(std::move(planted_route));
    auto web = [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "web"); };
    // The routes above are written without a prefix; the tests ask for them under /api/v1, which
    // public_path_space supplies.
    server_ = std::make_unique<RunningServer>(public_path_space(std::move(version), web).into_handler().value());
    // A fatal failure here ends SetUp and skips the test body, but TearDown still runs, with pool_
    // and the session provider still null.
    ASSERT_TRUE(server_->ok());
    // The pool's connections live on the server's executor; no request comes before it is set.
    // Racing waits (connect deadlines) need a strand; the server threads run the context.
    auto opened = asio::co_spawn(asio::make_strand(server_->io()), open_pool(), asio::use_future);
    // get() blocks until the pool is open and rethrows what the coroutine threw, so a failed start
    // shows up here and not in the first request.
    pool_ = opened.get();
    state->pool = pool_;
    state->sessions = std::make_shared<qx::authz::SqlSessionProvider>(pool_);
  }

  static asio::awaitable<std::shared_ptr<ServingPool>> open_pool() { return catalog.open_serving(4); }

  // The pool goes while the executor its connections use still runs.
  void TearDown() override {
    // The handlers inside the server hold the state too, so dropping state_ alone would release
    // nothing. The provider built on the pool, the state's pool and pool_ are each let go before
    // the server is.
    if (state_) {
      state_->sessions.reset();
      state_->pool.reset();
    }
    pool_.reset();
    server_.reset();
  }

  // A session of the test user and the access token that names it.
  static std::string login(std::string_view status = "a", AccessTokenId id = AccessTokenId::new_id()) {
    // The row is written before the token is issued, so a returned token already has its session.
    // The default id is evaluated on each call, which gives every plain login() a session of its
    // own; a caller that needs the id afterwards passes one in.
    sql(session_sql(id, user_, status));
    // The second number is the expiry in seconds since 1970. 4'000'000'000 falls in the year 2096,
    // so these tokens do not run out during a run.
    return qx::common::issue_access_token(layer_jwt(), {id.id(), 4'000'000'000}).value();
  }

  Answer get(std::string target, std::optional<std::string> authorization) {
    std::vector<std::pair<std::string, std::string>> headers;
    // nullopt sends no authorization header at all, which is a different case from sending an
    // empty one.
    if (authorization)
      headers.emplace_back("authorization", *authorization);
    auto res = http1(server_->port(), http::verb::get, std::move(target), {}, headers);
    Answer a{res.status, {}, {}, res.body};
    // Anything but a 200 has to be a JSON object with a string code, since at() throws when the
    // key is absent. The description may be missing and then stays empty.
    if (res.status != 200) {
      auto v = boost::json::parse(res.body).as_object();
      a.code = v.at("code").as_string().c_str();
      if (auto* d = v.if_contains("error_description"))
        a.description = d->as_string().c_str();
    }
    return a;
  }

  static inline std::string user_;
  // Left to themselves, members are destroyed in reverse order, which would take the server before
  // the pool. TearDown resets them explicitly for that reason.
  std::shared_ptr<ServingPool> pool_;
  std::shared_ptr<LayerState> state_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(RouteLayers, BearerHeadersAreCheckedWordByWord) {
  std::string token = login();
  // Expiry 1'000'000 is in January 1970, long past. This token, the next and the foreign one fail
  // for different reasons, yet all must get the same answer, so a client cannot tell which check
  // refused it.
  std::string expired = qx::common::issue_access_token(layer_jwt(), {AccessTokenId::new_id().id(), 1'000'000}).value();
  std::string no_session =
      qx::common::issue_access_token(layer_jwt(), {AccessTokenId::new_id().id(), 4'000'000'000}).value();
  std::string foreign = qx::common::issue_access_token(qx::common::jwt_config_from_secret("another-secret", 3600),
                                                       {Id::new_id(), 4'000'000'000})
                            .value();
  const std::string two_words = "Invalid Authorization Header value: It should be 2 words: Bearer <ACCESS_TOKEN>";
  const std::string not_bearer = "Invalid Authorization Header value: Not a Bearer token";
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string code;
    std::string description;
  };
  // The codes follow how far a header gets: 4001 when there is none, 4002 when its form is wrong,
  // 4000 when the token itself is refused. An empty code marks a header that must be accepted. The
  // words are counted before the scheme is compared, so "Bearer" alone gets the two-word message.
  std::vector<Case> cases = {
      {"no header", std::nullopt, "AuthError::4001", "Missing Authorization Header"},
      {"not text", "Bearer " + token + "\xe9", "AuthError::4002",
       "Invalid Authorization Header value: It must be a string"},
      {"one word", "Bearer", "AuthError::4002", two_words},
      {"three words", "Bearer " + token + " more", "AuthError::4002", two_words},
      {"lower-case scheme", "bearer " + token, "AuthError::4002", not_bearer},
      {"basic", "Basic " + token, "AuthError::4002", not_bearer},
      {"garbage", "Bearer not-a-token", "AuthError::4000", "Authentication failed"},
      {"expired", "Bearer " + expired, "AuthError::4000", "Authentication failed"},
      {"signed with another key", "Bearer " + foreign, "AuthError::4000", "Authentication failed"},
      {"no such session", "Bearer " + no_session, "AuthError::4000", "Authentication failed"},
      {"valid", "Bearer " + token, "", ""},
      {"blanks and tabs around", " \tBearer \t  " + token + "  ", "", ""},
  };
  for (const auto& c : cases) {
    auto a = get("/api/v1/whoami", c.header);
    if (c.code.empty()) {
      EXPECT_EQ(a.status, 200u) << c.name << ": " << a.body;
      // The token echoed back is the bare one, so the blanks and tabs in the last case must have
      // been stripped and not just tolerated.
      EXPECT_EQ(a.body, fmt::format("user={} internal=false token={} project=-", user_, token)) << c.name;
    } else {
      EXPECT_EQ(a.status, 401u) << c.name;
      EXPECT_EQ(a.code, c.code) << c.name;
      EXPECT_EQ(a.description, c.description) << c.name;
    }
  }
}

TEST_F(RouteLayers, RefusalsAreLoggedWithoutTheTokenText) {
  // Signed with the right key and not expired, so it passes decoding and fails only at the session
  // lookup, which has its own log line.
  std::string no_session =
      qx::common::issue_access_token(layer_jwt(), {AccessTokenId::new_id().id(), 4'000'000'000}).value();
  CapturedLog log({"qx_apiserver::layers::authorization"});
  get("/api/v1/whoami", "Basic secret-credentials");
  get("/api/v1/whoami", "Bearer a b");
  get("/api/v1/whoami", "Bearer not-a-token");
  get("/api/v1/whoami", "Bearer " + no_session);
  get("/api/v1/whoami", std::nullopt);
  std::string text = log.text();
  // The newline right after "Basic" matters: it shows that the log line ends with the scheme and
  // that nothing of the credentials follows. The next line gives only a word count, 3 for "Bearer
  // a b".
  EXPECT_NE(text.find("warning Invalid authorization header, not a Bearer token: Basic\n"), std::string::npos) << text;
  EXPECT_NE(text.find("warning Invalid authorization header, not 2 words: 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("error Could not decode token: JwtDecodingError("), std::string::npos) << text;
  EXPECT_NE(text.find("error Could not get session: "), std::string::npos) << text;
  EXPECT_NE(text.find("SessionError::4000"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-credentials"), std::string::npos) << text;
  EXPECT_EQ(text.find(no_session), std::string::npos) << text;
}

TEST_F(RouteLayers, AuthorizedRequestsRunInsideTheAuthorizedSpan) {
  CapturedLog log({"qx_apiserver::layers::authorization"});
  // The id is chosen here and passed to login() because the expected span path is built from it.
  const auto token_id = AccessTokenId::new_id();
  auto a = get("/api/v1/span", "Bearer " + login("a", token_id));
  EXPECT_EQ(a.status, 200u);
  // Only the last 13 of the access token id's 26 characters.
  EXPECT_EQ(a.body, "authorized{user_id=" + user_ +
                        " user_name=layer_user access_token_id=" + token_id.to_text().substr(13) + "}");
}

TEST_F(RouteLayers, OnlyActiveSessionsAdmitAndNewOnesAfterAPurge) {
  // All three rows exist before the first request, because that request loads the sessions and
  // later ones are answered from what it loaded.
  std::string logged_out = login("i_l");
  std::string invalidated = login("i_nt");
  std::string first = login();
  EXPECT_EQ(get("/api/v1/whoami", "Bearer " + logged_out).code, "AuthError::4000");
  EXPECT_EQ(get("/api/v1/whoami", "Bearer " + invalidated).code, "AuthError::4000");
  EXPECT_EQ(get("/api/v1/whoami", "Bearer " + first).status, 200u);
  // Cached now: a session created afterwards is seen only after the purge.
  std::string later = login();
  // The token is sound and its row is active, so only the cached sessions can account for this
  // refusal. A miss does not cause a reload.
  EXPECT_EQ(get("/api/v1/whoami", "Bearer " + later).code, "AuthError::4000");
  state_->sessions->purge();
  EXPECT_EQ(get("/api/v1/whoami", "Bearer " + later).status, 200u);
}

TEST_F(RouteLayers, TheLayerReplacesValuesAlreadyInTheRequest) {
  std::string token = login();
  auto a = get("/api/v1/planted2", "Bearer " + token);
  EXPECT_EQ(a.body, fmt::format("user={} internal=false token={} project=-", user_, token));
  // Outside the layer the values pass as they were.
  EXPECT_EQ(get("/api/v1/ping", std::nullopt).status, 200u);
}

TEST_F(RouteLayers, ProjectSegmentsResolveToActiveProjects) {
  std::string token = "Bearer " + login();
  std::string alpha = Id::new_id().to_text();
  std::string gone = Id::new_id().to_text();
  // Never inserted, so it is a well-formed id that matches no project.
  std::string named_like_id = Id::new_id().to_text();
  // The process id in the names keeps them distinct from those of another test process. The second
  // row is marked deleted: it stays in the table but must be found neither by id nor by name.
  sql(project_sql(alpha, "alpha_" + std::to_string(::getpid())) +
      project_sql(gone, "gone_" + std::to_string(::getpid()), true));
  std::string alpha_name = "alpha_" + std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string segment;
    std::string project; // empty: refused with ProjectNotFound naming the segment
  };
  // A leading tilde makes the segment an id; without it the segment is taken as a name. "%61"
  // decodes to "a", so "%61" followed by "lpha_" and the process id names the same project as
  // alpha_name.
  std::vector<Case> cases = {
      {"by id", "~" + alpha, alpha},
      {"by id, upper case",
       "~" +
           [&] {
             std::string s = alpha;
             for (char& c : s)
               c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return s;
           }(),
       alpha},
      {"by name", alpha_name, alpha},
      {"percent-encoded name", "%61" + alpha_name.substr(1), alpha},
      {"an id without the tilde is a name", alpha, ""},
      {"tilde and no id", "~not-an-id", ""},
      {"unknown name", "nobody", ""},
      {"deleted project by id", "~" + gone, ""},
      {"deleted project by name", "gone_" + std::to_string(::getpid()), ""},
      {"id of no project", "~" + named_like_id, ""},
      {"not a valid name", "bad!name", ""},
  };
  for (const auto& c : cases) {
    auto a = get("/api/v1/projects/" + c.segment + "/collections", token);
    if (!c.project.empty()) {
      EXPECT_EQ(a.status, 200u) << c.name << ": " << a.body;
      EXPECT_TRUE(a.body.ends_with("project=" + c.project)) << c.name << ": " << a.body;
    } else {
      EXPECT_EQ(a.status, 404u) << c.name;
      EXPECT_EQ(a.code, "ProjectError::1000") << c.name;
      // The message repeats the segment just as it was sent, tilde included, and an invalid name
      // gets the same 404 as an unknown one.
      EXPECT_EQ(a.description, "Project `" + c.segment + "` not found") << c.name;
    }
  }
}

TEST_F(RouteLayers, ProjectLayerRunsOnlyWhereAttachedAndAfterTheBearerLayer) {
  std::string token = "Bearer " + login();
  // No token: the bearer layer answers before the project is looked up.
  EXPECT_EQ(get("/api/v1/projects/nobody/collections", std::nullopt).code, "AuthError::4001");
  // A route outside the resolver sees no project.
  auto plain = get("/api/v1/projects/nobody", token);
  EXPECT_EQ(plain.status, 200u);
  EXPECT_TRUE(plain.body.ends_with("project=-")) << plain.body;
  auto missing = get("/api/v1/scoped-without-project", token);
  EXPECT_EQ(missing.status, 404u);
  // The code differs from the 1000 of an unknown project: here there was no segment to look up.
  EXPECT_EQ(missing.code, "ProjectError::1001");
  EXPECT_EQ(missing.description, "`{project}` path segment is missing or empty");
}

TEST_F(RouteLayers, AProjectLookupThatFailsIsAnInternalError) {
  std::string token = "Bearer " + login();
  // Sessions are cached; the catalog goes away under the project lookup.
  EXPECT_EQ(get("/api/v1/whoami", token).status, 200u);
  sql("ALTER VIEW projects_active RENAME TO projects_active_moved");
  auto a = get("/api/v1/projects/anything/collections", token);
  // The view is put back straight after the request, before any expectation, since later tests
  // share this catalog.
  sql("ALTER VIEW projects_active_moved RENAME TO projects_active");
  // A lookup that breaks must not pass for a missing project, so this is a 500 and not a 404, and
  // the description gives away nothing of the SQL error.
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.code, "SqlError::5000");
  EXPECT_EQ(a.description, "An internal error occurred");
}

} // namespace route_layers_test

namespace route_layers_test {

TEST_F(RouteLayers, SessionsThatCannotBeLoadedRefuseEveryTokenAndAreNotCached) {
  std::string token = "Bearer " + login();
  // login() has to come first, since it inserts into this table. No request has been made yet, so
  // nothing is cached and the next one must load from a table that is gone.
  sql("ALTER TABLE sessions RENAME TO sessions_moved");
  CapturedLog log({"qx_apiserver::layers::authorization"});
  auto refused = get("/api/v1/whoami", token);
  sql("ALTER TABLE sessions_moved RENAME TO sessions");
  // Unlike a failing project lookup, which answers 500, a failing session load gives the same 401
  // as a bad token. The cause appears only in the log.
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.code, "AuthError::4000");
  EXPECT_EQ(refused.description, "Authentication failed");
  EXPECT_NE(log.text().find("error Could not get session: "), std::string::npos) << log.text();
  // The failed load left nothing behind: the next request loads again.
  EXPECT_EQ(get("/api/v1/whoami", token).status, 200u);
}

} // namespace route_layers_test
