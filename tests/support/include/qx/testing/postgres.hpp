#pragma once
// The throwaway PostgreSQL cluster that ctest starts once per run for the tests labelled "db".

#include <string>
#include <utility>
#include <vector>

namespace qx::testing {

struct PostgresFixture {
  std::string host; // the private socket folder: the cluster listens on no TCP port
  int port = 0;     // names the socket file in it
  std::string database;
  std::string superuser;
  std::string owner_role; // owns the test database and its schemas
  std::string owner_password;
  std::string app_role; // neither superuser nor BYPASSRLS: row-level security applies
  std::string app_password;

  // A libpq connection string for one of the roles above, on the socket.
  std::string conninfo(const std::string& role, const std::string& password) const;
  std::string owner() const { return conninfo(owner_role, owner_password); }
  std::string app() const { return conninfo(app_role, app_password); }
  // The same as libpq keyword/value pairs; the superuser needs no password on the socket.
  std::vector<std::pair<std::string, std::string>> settings(const std::string& role, const std::string& password) const;
};

// Reads the fixture's details from the file named by QX_TEST_PG_INFO; fails the test when absent.
const PostgresFixture& postgres();

} // namespace qx::testing
