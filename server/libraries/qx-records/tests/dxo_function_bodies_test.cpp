// Request bodies of functions and executions, and the registration and patch refusals.

#include <gtest/gtest.h>

#include "qx/records/function_bodies.hpp"

namespace qx::records::testing {
namespace dxo_function_bodies_test {

// The refusal of a body that does not fit its record starts so; a syntax error's with "syntax: ".
const std::string de = "data: ";

// A short name for the reader with the target type given explicitly, since it cannot be deduced
// from the text.
template <class T> std::expected<T, ReadError> body(std::string_view text) { return from_json_text<T>(text); }

// Returns the failure with its "syntax: " or "data: " prefix. A body that is accepted records a
// test failure and gives an empty string, so a starts_with check on it fails as well.
template <class T> std::string refusal(std::string_view text) {
  auto r = body<T>(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : (r.error().syntax ? "syntax: " : "data: ") + r.error().detail();
}

// A fresh id for each run of the program, shared by the bodies below. No expectation spells it
// out.
const std::string bundle = BundleId::new_id().to_text();

// Builds a registration that lacks just the required reuse_frozen_tables. The extra text goes in
// before the closing brace, so it has to start with a comma and must not close the object itself.
// Extra keys come last, which keeps earlier fields from being the reason for a refusal.
std::string registration(std::string_view extra) {
  return R"({"name": "f", "description": "", "bundle_id": ")" + bundle +
         R"(", "snippet": "def f(): pass", "decorator": "transformer")" + std::string(extra) + "}";
}

TEST(DxoFunctionBodies, RegistrationDefaultsAndOptionals) {
  // An explicit null is accepted for connector, connection and enabled, and reads the same as
  // leaving them out.
  auto r = body<FunctionRegister>(
      registration(R"(, "reuse_frozen_tables": false, "connector": null, "connection": null, "enabled": null)"));
  ASSERT_TRUE(r) << r.error().detail();
  // The default is the text of an empty JSON object, not an empty string.
  EXPECT_EQ(r->runtime_values.view(), "{}");
  EXPECT_EQ(r->description.view(), "");
  EXPECT_EQ(r->decorator, Decorator::Transformer);
  EXPECT_FALSE(r->connector || r->connection || r->enabled || r->dependencies);
  // Only the start is compared, which leaves out the column and so avoids counting through a long
  // body.
  EXPECT_TRUE(
      refusal<FunctionRegister>(registration("")).starts_with(de + "missing field `reuse_frozen_tables` at line 1"));
  // The default covers an absent key. A null is a value of the wrong type and is refused.
  EXPECT_TRUE(refusal<FunctionRegister>(registration(R"(, "reuse_frozen_tables": false, "runtime_values": null)"))
                  .starts_with(de + "runtime_values: invalid type: null, expected a string"));
}

TEST(DxoFunctionBodies, DependenciesTriggersAndMaps) {
  // Repeated map keys are not an error, unlike repeated record fields, and the last one wins: t1
  // ends as "R". "crontrigger" and "CT" are two spellings of one key, so the workers map holds a
  // single entry with the later "{}".
  auto r = body<FunctionRegister>(registration(
      R"(, "reuse_frozen_tables": true, "dependencies": ["sales/orders@HEAD^", "orders"], "triggers": ["t"],)"
      R"( "table_types": {"t1": "dqd", "t1": "R", "t2": "dqsummary"},)"
      R"( "workers": {"crontrigger": "{\"a\": 1}", "CT": "{}"})"));
  ASSERT_TRUE(r) << r.error().detail();
  ASSERT_EQ(r->dependencies->size(), 2u);
  // The caret is a spelling of "one back": HEAD^ is read and printed as HEAD~1. The dependency
  // without versions prints without any.
  EXPECT_EQ((*r->dependencies)[0].to_string(), "sales/orders@HEAD~1");
  EXPECT_EQ((*r->dependencies)[1].to_string(), "orders");
  EXPECT_EQ(r->table_types->at(TableNameDto::try_from("t1").value()), TableType::Regular);
  EXPECT_EQ(r->table_types->at(TableNameDto::try_from("t2").value()), TableType::DQSummary);
  ASSERT_EQ(r->workers->size(), 1u);
  EXPECT_EQ(r->workers->at(WorkerTypeDto::CronTrigger).view(), "{}");

  auto bad_dep =
      refusal<FunctionRegister>(registration(R"(, "reuse_frozen_tables": true, "dependencies": ["a", "orders@"])"));
  // The path names the element at fault: "a" at index 0 is fine, and "orders@" at index 1 has an @
  // with nothing after it.
  EXPECT_TRUE(bad_dep.starts_with(de + "dependencies[1]: ")) << bad_dep;
  EXPECT_NE(bad_dep.find("a table dependency, a [<COLLECTION>/]<TABLE>[@<VERSIONS>]"), std::string::npos) << bad_dep;
  // A dependency may carry versions, as above, but a trigger with @HEAD is refused.
  auto bad_trigger =
      refusal<FunctionRegister>(registration(R"(, "reuse_frozen_tables": true, "triggers": ["s/o@HEAD"])"));
  EXPECT_TRUE(bad_trigger.starts_with(de + "triggers[0]: ")) << bad_trigger;
  // A worker's configuration is JSON text inside a string, so a real object is the wrong type, and
  // the string "cpu=1" below passes the type check and then fails as JSON.
  EXPECT_TRUE(refusal<FunctionRegister>(registration(R"(, "reuse_frozen_tables": true, "workers": {"CT": {}})"))
                  .starts_with(de + "workers.CT: invalid type: map, expected a string"));
  auto bad_config =
      refusal<FunctionRegister>(registration(R"(, "reuse_frozen_tables": true, "workers": {"CT": "cpu=1"})"));
  EXPECT_TRUE(bad_config.starts_with(de + "workers.CT: Could not parse worker config as json. Value: cpu=1. Error: "))
      << bad_config;
  // Spellings are matched exactly, so "Ct" is unknown although "CT" and "ct" are both listed. As
  // the key itself is at fault, the path stops at the map.
  EXPECT_TRUE(refusal<FunctionRegister>(registration(R"(, "reuse_frozen_tables": true, "workers": {"Ct": "{}"})"))
                  .starts_with(de + "workers: unknown variant `Ct`, expected one of `CT`, `crontrigger`, `ct`, `ST`, "
                                    "`st`, `stagetrigger`"));
}

TEST(DxoFunctionBodies, UpdatesPatchesAndEnables) {
  // An update may be empty: the three switches read as false and everything else is absent.
  auto update = body<FunctionUpdate>("{}");
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->reuse_frozen_tables.value() || update->reset_state.value() || update->reset_stage.value());
  EXPECT_FALSE(update->runtime_values);
  // "connector" and "connection" keep absent, null and a value apart.
  EXPECT_FALSE(update->connector || update->connection);
  auto cleared = body<FunctionUpdate>(R"({"connector": null, "connection": "local"})");
  ASSERT_TRUE(cleared) << cleared.error().detail();
  // An explicit null shows as a filled outer optional around an empty inner one, which sets it
  // apart from the absent key of the first body.
  ASSERT_TRUE(cleared->connector);
  EXPECT_FALSE(*cleared->connector);
  ASSERT_TRUE(cleared->connection && *cleared->connection);
  EXPECT_EQ((*cleared->connection)->str(), "local");
  auto patch = body<FunctionPatch>(R"({"patch_of": "fv20250115-7", "bundle_id": ")" + bundle + R"(", "snippet": "x"})");
  ASSERT_TRUE(patch) << patch.error().detail();
  EXPECT_FALSE(patch->description);
  EXPECT_TRUE(refusal<FunctionPatch>(R"({"bundle_id": ")" + bundle + R"(", "snippet": "x"})")
                  .starts_with(de + "missing field `patch_of`"));
  // A positional body must reach the fields that have no default. The array is refused at its
  // closing bracket: column 2 for "[]", column 16 for the patch below, which gives one value of
  // five.
  EXPECT_EQ(refusal<FunctionEnable>("[]"),
            de + "invalid length 0, expected struct FunctionEnable with 1 element at line 1 column 2");
  EXPECT_EQ(refusal<FunctionPatch>(R"(["fv20250115-7"])"),
            de + "invalid length 1, expected struct FunctionPatch with 5 elements at line 1 column 16");
  EXPECT_EQ(refusal<ExecutionRequest>("[]"),
            de + "invalid length 0, expected struct ExecutionRequest with 5 elements at line 1 column 2");
  // One null is enough where the empty array was refused: it fills the first field and the other
  // four fall back to their defaults.
  auto positional = body<ExecutionRequest>("[null]");
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->skip_if_running.value());
}

TEST(DxoFunctionBodies, Executions) {
  // The one-key object form of an enumeration works for the trigger type as well.
  auto internal =
      body<ExecutionRequestInternal>(R"({"trigger_type": {"ct": null}, "override_disabled_trigger": true})");
  ASSERT_TRUE(internal) << internal.error().detail();
  EXPECT_EQ(internal->trigger_type, TriggerType::CronTrigger);
  // Column 23 is the closing quote of "cron". The refusal lists the accepted spellings, which do
  // not include this shortening.
  EXPECT_EQ(refusal<ExecutionRequestInternal>(R"({"trigger_type": "cron"})"),
            de + "trigger_type: unknown variant `cron`, expected one of `M`, `m`, `manual`, `CT`, `crontrigger`, `ct`, "
                 "`ST`, `st`, `stagetrigger` at line 1 column 23");
  EXPECT_TRUE(refusal<ExecutionRequest>(R"({"external_uid": ""})").starts_with(de + "external_uid: "));
  // Sixty-four characters are still accepted, while the empty text above is refused.
  EXPECT_TRUE(body<ExecutionRequest>(R"({"external_uid": ")" + std::string(64, 'x') + R"("})"));
  EXPECT_EQ(refusal<UserRoleCreate>("{}"), de + "missing field `user` at line 1 column 2");
}

TEST(DxoFunctionBodies, RefusalsOfRegistrationsAndPatches) {
  struct Case {
    QxError error;
    std::string code;
    std::string message;
    std::string debug; // the variant and its fields, as log lines show the error
  };
  // Starts each case from empty fields and a Publisher decorator. The decorator shows up in the
  // ConnectionKindRequired case, in both the message and the debug form.
  auto reg = [](RegisterFunctionError::Kind k) {
    return RegisterFunctionError{k, {}, {}, {}, {}, Decorator::Publisher};
  };
  // Lets a case set just the fields its kind uses, then wraps the result in the general error type
  // that the loop inspects.
  auto with = [&](RegisterFunctionError::Kind k, auto&& fill) {
    auto e = reg(k);
    fill(e);
    return QxError(e);
  };
  using K = RegisterFunctionError::Kind;
  // The message and the debug form can order the same values differently: for
  // ConnectionKindMismatch the message names the collection between the two kinds, while the debug
  // form puts it last, as "k1", "k2", "c".
  Case cases[] = {
      {with(K::TableAlreadyExists,
            [](auto& e) {
              e.names = {"a", "b"}, e.a = "c";
            }),
       "RegisterFunctionError::0000", "Tables [a, b] already exists in collection 'c'",
       R"(TableAlreadyExists(["a", "b"], "c"))"},
      {with(K::ConnectionKindRequired, [](auto&) {}), "RegisterFunctionError::0007",
       "A Publisher function must declare the connection kind it uses", "ConnectionKindRequired(Publisher)"},
      {with(K::ConnectionKindNotAllowed, [](auto& e) { e.a = "files"; }), "RegisterFunctionError::0008",
       "A transformer function cannot declare a connection kind (got 'files')", R"(ConnectionKindNotAllowed("files"))"},
      {with(K::DuplicateTableDefinition,
            [](auto& e) {
              e.names = {"a", "b"};
            }),
       "RegisterFunctionError::0006", "Duplicate output tables defined: [a, b]",
       R"(DuplicateTableDefinition(["a", "b"]))"},
      {with(K::FrozenTableAlreadyExists, [](auto& e) { e.a = "t", e.b = "c", e.c = "could not reuse frozen table"; }),
       "RegisterFunctionError::0004",
       "Table 't' exists in collection 'c' but is in frozen state: could not reuse frozen table",
       R"(FrozenTableAlreadyExists("t", "c", "could not reuse frozen table"))"},
      {with(K::ConnectionKindMismatch, [](auto& e) { e.a = "k1", e.b = "c", e.c = "k2"; }),
       "RegisterFunctionError::0010", "Connection kind 'k1' does not match collection 'c' connection kind 'k2'",
       R"(ConnectionKindMismatch("k1", "k2", "c"))"},
      {with(K::SelfTrigger,
            [](auto& e) {
              // The two assignments feed different outputs: the text "c/t" appears in the message,
              // the reference in the debug form as a TableRef with its collection and table.
              e.a = "c/t";
              e.reference = objects::TableDependency{CollectionName::try_from("c").value(),
                                                     TableName::try_from("t").value(), TableVersions{}};
            }),
       "RegisterFunctionError::0002", "Table 'c/t' cannot trigger its own function",
       R"(SelfTrigger(TableRef { collection: Some("c"), table: "t" }))"},
      {QxError(CreateFunctionPatchError{CreateFunctionPatchError::Kind::DeletedParent,
                                        FunctionVersionId::parse("fv20250115-7").value()}),
       "CreateFunctionPatchError::0002", "patch_of fv20250115-0000000007 resolves to a deleted function",
       "DeletedParent(fv20250115-0000000007)"},
  };
  // The patch case also shows that an id parsed from fv20250115-7 appears in messages and debug
  // text with its number padded to ten digits, unlike in JSON.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    // Every case here, registration or patch, is reported as an input error, so the code alone
    // tells them apart.
    EXPECT_EQ(c.error.api_error(), ApiError::InputError);
    EXPECT_EQ(c.error.qx_error().debug(), c.debug);
  }
}

} // namespace dxo_function_bodies_test
} // namespace qx::records::testing
