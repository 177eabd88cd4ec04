#pragma once
// What the scheduler's db tests share: a catalog of the suite's own, a file queue and storage in a
// folder of each test's own, earlier tests' runs finished so that a tick sees only the test's, a
// function version with a table it writes, and a locked start message as the request tick puts it.

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/bridge/provider.hpp"
#include "qx/objects/clock.hpp"
#include "qx/records/worker_messages.hpp"
#include "qx/storage/storage.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/run_graph.hpp"
#include "qx/testing/service_catalog.hpp"

namespace scheduler_fixture {

// `Suite` names its catalog (`catalog_name`) and the prefix of its tests' folders (`folder_prefix`).
template <class Suite> class SchedulerFixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    using namespace qx::objects;
    (void)PhysicalFunctionRunId::init(std::nullopt);
    (void)PhysicalTableDataVersionId::init(std::nullopt);
    (void)WorkerId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed(Suite::catalog_name);
  }

  void SetUp() override {
    namespace fs = std::filesystem;
    folder_ = fs::temp_directory_path() / (std::string(Suite::folder_prefix) + qx::testing::new_id());
    fs::create_directories(folder_ / "msg" / "planned");
    fs::create_directories(folder_ / "storage");
    bridge_ = std::make_shared<qx::bridge::FileBridgeProvider>(
        qx::bridge::FileBridgeFolders{folder_ / "etc", folder_ / "connections", folder_ / "msg" / "planned"},
        blocking_.get_executor());
    const qx::storage::MountDef root{"root", "/", "file://" + (folder_ / "storage").string() + "/", std::nullopt};
    storage_ = std::make_shared<qx::storage::Storage>(
        qx::storage::Storage::create(std::span<const qx::storage::MountDef>(&root, 1)).value());
    // Earlier tests' runs are finished, so that each test sees only its own.
    catalog_.sql("UPDATE logical_function_runs SET status = 'C' WHERE status IN ('S', 'RS');"
                 "UPDATE physical_function_runs SET status = 'D' WHERE status = 'RR';");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path planned() const { return folder_ / "msg" / "planned"; }

  // The function version of the graph with a table it writes; the version's stage and bundle are
  // identifiers, as a stored version's are.
  static std::string with_output_table(const qx::testing::RunGraph& graph, const std::string& name = "out",
                                       const std::string& status = "A") {
    using qx::testing::new_id;
    const std::string table_id = new_id();
    catalog_.sql(
        fmt::format("UPDATE functions SET stage_id = '{}', bundle_id = '{}', storage_version = 'V1' WHERE id = '{}';",
                    new_id(), new_id(), graph.function_version));
    catalog_.sql(fmt::format("INSERT INTO tables (id, project_id, collection_id, table_id, name, function_id, "
                             "function_version_id, function_param_pos, private, partitioned, defined_on, "
                             "defined_by_id, status, table_type) SELECT '{}', project_id, collection_id, '{}', '{}', "
                             "function_id, id, 0, false, false, now(), '{}', '{}', 'R' FROM functions WHERE id = '{}';",
                             new_id(), table_id, name, qx::testing::admin_id, status, graph.function_version));
    return table_id;
  }

  // A locked function message for the attempt, as the request tick puts it.
  void put_function_message(const std::string& worker, const std::string& attempt,
                            qx::bridge::MessageAction action = qx::bridge::MessageAction::Start) {
    using namespace qx::objects;
    namespace records = qx::records;
    const auto url = records::AbsoluteUrl::parse("file:///x/").value();
    const records::Location location{url, std::nullopt};
    records::FunctionInfo info{ProjectId::new_id(),
                               CollectionId::new_id(),
                               CollectionName::try_from("c").value(),
                               FunctionVersionId::parse("fv20260101-1").value(),
                               AtTime(unique_utc_now()),
                               FunctionName::try_from("f").value(),
                               PhysicalFunctionRunId::parse(attempt).value(),
                               location,
                               location,
                               TriggeredOn(unique_utc_now()),
                               TransactionId::parse("tx20260101-1").value(),
                               ExecutionId::parse("ep20260101-1").value(),
                               std::nullopt,
                               location,
                               location,
                               AtTime(unique_utc_now())};
    records::FunctionInput input{std::move(info), {}, {}, {}, {}};
    qx::bridge::RequestMessagePayload payload{
        qx::bridge::WorkerClass::Ephemeral,
        "function",
        worker,
        action,
        {},
        std::nullopt,
        records::to_yaml_node(
            records::WorkerInput{records::Variant<"Function", records::FunctionInput>{std::move(input)}})};
    ASSERT_TRUE(bridge_->messaging().put_now(worker, qx::bridge::OrchestratorRequestMessagePayload{payload}));
  }

  static inline qx::testing::TestCatalog catalog_;
  static inline boost::asio::thread_pool blocking_{1};
  std::filesystem::path folder_;
  std::shared_ptr<qx::bridge::FileBridgeProvider> bridge_;
  std::shared_ptr<qx::storage::Storage> storage_;
};

} // namespace scheduler_fixture
