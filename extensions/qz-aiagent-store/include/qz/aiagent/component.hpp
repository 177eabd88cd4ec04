#pragma once
// The agent store's database component "aiagent" (schema "qx_aiagent"): its schema source, its
// start-up check (the stored schema version against version 1), its upgrade, its provisioning and
// its final hook, the baseline seeding. The server's start-up runs only the check; the database
// manager runs the rest.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/database/component.hpp"

namespace qz::aiagent {

namespace database = qx::database;
namespace asio = boost::asio;

class AgentStoreSchemaSource final : public database::SchemaSource {
public:
  static constexpr std::uint64_t version = 1;

  std::uint64_t schema_version() const override { return version; }
  database::Statements tables() const override;
  database::Statements triggers() const override { return {}; }
  database::Statements views() const override { return {}; }
  database::Statements indexes() const override;
  database::Statements seeds() const override { return {}; }
  database::Statements row_security() const override { return {}; }
  // The schema has had one version only: no statements for any target.
  std::optional<database::Statements> delta(std::uint64_t) const override { return database::Statements{}; }
  DerivedObjects derived_objects() const override { return {}; }
};

class AgentStoreComponent final : public database::DatabaseComponent {
public:
  std::string_view name() const override { return "aiagent"; }
  std::string_view schema_name() const override { return "qx_aiagent"; }
  const database::SchemaSource& schema_source() const override;

  // The agent store asks nothing more of the upgrading role.
  asio::awaitable<database::DbResult<void>> check_upgrader(const database::ComponentConnection& conn) const override;
  asio::awaitable<database::DbResult<void>> upgrade(const database::ComponentConnection& conn,
                                                    database::PgConnection& tx) const override;
  asio::awaitable<database::DbResult<void>> check(const database::ServingPool& pool) const override;
  // The baseline seeding, on the component's pool.
  asio::awaitable<database::DbResult<void>> final_hook(const database::ComponentConnection& conn) const override;
};

const AgentStoreComponent& agent_store_component();

// Adds the component to the database layer's registry (once; later calls do nothing). A program that
// works on the agent store calls it before it looks components up.
void register_agent_store_component();

// The stored schema version against the program's: 5003 when the row is missing or not a number,
// 5001 when older, 5002 when newer, 5009 for any other failed read.
asio::awaitable<database::DbResult<void>> agent_store_check(database::PgConnection& conn);

// Makes the schema current inside the caller's transaction (which it does not end): installs it on
// an empty schema, steps an older one forward, refuses a newer one, then grants the app role.
asio::awaitable<database::DbResult<void>> agent_store_upgrade(const database::ComponentConnection& conn,
                                                              database::PgConnection& tx);

// Runs each statement on its own, in order, logging each at debug level; the first failure ends it.
asio::awaitable<database::PgResultOf<void>> run_batch(database::PgConnection& conn,
                                                      const database::Statements& statements);

} // namespace qz::aiagent
