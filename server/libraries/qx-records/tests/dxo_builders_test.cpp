/*
 * Checks the builders of catalog rows. A caller sets members through pointers to them; build()
 * then fills the members that have defaults, such as new ids, statuses and clock times, and either
 * returns the row or an error naming a required member that was not set. A builder stays usable
 * after build(), whether it succeeded or failed, and several tests build twice from one to see
 * what is made anew. Some ids come from dated generators shared by the whole process, so an
 * environment sets these up before the tests, and counters are compared with earlier ones, not
 * with fixed numbers.
 */
#include "qx/records/builders.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace dxo_builders_test {

using namespace qx::objects;
using namespace qx::records;

// The dated generators are set up once per process, as the server does at start-up.
class Generators : public ::testing::Environment {
public:
  // Google Test runs this before the first test, so a build that draws a function version, worker,
  // run or data version id finds its generator set up. A new kind of dated id drawn by a builder
  // under test needs its line here.
  void SetUp() override {
    (void)FunctionVersionId::init(std::nullopt);
    (void)WorkerId::init(std::nullopt);
    (void)LogicalFunctionRunId::init(std::nullopt);
    (void)LogicalTableDataVersionId::init(std::nullopt);
  }
};
// The initialiser is what matters: it registers the environment during static initialisation,
// before the tests are run. Google Test takes ownership and deletes the object, so nothing here
// may delete it.
const auto* const generators = ::testing::AddGlobalTestEnvironment(new Generators);

AtTime at(std::int64_t ms) { return AtTime::from_millis(ms).value(); }

// A user builder with every field given but the skipped ones.
UserDBBuilder user_without(std::initializer_list<std::string_view> skipped) {
  // Names are compared as plain text. A misspelt name in skipped matches nothing, and the builder
  // then comes out complete, so a case that expects a failure would see a success.
  auto given = [&](std::string_view f) { return std::find(skipped.begin(), skipped.end(), f) == skipped.end(); };
  UserDBBuilder b;
  // One id serves as both creator and modifier, as in a row that its creator changed last.
  auto by = UserId::new_id();
  if (given("name"))
    b.set(&UserDB::name, UserName::from_stored("alice"));
  if (given("full_name"))
    b.set(&UserDB::full_name, FullName::from_stored("Alice"));
  if (given("email"))
    b.set(&UserDB::email, std::optional<Email>());
  if (given("created_on"))
    b.set(&UserDB::created_on, at(1));
  if (given("created_by_id"))
    b.set(&UserDB::created_by_id, by);
  if (given("modified_on"))
    b.set(&UserDB::modified_on, at(2));
  if (given("modified_by_id"))
    b.set(&UserDB::modified_by_id, by);
  if (given("password_hash"))
    b.set(&UserDB::password_hash, PasswordHash::from_stored("$argon2id$x"));
  if (given("password_set_on"))
    b.set(&UserDB::password_set_on, PasswordChangeTime(at(3).value()));
  if (given("password_must_change"))
    b.set(&UserDB::password_must_change, PasswordMustChange(false));
  if (given("enabled"))
    b.set(&UserDB::enabled, UserEnabled(true));
  // The system member is not set in any variant, so a complete builder still depends on its
  // default, which a later test finds to be false.
  return b;
}

TEST(CatalogRowBuilders, AnEmptyBuilderNamesItsFirstRequiredField) {
  struct Case {
    std::string error_type;
    std::string field;
    // The builders are unrelated types, so each case wraps its own in a callable with one common
    // signature.
    std::function<qx::Result<void>()> build;
  };
  // Drops the built row and keeps the success or the error, since the rows have different types
  // too.
  auto check = [](auto builder) -> qx::Result<void> {
    QX_TRY(builder.build());
    return {};
  };
  // The member named is the first one without a default. A worker's id is made by the builder
  // itself, for instance, so an empty WorkerDBBuilder reports project_id and not id.
  const Case cases[] = {
      {"SessionDBBuilderError", "user_id", [&] { return check(SessionDBBuilder()); }},
      {"RoleDBBuilderError", "name", [&] { return check(RoleDBBuilder()); }},
      {"GroupDBBuilderError", "name", [&] { return check(GroupDBBuilder()); }},
      {"UserDBBuilderError", "name", [&] { return check(UserDBBuilder()); }},
      {"UserRoleDBBuilderError", "user_id", [&] { return check(UserRoleDBBuilder()); }},
      {"FunctionDBBuilderError", "collection_id", [&] { return check(FunctionDBBuilder()); }},
      {"TableDBBuilderError", "collection_id", [&] { return check(TableDBBuilder()); }},
      {"TriggerDBBuilderError", "collection_id", [&] { return check(TriggerDBBuilder()); }},
      {"WorkerDBBuilderError", "project_id", [&] { return check(WorkerDBBuilder()); }},
      {"LogicalFunctionRunInputDBBuilderError", "collection_id",
       [&] { return check(LogicalFunctionRunInputDBBuilder()); }},
      {"LogicalFunctionRunPointerDBBuilderError", "project_id",
       [&] { return check(LogicalFunctionRunPointerDBBuilder()); }},
      {"LogicalTableDataVersionPointerDBBuilderError", "project_id",
       [&] { return check(LogicalTableDataVersionPointerDBBuilder()); }},
      {"LogicalFunctionRunDBBuilderError", "project_id", [&] { return check(LogicalFunctionRunDBBuilder()); }},
      {"LogicalTableDataVersionDBBuilderError", "project_id",
       [&] { return check(LogicalTableDataVersionDBBuilder()); }},
  };
  for (const auto& c : cases) {
    auto r = c.build();
    ASSERT_FALSE(r.has_value()) << c.error_type;
    EXPECT_EQ(r.error().domain(), c.error_type);
    // The code is the error type followed by its number, for example "RoleDBBuilderError::5000".
    EXPECT_EQ(r.error().code(), c.error_type + "::5000");
    // A member left unset is reported as an internal error, not as a fault of the request.
    EXPECT_EQ(r.error().api_error(), qx::ApiError::InternalError) << c.error_type;
    EXPECT_EQ(r.error().message(), "`" + c.field + "` must be initialized") << c.error_type;
  }
}

// The order of the record's fields decides, not the order in which they were skipped: without
// password_hash and full_name, full_name is reported because it comes first in the record.
TEST(CatalogRowBuilders, TheFirstMissingFieldInFieldOrderIsNamed) {
  struct Case {
    // The names stay alive as long as the array of cases because the list is written within the
    // braces that initialise it. Case objects copied into a vector would be left with lists whose
    // storage has ended.
    std::initializer_list<std::string_view> skipped;
    std::string field;
  };
  const Case cases[] = {
      {{"created_on", "enabled"}, "created_on"},
      {{"enabled"}, "enabled"},
      {{"password_hash", "full_name"}, "full_name"},
      {{"email"}, "email"}, // an optional field without default must be given, if only as absent
  };
  for (const auto& c : cases) {
    auto r = user_without(c.skipped).build();
    ASSERT_FALSE(r.has_value()) << c.field;
    EXPECT_EQ(r.error().message(), "`" + c.field + "` must be initialized");
  }
}

TEST(CatalogRowBuilders, AUserWithAnAbsentEmailBuildsWithDefaults) {
  auto user = user_without({}).build().value();
  EXPECT_FALSE(user.email.has_value());
  EXPECT_FALSE(user.system.value());
  EXPECT_EQ(user.name.str(), "alice");
}

TEST(CatalogRowBuilders, ARoleWithOnlyItsRequiredFieldsIsADefaultRoleOfNoProject) {
  auto by = UserId::new_id();
  // set() returns the builder, so the calls can be chained.
  RoleDBBuilder b;
  b.set(&RoleDB::name, RoleName::from_stored("auditors"))
      .set(&RoleDB::description, Description::from_stored(""))
      .set(&RoleDB::created_on, at(1))
      .set(&RoleDB::created_by_id, by)
      .set(&RoleDB::modified_on, at(1))
      .set(&RoleDB::modified_by_id, by);
  auto role = b.build().value();
  // The kind, the project and the fixed flag were not set above, so these three values come from
  // the builder.
  EXPECT_EQ(code(role.kind), "default");
  EXPECT_FALSE(role.project_id.has_value());
  EXPECT_FALSE(role.fixed.value());
}

// Sets what a table requires and leaves id, table type, private and partitioned to the defaults.
// Tests can therefore check those defaults, or set the members on the returned builder before
// building.
TableDBBuilder table_builder() {
  TableDBBuilder b;
  b.set(&TableDB::collection_id, CollectionId::new_id())
      .set(&TableDB::table_id, TableId::new_id())
      .set(&TableDB::name, TableName::from_stored("orders"))
      .set(&TableDB::function_id, FunctionId::new_id())
      .set(&TableDB::function_version_id, FunctionVersionId::parse("fv20250101-1").value())
      .set(&TableDB::function_param_pos, std::optional<TableFunctionParamPos>())
      .set(&TableDB::defined_on, at(10))
      .set(&TableDB::defined_by_id, UserId::new_id())
      .set(&TableDB::status, TableStatus::Active);
  return b;
}

TEST(CatalogRowBuilders, EachBuildOfATableMakesANewIdentifier) {
  auto b = table_builder();
  // The default id is drawn when build() runs, not when the builder is made. Were it kept in the
  // builder, the two rows would share one id, while the members set by the caller are meant to be
  // the same in both.
  auto first = b.build().value();
  auto second = b.build().value();
  EXPECT_NE(first.id, second.id);
  second.id = first.id;
  EXPECT_EQ(first.collection_id, second.collection_id);
  EXPECT_EQ(first.defined_on, second.defined_on);
  EXPECT_EQ(code(first.table_type), "R");
  EXPECT_FALSE(first.private_.value());
  EXPECT_FALSE(first.partitioned.value());
}

TEST(CatalogRowBuilders, AFunctionGetsNewIdentifiersAndTheRootStageBasePath) {
  FunctionDBBuilder b;
  b.set(&FunctionDB::collection_id, CollectionId::new_id())
      .set(&FunctionDB::name, FunctionName::from_stored("load"))
      .set(&FunctionDB::description, Description::from_stored(""))
      .set(&FunctionDB::decorator, Decorator::Publisher)
      .set(&FunctionDB::connector, std::optional<Connector>())
      .set(&FunctionDB::connection, std::optional<ConnectionKind>())
      .set(&FunctionDB::runtime_values, FunctionRuntimeValues::from_stored(""))
      .set(&FunctionDB::storage_version, StorageVersion::V1)
      .set(&FunctionDB::bundle_id, BundleId::new_id())
      .set(&FunctionDB::snippet, Snippet::from_stored("print(1)"))
      .set(&FunctionDB::defined_on, at(1))
      .set(&FunctionDB::defined_by_id, UserId::new_id())
      .set(&FunctionDB::enabled, Enabled(true));
  // The version id, the function id and the stage id are left unset, and each build has to make
  // new ones for all three.
  auto first = b.build().value();
  auto second = b.build().value();
  // The two base paths differ in their defaults: the stage's is the root, while the function's own
  // is absent.
  EXPECT_EQ(first.stage_base_path.str(), "/");
  EXPECT_FALSE(first.base_path.has_value());
  EXPECT_EQ(code(first.status), "A");
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first.function_id, second.function_id);
  EXPECT_NE(first.stage_id, second.stage_id);
  EXPECT_EQ(first.id.text().substr(0, 2), "fv");
}

TEST(CatalogRowBuilders, AFailedWorkerBuildStillSpendsAWorkerId) {
  // Drawing an id is how the test learns the counter, and that draw spends one as well. The
  // expected numbers below count on from it.
  auto before = WorkerId::new_id().counter().value();
  WorkerDBBuilder b;
  b.set(&WorkerDB::collection_id, CollectionId::new_id())
      .set(&WorkerDB::function_version_id, FunctionVersionId::parse("fv20250101-1").value())
      .set(&WorkerDB::worker_type, WorkerType::FunctionRunner)
      .set(&WorkerDB::worker_enabled, Enabled(true))
      .set(&WorkerDB::worker_config, std::optional<qx::objects::WorkerConfig>());
  // Everything required but project_id is set, so this build fails on that member alone.
  auto failed = b.build();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "`project_id` must be initialized");

  // The failed build left the earlier values in place, so adding the one missing member is enough.
  b.set(&WorkerDB::project_id, ProjectId::new_id());
  auto worker = b.build().value();
  // If the first draw gave 7, the failed build took 8 and the successful one 9. A worker's id is
  // thus drawn before the required members are checked, and gaps in the numbers are normal.
  EXPECT_EQ(worker.id.counter().value(), before + 2);
  EXPECT_EQ(code(worker.status), "S");
  EXPECT_EQ(code(worker.message_status), "N");
  EXPECT_FALSE(worker.execution_id.has_value());
  EXPECT_FALSE(worker.started_on.has_value());
}

TEST(CatalogRowBuilders, ASessionIsActiveWithNewTokensAndARecordClockTime) {
  SessionDBBuilder b;
  b.set(&SessionDB::user_id, UserId::new_id()).set(&SessionDB::created_on, at(1)).set(&SessionDB::expires_on, at(2));
  auto first = b.build().value();
  auto second = b.build().value();
  EXPECT_EQ(code(first.status), "a");
  // The two tokens are compared by their inner ids, so that a session cannot pass with one id used
  // for both.
  EXPECT_NE(first.access_token_id.id(), first.refresh_token_id.id());
  EXPECT_NE(first.access_token_id, second.access_token_id);
  // Neither build was given this time. A plain wall clock could return the same value for two
  // builds so close together, and the strict comparison would then fail now and then.
  EXPECT_LT(first.status_change_on.value(), second.status_change_on.value()); // strictly increasing
}

TEST(CatalogRowBuilders, DefaultsGivenByTheCallerAreKept) {
  auto id = TableVersionId::new_id();
  auto b = table_builder();
  // A default fills a member only when the caller has not set it. The id shows this best, as one
  // made by build() would differ from the one given here.
  b.set(&TableDB::id, id).set(&TableDB::table_type, TableType::DQData).set(&TableDB::private_, Private(true));
  auto table = b.build().value();
  EXPECT_EQ(table.id, id);
  EXPECT_EQ(code(table.table_type), "DQD");
  EXPECT_TRUE(table.private_.value());
}

TEST(CatalogRowBuilders, LogicalRunsAndDataVersionsTakeTheirDatedIdentifiers) {
  auto project = ProjectId::new_id();
  auto collection = CollectionId::new_id();
  // Execution and transaction ids are parsed from fixed text, so the test needs no generator for
  // them beyond those set up at the start.
  auto execution = ExecutionId::parse("ep20250101-3").value();
  auto transaction = TransactionId::parse("tx20250101-4").value();
  auto by = UserId::new_id();
  auto group = GroupId::new_id();
  auto on = TriggeredOn::from_millis(7).value();

  LogicalFunctionRunDBBuilder runs;
  runs.set(&LogicalFunctionRunDB::project_id, project)
      .set(&LogicalFunctionRunDB::collection_id, collection)
      .set(&LogicalFunctionRunDB::execution_id, execution)
      .set(&LogicalFunctionRunDB::transaction_id, transaction)
      .set(&LogicalFunctionRunDB::function_id, FunctionId::new_id())
      .set(&LogicalFunctionRunDB::function_version_id, FunctionVersionId::parse("fv20250101-1").value())
      .set(&LogicalFunctionRunDB::trigger, Trigger::Manual)
      .set(&LogicalFunctionRunDB::triggered_on, on)
      .set(&LogicalFunctionRunDB::triggered_by_id, by)
      .set(&LogicalFunctionRunDB::status, LogicalFunctionRunStatus::Scheduled)
      .set(&LogicalFunctionRunDB::group_id, group);
  auto first_run = runs.build().value();
  auto second_run = runs.build().value();
  EXPECT_EQ(first_run.id.text().substr(0, 2), "fr");
  // Two builds in a row from one builder take neighbouring numbers, so a build draws exactly one
  // run id.
  EXPECT_EQ(second_run.id.counter().value(), first_run.id.counter().value() + 1);

  LogicalTableDataVersionDBBuilder versions;
  versions.set(&LogicalTableDataVersionDB::project_id, project)
      .set(&LogicalTableDataVersionDB::collection_id, collection)
      .set(&LogicalTableDataVersionDB::execution_id, execution)
      .set(&LogicalTableDataVersionDB::transaction_id, transaction)
      .set(&LogicalTableDataVersionDB::table_id, TableId::new_id())
      .set(&LogicalTableDataVersionDB::producer_logical_function_run_id, std::optional(first_run.id))
      .set(&LogicalTableDataVersionDB::function_param_pos, std::optional(TableFunctionParamPos(0)))
      .set(&LogicalTableDataVersionDB::private_, Private(false))
      .set(&LogicalTableDataVersionDB::triggered_on, on)
      .set(&LogicalTableDataVersionDB::triggered_by_id, by)
      .set(&LogicalTableDataVersionDB::group_id, group);
  auto version = versions.build().value();
  EXPECT_EQ(version.id.text().substr(0, 2), "dv");
  // The row holds an optional here, and comparing it with a plain id is false when it is empty, so
  // this checks both that the producer is present and that it is the right run.
  EXPECT_EQ(version.producer_logical_function_run_id, first_run.id);
}

} // namespace dxo_builders_test
