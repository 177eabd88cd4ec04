// Writes the API description documents of the route table, as the server assembles them and serves
// none of them: "public.json" (the public API), "internal.json" (the workers' API) and "agent.json"
// (the agent store and its proxy), OpenAPI 3.1 in JSON, into the folder given.
//
//   qx-api-documents FOLDER simple|rbac   the documents of one security mode (scripts/run writes these)
//   qx-api-documents FOLDER               both modes, "<mode>-public.json" and the others, with the route
//                                         table beside them ("<mode>-routes.json"), for the tests
//
// Exits 1, naming them, when two routes describe different schemas under one name.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>

#include "qx/apiserver/agent_proxy_routes.hpp"
#include "qx/apiserver/agent_store_routes.hpp"
#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/api_server_resources.hpp"
#include "qx/security/hashing_pool.hpp"
#include "qx/tables/table_sample.hpp"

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

bool write(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path part = path.string() + ".part";
  {
    std::ofstream out(part);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "qx-api-documents: cannot write %s\n", part.c_str());
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(part, path, error);
  if (error)
    std::fprintf(stderr, "qx-api-documents: cannot write %s: %s\n", path.c_str(), error.message().c_str());
  return !error;
}

// The route table of a security mode, as start-up builds it: described only, no request reaches a
// service, so they need no pool.
apiserver::RouteGroups route_table(const apiserver::ApiServerResources& resources, objects::SecurityMode mode) {
  apiserver::RouteGroups groups = apiserver::route_groups(resources, mode);
  qz::aiagent::agent_store_routes(groups, qz::aiagent::AgentStoreServices({}, nullptr, nullptr));
  auto agents = objects::AuthorityList::try_from({"127.0.0.1:2459"});
  qz::agent_proxy::agent_proxy_routes(groups, qz::agent_proxy::ProxySettings{*agents, "http://127.0.0.1:2457"});
  return groups;
}

} // namespace

int main(int argc, char** argv) {
  const std::string_view mode_name = argc == 3 ? argv[2] : "";
  const std::string_view first = argc >= 2 ? argv[1] : "";
  if (first == "--help" || first == "-h") {
    std::printf("usage: %s FOLDER [simple|rbac]\n", argv[0]);
    return 0;
  }
  // An option is never taken for the folder.
  if ((argc != 2 && argc != 3) || first.starts_with('-') ||
      (argc == 3 && mode_name != "simple" && mode_name != "rbac")) {
    std::fprintf(stderr, "usage: %s FOLDER [simple|rbac]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "qx-api-documents: cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  apiserver::ApiServerResources resources;
  resources.blocking = std::make_shared<boost::asio::thread_pool>(1);
  resources.hashing = std::make_shared<security::HashingPool>(1, 0);
  resources.samples =
      std::make_shared<const tables::SampleBounds>(tables::sample_bounds(std::chrono::seconds(60), 64 * 1024 * 1024));
  std::vector<std::pair<objects::SecurityMode, std::string_view>> modes;
  if (mode_name == "rbac" || mode_name.empty())
    modes.emplace_back(objects::SecurityMode::Rbac, "rbac");
  if (mode_name == "simple" || mode_name.empty())
    modes.emplace_back(objects::SecurityMode::Simple, "simple");
  bool whole = true;
  for (auto [mode, name] : modes) {
    apiserver::RouteGroups groups = route_table(resources, mode);
    for (const std::string& schema : apiserver::openapi::conflicting_schemas(groups.described)) {
      std::fprintf(stderr, "qx-api-documents: %s: two records are described under one schema name, %s\n", name.data(),
                   schema.c_str());
      whole = false;
    }
    const std::string prefix = mode_name.empty() ? std::string(name) + "-" : std::string();
    for (const auto& [document, text] : apiserver::openapi::documents(groups.described))
      whole = write(folder / (prefix + document + ".json"), text) && whole;
    if (!mode_name.empty())
      continue;
    json::array routes;
    for (const auto* router : {&groups.unauthenticated, &groups.main, &groups.project})
      for (auto& r : routes_of(*router, "public"))
        routes.push_back(r);
    for (auto& r : routes_of(groups.internal, "internal"))
      routes.push_back(r);
    whole = write(folder / (prefix + "routes.json"), json::serialize(routes)) && whole;
  }
  return whole ? 0 : 1;
}
