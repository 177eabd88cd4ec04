/*
 * Parses the key=value file named by QX_TEST_PG_INFO once per process and renders the result as
 * libpq connection strings or keyword/value pairs. Only the string form is quoted; the pairs carry
 * raw values.
 */
#include "qx/testing/postgres.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

namespace qx::testing {

namespace {
// Quotes a value for a libpq connection string: it's becomes 'it\'s', and an empty value becomes
// ''.
std::string quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "'";
}

PostgresFixture load() {
  const char* path = std::getenv("QX_TEST_PG_INFO");
  if (path == nullptr)
    throw std::runtime_error("QX_TEST_PG_INFO is not set: run the db tests through ctest");
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error(std::string("PostgreSQL fixture not running: no ") + path);
  std::map<std::string, std::string> kv;
  // Splits at the first '=', so owner_password=a=b yields a=b. Lines without '=' are skipped, and
  // a repeated key keeps its last value.
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos)
      kv[line.substr(0, eq)] = line.substr(eq + 1);
  PostgresFixture f;
  f.host = kv["host"];
  // A missing key reads as empty text, which makes stoi throw here.
  f.port = std::stoi(kv["port"]);
  f.database = kv["database"];
  f.superuser = kv["superuser"];
  f.owner_role = kv["owner_role"];
  f.owner_password = kv["owner_password"];
  f.app_role = kv["app_role"];
  f.app_password = kv["app_password"];
  return f;
}
} // namespace

std::string PostgresFixture::conninfo(const std::string& role, const std::string& password) const {
  return "host=" + quote(host) + " port=" + std::to_string(port) + " dbname=" + quote(database) +
         " user=" + quote(role) + " password=" + quote(password);
}

std::vector<std::pair<std::string, std::string>> PostgresFixture::settings(const std::string& role,
                                                                           const std::string& password) const {
  return {{"host", host}, {"port", std::to_string(port)}, {"dbname", database}, {"user", role}, {"password", password}};
}

const PostgresFixture& postgres() {
  // When load() throws, the static stays uninitialised and the next call tries again.
  static const PostgresFixture fixture = load();
  return fixture;
}

} // namespace qx::testing
