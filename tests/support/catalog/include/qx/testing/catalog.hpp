#pragma once
// A catalog installed on the test PostgreSQL under a schema, owner and application role of its own,
// with the owner's views on it: statements run with every project visible (to seed and inspect
// rows) and the serving pools of the application role.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/component.hpp"
#include "qx/database/pg.hpp"
#include "qx/database/serving.hpp"

namespace qx::testing {

// The admin password hash the catalogs are installed with; it is a well-formed hash that no test
// logs in with.
inline const std::string catalog_admin_hash =
    "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

// Two projects with a group each; in the first a collection, a function, an execution and a
// transaction. The ids are short texts: 'p1', 'p2', 'g1', 'g2', 'c1', 'fv1', 'e1' and 't1'.
std::string two_projects_sql();

class TestCatalog {
public:
  // Empty until provisioned; suites that share one catalog keep it in a static member.
  TestCatalog() = default;

  // A new schema with its owner and application role, named "<prefix>_<pid>_<n>",
  // "<prefix>_owner_<pid>_<n>" and "<prefix>_app_<pid>_<n>"; the catalog is not installed yet.
  static TestCatalog provision(std::string_view prefix);
  // The same with the catalog installed; throws when the install fails.
  static TestCatalog installed(std::string_view prefix, const std::string& admin_hash = catalog_admin_hash);

  // Installs the catalog as the server's upgrade does, with the admin password hash setting in
  // force; commits only when the upgrade succeeds.
  database::DbResult<void> install(const std::string& admin_hash = catalog_admin_hash) const;

  const std::string& schema() const { return params_.schema; }
  // Connection settings of the schema's owner.
  database::PgSettings owner() const;
  // Pool settings of the application role on the schema.
  database::ServingPoolSettings serving(std::uint32_t max_connections = 2) const;
  // The serving pools on the current executor; throws when they cannot be opened.
  boost::asio::awaitable<std::shared_ptr<database::ServingPool>> open_serving(std::uint32_t max_connections = 2) const;

  // An owner connection on the schema, every project visible when `bypass_rls`; throws on failure.
  boost::asio::awaitable<std::unique_ptr<database::PgConnection>> connect(bool bypass_rls = true) const;

  // Statements run as the owner with every project visible.
  database::PgResultOf<std::uint64_t> try_sql(const std::string& statements) const;
  // The same; throws with the error and the statements when they fail.
  void sql(const std::string& statements) const;

  // The rows of a query as the owner with every project visible; throws on failure.
  database::PgRows rows(const std::string& query, const std::vector<database::PgParam>& params = {},
                        database::PgFormat format = database::PgFormat::Text) const;
  // Every row of a query, each value as text ("<null>" for NULL).
  std::vector<std::vector<std::string>> texts(const std::string& query,
                                              const std::vector<database::PgParam>& params = {}) const;
  // The first column of every row of a query, as text ("<null>" for NULL).
  std::vector<std::string> column(const std::string& query) const;

private:
  // "SET search_path TO <schema>"
  std::string search_path() const;
  // The search path, and row-level security bypassed: every project visible.
  std::string bypass() const;

  database::ProvisionParams params_;
};

} // namespace qx::testing
