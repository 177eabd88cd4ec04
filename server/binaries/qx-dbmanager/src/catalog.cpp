/*
 * Creates or upgrades one of two database components, the catalog or the agent store, through a
 * shared pair of coroutines. A Target carries what differs between the two, and the four public
 * functions at the end just pick one. Both coroutines settle the names and the baseline before
 * they open a connection, so bad input of that kind leaves the database untouched. Creating
 * provisions roles and schema over a privileged connection and then works as the owner; upgrading
 * works as the owner from the start. Both end in install_or_upgrade, which does the schema work in
 * one transaction.
 */
#include "catalog.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/database/component.hpp"
#include "qx/objects/types/basic/password.hpp"
#include "qx/queries/catalog_setup.hpp"
#include "qx/schema/catalog.hpp"
#include "qz/aiagent/baseline.hpp"
#include "qz/aiagent/component.hpp"
#include "secrets.hpp"

namespace qx::dbmanager {

namespace asio = boost::asio;
using database::DbError;
using database::PgSettings;
using V = DbError::Variant;

namespace {

// An exported but empty variable counts as unset, so an empty QX_DB_OWNER_PASSWORD falls through
// to the password file instead of giving an empty password.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::optional<std::string>(v) : std::nullopt;
}

std::unexpected<Failure> fail(const DbError& e) { return std::unexpected(Failure{1, e.message()}); }
std::unexpected<Failure> config_error(std::string text) { return std::unexpected(Failure{2, std::move(text)}); }

struct Names {
  std::string schema, owner, app_role;
};

// What `create` and `upgrade` act on: the catalog, whose schema is named after the database, or the
// agent store, whose schema has a fixed name and which is seeded from its baseline.
struct Target {
  const database::DatabaseComponent& component;
  std::string_view what, title; // for the operator, within and at the start of a sentence
  std::string_view command;     // the subcommand group: "db" or "aiagent"
  // Also tells create_target that this is the catalog, and so whether an administrator password is
  // needed.
  bool schema_from_database;
  bool seeded_from_baseline;
};

Target catalog_target() {
  schema::register_apiserver_component();
  return {schema::apiserver_component(), "the catalog", "The catalog", "db", true, false};
}
Target agent_store_target() {
  qz::aiagent::register_agent_store_component();
  return {qz::aiagent::agent_store_component(), "the agent store", "The agent store", "aiagent", false, true};
}

using Baseline = std::vector<qz::aiagent::SeedStatement>;

// Where a baseline file's name came from, and which setting names another.
std::string baseline_file_hint(std::string_view variable, std::string_view holds) {
  if (qz::aiagent::baseline_env_path(variable))
    return fmt::format("{} names this file; set it to the {} (JSON lines)", variable, holds);
  return fmt::format("the agent package's resolver named this file; set {} to the {} (JSON lines) to use another",
                     variable, holds);
}

// The words "nothing was changed" hold because create_target and upgrade_target read the baseline
// before they connect or write a password file. Keep that order if steps are moved.
std::unexpected<Failure> baseline_failure(std::string reason) {
  return config_error(fmt::format("The agent store's baseline is not usable, nothing was changed: {}", reason));
}

// The baseline located, read and parsed, before anything is changed: a store created without it
// would be left half made.
std::expected<Baseline, Failure> read_baseline() {
  using namespace qz::aiagent;
  auto paths = baseline_paths();
  if (!paths)
    return baseline_failure(paths.error().message);
  auto documents = baseline_file_read(paths->documents);
  if (!documents)
    return baseline_failure(fmt::format("{}; {}", documents.error().message,
                                        baseline_file_hint(baseline_file_variable, "registry documents' file")));
  auto embeddings = baseline_file_read(paths->embeddings);
  if (!embeddings)
    return baseline_failure(fmt::format("{}; {}", embeddings.error().message,
                                        baseline_file_hint(baseline_embeddings_file_variable, "embeddings' file")));
  auto statements = baseline_seed_statements(*documents, *embeddings);
  if (!statements)
    return baseline_failure(fmt::format("{}; mend the file, or set {} and {} to other baseline files",
                                        statements.error().message, baseline_file_variable,
                                        baseline_embeddings_file_variable));
  return std::move(*statements);
}

// Two layers: the outer failure means a baseline was needed and could not be read, an empty inner
// optional means the target has none. install_or_upgrade later tests the inner one to choose
// between seeding and the final hook.
std::expected<std::optional<Baseline>, Failure> baseline_of(const Target& target) {
  if (!target.seeded_from_baseline)
    return std::nullopt;
  auto baseline = read_baseline();
  if (!baseline)
    return std::unexpected(baseline.error());
  return std::optional<Baseline>(std::move(*baseline));
}

// Names go into DO blocks and identifiers: "$$" would end a block's body early, and PostgreSQL would
// silently cut a name longer than 63 bytes.
std::expected<Names, Failure> resolve_names(const DbOptions& o, const Target& target) {
  // With just --dbname shop given, the schema becomes shop_apiserver, the owner shop_apiserver
  // too, and the application role its default. With --schema sales the database name is not looked
  // at and the owner becomes sales.
  std::string schema;
  if (o.schema) {
    schema = *o.schema;
  } else if (!target.schema_from_database) {
    schema = std::string(target.component.schema_name());
  } else {
    // libpq's own default for the database name is not consulted here: without --schema, --dbname
    // or PGDATABASE the schema cannot be derived.
    auto dbname = o.dbname ? o.dbname : env("PGDATABASE");
    if (!dbname)
      return fail(DbError::of(V::MissingSchema));
    // The suffix takes 10 bytes, so a database name of up to 53 bytes passes the 63-byte check
    // below; one of 54 needs an explicit --schema.
    schema = *dbname + "_apiserver";
  }
  Names n{schema, "", o.app_role.value_or(std::string(database::default_app_role))};
  n.owner = o.owner.value_or(n.schema);
  // The checks run on the resolved names, so derived defaults are covered as well as given
  // options.
  for (const auto* name : {&n.schema, &n.owner, &n.app_role}) {
    if (name->empty())
      return config_error("role and schema names must not be empty");
    if (name->find("$$") != std::string::npos)
      return config_error(fmt::format("role or schema name '{}' must not contain \"$$\"", *name));
    if (name->size() > 63)
      return fail(DbError::with_text(V::IdentifierTooLong, *name));
  }
  return n;
}

// Unset options are left out rather than sent empty, so libpq fills them from the PG* variables or
// its defaults. The privileged and the owner's connection share host, port and database and differ
// in user and password.
PgSettings connection(const DbOptions& o, std::optional<std::string> user, std::optional<std::string> password) {
  PgSettings s;
  if (o.host)
    s.emplace_back("host", *o.host);
  if (o.port)
    s.emplace_back("port", *o.port);
  if (o.dbname)
    s.emplace_back("dbname", *o.dbname);
  if (user)
    s.emplace_back("user", *user);
  if (password)
    s.emplace_back("password", *password);
  s.emplace_back("application_name", "qx_dbmanager");
  return s;
}

// The privileged connection: PGPASSWORD or ~/.pgpass, else a local instance's password file.
PgSettings server_connection(const DbOptions& o) {
  // An explicit password setting takes precedence over PGPASSWORD in libpq, so the file is read
  // just when that variable is unset or empty. A missing folder or unreadable file is no error
  // here: the setting stays out and libpq tries its own sources.
  std::optional<std::string> password;
  const auto user = o.server_user ? o.server_user : env("PGUSER");
  if (!env("PGPASSWORD"))
    if (auto dir = resolve_data_dir(o.data_dir))
      if (auto p = read_secret_file(owner_password_file(*dir, user.value_or("postgres"))))
        password = *p;
  return connection(o, user, password);
}

// The owner's password: QX_DB_OWNER_PASSWORD, else the local instance's file; `create` may make one.
std::expected<std::string, Failure> owner_password(const DbOptions& o, const Names& n, bool may_create, bool& created) {
  // The variable is looked at before the data folder, so a remote server needs no local folder for
  // this.
  if (auto p = env("QX_DB_OWNER_PASSWORD"))
    return *p;
  auto dir = resolve_data_dir(o.data_dir);
  if (!dir)
    return config_error(fmt::format("No password for the owner role '{}': set QX_DB_OWNER_PASSWORD, or name a local "
                                    "instance's data folder (--data-dir, QX_DATABASE_DIR or QX_URI_REPOSITORY) "
                                    "beside which its password file lies",
                                    n.owner));
  const auto file = owner_password_file(*dir, n.owner);
  // A file that exists but cannot be read ends the run. Going on to generate a password would
  // replace one that the owner role may already use.
  if (std::error_code ec; std::filesystem::exists(file, ec)) {
    auto p = read_secret_file(file);
    if (!p)
      return fail(DbError::with_text(V::EmbeddedPostgres, p.error()));
    return *p;
  }
  // upgrade_target passes false, since it does not provision the role and a password made up here
  // would not match the server's.
  if (!may_create)
    return config_error(fmt::format("No password for the owner role '{}': set QX_DB_OWNER_PASSWORD (the local "
                                    "instance's password file {} does not exist)",
                                    n.owner, file.string()));
  const auto password = generate_password();
  // Saved before the password reaches the server. If provisioning then fails, the next create
  // finds the file and uses the same password.
  if (auto w = write_secret_file(file, password); !w)
    return fail(DbError::with_text(V::EmbeddedPostgres, w.error()));
  created = true;
  return password;
}

struct AdminPassword {
  std::string hash;
  std::optional<std::string> generated; // shown once when we made it up
};

// The administrator's stored hash has one form: the fixed parameters, a 22-character salt and a
// 43-character hash, both base64 without padding; 97 characters in all.
bool is_admin_phc_hash(std::string_view text) {
  // The prefix has 31 characters, and 31 + 22 + 1 + 43 gives the 97. Unpadded base64 turns 16
  // bytes into 22 characters and 32 bytes into 43.
  constexpr std::string_view prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  auto base64 = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
  };
  // This exact length test must precede the slicing: it leaves 66 characters after the prefix, so
  // index 22 and the substr from 23 are within range.
  if (text.size() != prefix.size() + 22 + 1 + 43 || !text.starts_with(prefix))
    return false;
  std::string_view rest = text.substr(prefix.size());
  return base64(rest.substr(0, 22)) && rest[22] == '$' && base64(rest.substr(23));
}

// Takes the first source that is set: the ready hash, the password file, QX_ADMIN_PASSWORD, then a
// generated password. A ready hash returns early, since the login rules apply to plain text, which
// it does not reveal; the other three share the same check and hashing.
std::expected<AdminPassword, Failure> admin_password(const DbOptions& o) {
  if (auto hash = env("QX_ADMIN_PASSWORD_HASH")) {
    if (!is_admin_phc_hash(*hash))
      return config_error("QX_ADMIN_PASSWORD_HASH must be an Argon2id hash in PHC form: "
                          "$argon2id$v=19$m=19456,t=2,p=1$ followed by a 22-character base64 salt, \"$\" and a "
                          "43-character base64 hash (97 characters)");
    return AdminPassword{*hash, std::nullopt};
  }
  std::optional<std::string> password;
  std::optional<std::string> generated;
  if (o.admin_password_file) {
    // Once a file is named it is binding: if it cannot be read, QX_ADMIN_PASSWORD is not tried
    // instead.
    auto p = read_secret_file(*o.admin_password_file);
    if (!p)
      return config_error(p.error());
    password = *p;
  } else if (auto p = env("QX_ADMIN_PASSWORD")) {
    password = *p;
  } else {
    generated = generate_password();
    password = generated;
  }
  // A password that no login would take would lock the administrator out for good.
  if (auto checked = objects::Password::try_from(*password); !checked)
    return config_error(fmt::format("the administrator password (--admin-password-file or QX_ADMIN_PASSWORD) "
                                    "cannot be used to log in: {}",
                                    checked.error().message()));
  auto hash = hash_password(*password);
  if (!hash)
    return config_error("cannot hash the administrator password: " + hash.error());
  return AdminPassword{*hash, generated};
}

// Whether the schema already holds a catalog with a recorded version.
asio::awaitable<std::expected<bool, DbError>> catalog_present(database::PgPool& pool, const std::string& schema) {
  // An error is kept apart from false, because create_target reads false as leave to provision and
  // upgrade_target as nothing to upgrade. The caller must keep the referenced pool and schema name
  // alive until the await ends.
  auto conn = co_await pool.acquire();
  if (!conn)
    co_return std::unexpected(DbError::with_driver(V::FailedToConnectToDatabase, std::move(conn).error()));
  auto r = co_await queries::run_text(**conn, queries::catalog_system_table_in(schema));
  if (!r)
    co_return std::unexpected(DbError::with_driver(V::SqlError, std::move(r).error()));
  co_return r->rows() > 0;
}

asio::awaitable<std::expected<std::shared_ptr<database::PgPool>, DbError>> open(PgSettings settings,
                                                                                std::vector<std::string> after) {
  const database::PoolOptions options;
  auto pool = co_await database::PgPool::open(std::move(settings), options, std::move(after));
  if (!pool)
    co_return std::unexpected(DbError::with_driver(V::FailedToConnectToDatabase, std::move(pool).error()));
  co_return *pool;
}

// check_upgrader, then upgrade in one transaction on the owner's connection, commit, final hook (the
// agent store's: seeding the baseline read beforehand).
asio::awaitable<std::expected<void, DbError>> install_or_upgrade(const database::DatabaseComponent& component,
                                                                 const database::ComponentConnection& conn,
                                                                 const std::optional<std::string>& admin_hash,
                                                                 const std::optional<Baseline>& baseline) {
  QX_CO_CHECK(co_await component.check_upgrader(conn));
  auto c = co_await conn.pool->acquire();
  if (!c)
    co_return std::unexpected(DbError::with_driver(V::FailedToCreateOrUpgradeDatabaseSchema, std::move(c).error()));
  // The connection moves into the transaction, so c must not be used after this; the setting and
  // the upgrade go through tx->connection().
  auto tx = co_await database::PgTransaction::begin(std::move(*c));
  if (!tx)
    co_return std::unexpected(DbError::with_driver(V::FailedToCreateOrUpgradeDatabaseSchema, std::move(tx).error()));
  // Set on the transaction's own connection and before upgrade, since the value ends with the
  // transaction. It is present when the catalog is created and empty in an upgrade or for the
  // agent store.
  if (admin_hash) {
    // The hash travels as a bound value into a transaction-local setting that the seed row reads.
    const auto setting = queries::transaction_setting(std::string(schema::admin_password_hash_setting), *admin_hash);
    if (auto r = co_await queries::run_text(tx->connection(), setting); !r)
      co_return std::unexpected(DbError::with_driver(V::FailedToCreateOrUpgradeDatabaseSchema, std::move(r).error()));
  }
  // An error here returns before the commit, so a half-done install is not made permanent.
  QX_CO_CHECK(co_await component.upgrade(conn, tx->connection()));
  if (auto r = co_await tx->commit(); !r)
    co_return std::unexpected(DbError::with_driver(V::FailedToCreateOrUpgradeDatabaseSchema, std::move(r).error()));
  // Seeding goes through the pool and not the transaction, so the new tables must be committed
  // first. If seeding fails, the schema stays in place, and the upgrade command seeds again.
  if (baseline)
    co_return co_await qz::aiagent::run_seeding(*conn.pool, *baseline);
  co_return co_await component.final_hook(conn);
}

} // namespace

// Outside the unnamed namespace because embedded.cpp resolves the folder the same way. With
// QX_URI_REPOSITORY=/srv/qx the result is /srv/qx/database, while the option and QX_DATABASE_DIR
// are taken as they stand. Callers decide what an empty result means.
std::optional<std::filesystem::path> resolve_data_dir(const std::optional<std::filesystem::path>& option) {
  if (option)
    return option;
  if (auto dir = env("QX_DATABASE_DIR"))
    return std::filesystem::path(*dir);
  if (auto repository = env("QX_URI_REPOSITORY"))
    return std::filesystem::path(*repository) / "database";
  return std::nullopt;
}

namespace {

// Takes its arguments by value because a coroutine may run after the caller's own objects are
// gone. Lasting steps come late: input checks, the presence check, the password file,
// provisioning, then the install as owner.
asio::awaitable<std::expected<std::string, Failure>> create_target(DbOptions o, Target target) {
  const auto& component = target.component;
  auto names = resolve_names(o, target);
  if (!names)
    co_return std::unexpected(names.error());
  // Only the catalog holds the administrator.
  std::optional<AdminPassword> admin;
  if (target.schema_from_database) {
    auto given = admin_password(o);
    if (!given)
      co_return std::unexpected(given.error());
    admin = std::move(*given);
  }
  auto baseline = baseline_of(target);
  if (!baseline)
    co_return std::unexpected(baseline.error());

  const std::vector<std::string> no_statements;
  auto server = co_await open(server_connection(o), no_statements);
  if (!server)
    co_return fail(server.error());
  // Must precede owner_password, which may write a file: a refused create then leaves none behind.
  auto present = co_await catalog_present(**server, names->schema);
  if (!present)
    co_return fail(present.error());
  if (*present)
    co_return std::unexpected(Failure{
        1, fmt::format("Cannot create the database: {0} in schema '{1}' already present. Create provisions a fresh "
                       "database; run 'qx_dbmanager {2} upgrade' to bring an existing one up to date, or drop the "
                       "schema (DROP SCHEMA \"{1}\" CASCADE) to create it anew.",
                       target.what, names->schema, target.command)});

  bool created_file = false;
  auto password = owner_password(o, *names, true, created_file);
  if (!password)
    co_return std::unexpected(password.error());
  const database::ProvisionParams params{names->schema, names->owner, *password, names->app_role};
  if (auto r = co_await component.provision(**server, params); !r)
    co_return fail(r.error());
  (*server)->close();

  // The name is quoted because resolve_names lets upper case, spaces and quote marks through,
  // which PostgreSQL would otherwise fold or misread.
  const std::vector<std::string> on_schema = {"SET search_path TO " + database::quote_identifier(names->schema)};
  // Opened after provisioning, since the role and schema may not exist before it. PostgreSQL makes
  // the creating role the owner of new tables, hence the second connection.
  auto owner = co_await open(connection(o, names->owner, *password), on_schema);
  if (!owner)
    co_return fail(owner.error());
  const database::ComponentConnection conn{names->app_role, names->schema, *owner};
  std::optional<std::string> admin_hash;
  if (admin)
    admin_hash = admin->hash;
  if (auto r = co_await install_or_upgrade(component, conn, admin_hash, *baseline); !r)
    co_return fail(r.error());
  (*owner)->close();

  std::string report = fmt::format("Created {} in schema '{}' (owner '{}', application role '{}').\n", target.what,
                                   names->schema, names->owner, names->app_role);
  // A true created_file implies that owner_password resolved a data folder, so the optional has a
  // value here.
  if (created_file)
    report += fmt::format("The owner's password is in {}.\n",
                          owner_password_file(*resolve_data_dir(o.data_dir), names->owner).string());
  if (admin && admin->generated)
    report += fmt::format("Administrator 'admin' password (shown only now): {}\n", *admin->generated);
  co_return report;
}

asio::awaitable<std::expected<std::string, Failure>> upgrade_target(DbOptions o, Target target) {
  const auto& component = target.component;
  auto names = resolve_names(o, target);
  if (!names)
    co_return std::unexpected(names.error());
  auto baseline = baseline_of(target);
  if (!baseline)
    co_return std::unexpected(baseline.error());
  bool created_file = false;
  auto password = owner_password(o, *names, false, created_file);
  if (!password)
    co_return std::unexpected(password.error());
  // PostgreSQL accepts a search_path that names an absent schema, so it is the presence check
  // below that detects a missing one.
  const std::vector<std::string> on_schema = {"SET search_path TO " + database::quote_identifier(names->schema)};
  auto owner = co_await open(connection(o, names->owner, *password), on_schema);
  if (!owner)
    co_return fail(owner.error());
  auto present = co_await catalog_present(**owner, names->schema);
  if (!present)
    co_return fail(present.error());
  if (!*present)
    co_return std::unexpected(
        Failure{1, fmt::format("Cannot upgrade the database: {} in schema '{}' missing. Upgrade works on an existing "
                               "database; run 'qx_dbmanager {} create' to provision it first.",
                               target.what, names->schema, target.command)});
  const database::ComponentConnection conn{names->app_role, names->schema, *owner};
  if (auto r = co_await install_or_upgrade(component, conn, std::nullopt, *baseline); !r)
    co_return fail(r.error());
  (*owner)->close();
  // The version comes from the program's own schema source; it is not read back from the database.
  co_return fmt::format("{} in schema '{}' is at schema version {}.\n", target.title, names->schema,
                        component.schema_source().schema_version());
}

} // namespace

// A plain function, not a coroutine: the component is registered at the call, but the returned
// awaitable does nothing until it is awaited or spawned. The other three work alike.
asio::awaitable<std::expected<std::string, Failure>> create_catalog(DbOptions o) {
  return create_target(std::move(o), catalog_target());
}
asio::awaitable<std::expected<std::string, Failure>> upgrade_catalog(DbOptions o) {
  return upgrade_target(std::move(o), catalog_target());
}
asio::awaitable<std::expected<std::string, Failure>> create_agent_store(DbOptions o) {
  return create_target(std::move(o), agent_store_target());
}
asio::awaitable<std::expected<std::string, Failure>> upgrade_agent_store(DbOptions o) {
  return upgrade_target(std::move(o), agent_store_target());
}

} // namespace qx::dbmanager
