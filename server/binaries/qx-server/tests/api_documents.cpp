// Writes the API description documents of the route table, and the route table itself, for the test
// that checks them with an OpenAPI validator of its own: for each security mode, the documents
// "<mode>-public.json", "<mode>-internal.json", "<mode>-agent.json" and the routes "<mode>-routes.json"
// in the folder given. The server itself writes and serves no description.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>

#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/resources.hpp"
#include "qx/security/hashing_pool.hpp"
#include "qx/tables/table_sample.hpp"
#include "qz/aiagent/routes.hpp"

namespace {

namespace json = boost::json;
using namespace qx;

json::array routes_of(const apiserver::Router& router, std::string_view server) {
  json::array out;
  for (const apiserver::RoutedOperation& r : router.routed())
    out.push_back(json::object{
        {"server", server}, {"method", apiserver::method_name(r.method)}, {"path", "/api/v1" + r.path}, {"id", r.id}});
  return out;
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  apiserver::Resources resources;
  resources.blocking = std::make_shared<boost::asio::thread_pool>(1);
  resources.hashing = std::make_shared<security::HashingPool>(1, 0);
  resources.samples =
      std::make_shared<const tables::SampleBounds>(tables::sample_bounds(std::chrono::seconds(60), 64 * 1024 * 1024));
  for (auto [mode, name] :
       {std::pair{objects::SecurityMode::Rbac, "rbac"}, {objects::SecurityMode::Simple, "simple"}}) {
    apiserver::RouteGroups groups = apiserver::route_groups(resources, mode);
    // Described only: no request reaches the services, so they need no pool.
    qz::aiagent::agent_store_routes(groups, qz::aiagent::AgentStoreServices({}, nullptr, nullptr));
    for (const auto& [document, text] : apiserver::openapi::documents(groups.described))
      write(folder / (std::string(name) + "-" + document + ".json"), text);
    json::array routes;
    for (const auto* router : {&groups.unauthenticated, &groups.main, &groups.project})
      for (auto& r : routes_of(*router, "public"))
        routes.push_back(r);
    for (auto& r : routes_of(groups.internal, "internal"))
      routes.push_back(r);
    write(folder / (std::string(name) + "-routes.json"), json::serialize(routes));
  }
  return 0;
}
