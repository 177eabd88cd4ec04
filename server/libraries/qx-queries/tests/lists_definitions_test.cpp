// The list definitions of every listing: which fields each capability accepts, the columns they read
// and the value types of their values.

#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/objects/lists/cursor_text.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/filter.hpp"
#include "qx/queries/lists/params.hpp"

namespace lists_definitions_test {

using namespace qx::objects;

// One row per listing under test. The name serves only to label failures, since the loop below
// runs the same checks on each listing.
struct Listing {
  const char* name;
  const ListDefinition* definition;
  const char* source;
  // Whether the id may be used as a filter. It can be ordered by in each listing here, so the two
  // capabilities are checked apart.
  bool id_filterable;
};

const Listing listings[] = {
    {"kelvane", &kelvane_list_definition, "transactions__with_status", true},
    {"transactions", &transaction_list_definition, "transactions__with_status", true},
    {"executions", &execution_list_definition, "executions__with_status", true},
    {"workers", &worker_list_definition, "workers__with_names", true},
    {"projects", &project_list_definition, "projects__with_names", false},
    {"collections", &collection_list_definition, "collections__with_names", false},
    {"users", &user_list_definition, "users__with_names", false},
    {"user roles", &user_role_list_definition, "users_roles__with_names", false},
    {"groups", &group_list_definition, "groups__with_names", false},
    {"roles", &role_list_definition, "roles__with_names", false},
    {"permissions", &permission_list_definition, "permissions__with_names", true},
    {"functions", &function_list_definition, "functions__with_names", false},
    {"function versions", &function_version_list_definition, "function_versions__with_names", false},
    {"function patches", &function_patch_list_definition, "function_patches", false},
    {"tables", &table_list_definition, "tables__with_names", false},
    {"table data versions", &table_data_version_list_definition, "table_data_versions__with_names", true},
    {"function runs", &function_run_list_definition, "function_runs__with_names", true},
};

// "F", "L" and "O" for the capabilities a field name has in a listing.
std::string caps(const ListDefinition& d, std::string_view field) {
  // The letters are added in the fixed order F, L, O, so a test can compare the whole set as one
  // string. An empty string means that the field is unknown to the listing or has none of the
  // three capabilities.
  std::string out;
  if (d.resolve_filter_field(field))
    out += "F";
  if (d.like_column(field))
    out += "L";
  if (d.order_column(field))
    out += "O";
  return out;
}

TEST(ListDefinitions, SourcesAndTheNaturalId) {
  for (const Listing& l : listings) {
    const ListDefinition& d = *l.definition;
    // The source is the relation named in the FROM clause of the list statements, so a wrong name
    // here would send the listing to other data.
    EXPECT_EQ(d.source, l.source) << l.name;
    EXPECT_EQ(d.natural_id, "id") << l.name;
    // Paging breaks ties by the natural id, so a listing that could not order by it would have no
    // stable page order.
    EXPECT_TRUE(d.order_column("id")) << l.name;
    EXPECT_EQ(static_cast<bool>(d.resolve_filter_field("id")), l.id_filterable) << l.name;
    // The assert stops the test before the next line dereferences the pointer.
    ASSERT_NE(d.value_type("id"), nullptr) << l.name;
    // A cursor always needs an id to compare with, so the id's type must not allow the missing
    // value.
    EXPECT_FALSE(d.value_type("id")->optional);
    // every field that can be filtered or ordered by has a value type; names are unique
    std::set<std::string_view> names;
    for (const ListField& f : d.fields) {
      // The insert reports false for a name already in the set, which is how a duplicate field
      // name is caught.
      EXPECT_TRUE(names.insert(f.name).second) << l.name << " " << f.name;
      EXPECT_NE(f.type.parse, nullptr);
      // A field without capability words could be neither filtered nor ordered by, so it would
      // have no use in a request.
      EXPECT_FALSE(capability_words(f).empty()) << l.name << " " << f.name;
    }
    // Empty parameters must build for each listing, since a request may carry no filter, order or
    // cursor.
    EXPECT_TRUE(ListQueryParams::build({}, d)) << l.name;
    // no listing accepts :lk: on a status
    auto like = list_filter_to_condition(d, "status:lk:R");
    EXPECT_FALSE(like) << l.name;
  }
}

TEST(ListDefinitions, CapabilitiesOfRunsProjectsAndIdentities) {
  // The same source does not give the same fields: this listing and the transactions both read
  // transactions__with_status, yet project is known only to the latter.
  EXPECT_EQ(caps(kelvane_list_definition, "id"), "FLO");
  EXPECT_EQ(caps(kelvane_list_definition, "project"), "");
  EXPECT_EQ(caps(transaction_list_definition, "project"), "FLO");
  EXPECT_EQ(caps(transaction_list_definition, "ended_on"), "FO");
  EXPECT_EQ(caps(transaction_list_definition, "collection_id"), "F");
  // These two times can be filtered by but not ordered by, unlike ended_on of a transaction, which
  // has both capabilities.
  EXPECT_EQ(caps(execution_list_definition, "started_on"), "F");
  EXPECT_EQ(caps(execution_list_definition, "ended_on"), "F");
  EXPECT_EQ(caps(execution_list_definition, "status"), "FO");
  EXPECT_EQ(caps(worker_list_definition, "id"), "FO");
  EXPECT_EQ(caps(worker_list_definition, "execution"), "FL");
  EXPECT_EQ(caps(user_list_definition, "email"), "FL");
  // O without F is the shape of a listing whose id serves paging only.
  EXPECT_EQ(caps(user_list_definition, "id"), "O");
  EXPECT_EQ(caps(project_list_definition, "base_path"), "FLO");
  EXPECT_EQ(caps(collection_list_definition, "collection_type"), "FO");
  EXPECT_EQ(caps(user_role_list_definition, "added_by"), "FLO");
  EXPECT_EQ(caps(user_role_list_definition, "user_id"), "");
  EXPECT_EQ(caps(group_list_definition, "description"), "FLO");
}

TEST(ListDefinitions, CapabilitiesOfCatalogEntities) {
  EXPECT_EQ(caps(role_list_definition, "id"), "O");
  EXPECT_EQ(caps(permission_list_definition, "entity"), "FL");
  EXPECT_EQ(caps(permission_list_definition, "permission_type"), "FO");
  EXPECT_EQ(caps(function_list_definition, "decorator"), "FO");
  // The functions listing refuses patch_of, while the function versions listing filters and orders
  // by it. Capabilities belong to the listing, not to the field's name.
  EXPECT_EQ(caps(function_list_definition, "patch_of"), "");
  EXPECT_EQ(caps(function_version_list_definition, "patch_of"), "FO");
  EXPECT_EQ(caps(function_patch_list_definition, "description"), "FL");
  EXPECT_EQ(caps(function_patch_list_definition, "defined_on"), "FLO");
  EXPECT_EQ(caps(table_list_definition, "status"), "");
  EXPECT_EQ(caps(table_data_version_list_definition, "data_changed"), "F");
  EXPECT_EQ(caps(table_data_version_list_definition, "execution"), "FL");
  EXPECT_EQ(caps(table_data_version_list_definition, "created_at"), "FO");
  // triggered_on is the column behind created_at. A request has to use the field name, so the bare
  // column name yields no capability.
  EXPECT_EQ(caps(table_data_version_list_definition, "triggered_on"), "");
  EXPECT_EQ(caps(function_run_list_definition, "project_id"), "F");
  EXPECT_EQ(caps(function_run_list_definition, "execution"), "FL");
}

TEST(ListDefinitions, RenamedColumnsAndValueTypes) {
  const ListDefinition& d = table_data_version_list_definition;
  // Filtering and ordering must resolve a renamed field to the same column. If they differed, a
  // page could be ordered by one column and filtered by another under one name.
  EXPECT_EQ(*d.resolve_filter_field("created_at"), "triggered_on");
  EXPECT_EQ(*d.order_column("created_at"), "triggered_on");
  EXPECT_EQ(*d.resolve_filter_field("data_changed"), "has_data");
  EXPECT_EQ(*d.resolve_filter_field("schema_data_changed"), "schema_changed");
  // Value types are looked up by column, not by field name: has_data finds the type DataChanged,
  // whose field is called data_changed.
  EXPECT_EQ(d.value_type("triggered_on")->name, "TriggeredOn");
  EXPECT_EQ(d.value_type("has_data")->name, "DataChanged");
  EXPECT_EQ(d.value_type("status")->name, "LogicalFunctionRunStatus");
  // An optional type is what lets a value be missing, which decides how an empty filter value or a
  // lone tilde is treated.
  EXPECT_TRUE(d.value_type("status")->optional);
  EXPECT_EQ(worker_list_definition.value_type("function_version_patch_id")->name, "FunctionVersionId");
  EXPECT_EQ(permission_list_definition.value_type("permission_type")->name, "PermissionType");
  // a column without a value type in the listing
  auto none = parse_column_value(role_list_definition, "kind", "x");
  // The error is read on the next line, so the test must stop here if a value came back.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Undefined field: kind");
}

TEST(ListDefinitions, StatusCodesOfEachListing) {
  // A filter and whether it converts. The same text can pass in one listing and fail in another,
  // because the value is checked by the type of that listing's column.
  struct Case {
    const ListDefinition* d;
    const char* filter;
    bool ok;
  };
  // Codes are matched with their case, so trigger_type takes CT but not ct. Some types have a
  // wider range: permission_type takes any word here, email keeps capitals, and base_path accepts
  // /a/b but refuses a.
  const Case cases[] = {
      {&transaction_list_definition, "status:eq:U", true},
      {&transaction_list_definition, "status:eq:F", false},
      {&execution_list_definition, "status:eq:L", true},
      {&execution_list_definition, "trigger_type:eq:CT", true},
      {&execution_list_definition, "trigger_type:eq:ct", false},
      {&worker_list_definition, "status:eq:SPR", true},
      {&worker_list_definition, "message_status:eq:N", true},
      {&collection_list_definition, "collection_type:eq:D", true},
      {&function_list_definition, "decorator:eq:P", true},
      {&function_list_definition, "status:eq:active", false},
      {&function_list_definition, "connector:eq:", false},
      {&function_run_list_definition, "status:eq:Y", true},
      {&function_run_list_definition, "physical_status:eq:DP", true},
      {&function_run_list_definition, "physical_status:eq:S", false},
      {&permission_list_definition, "permission_type:eq:anything", true},
      {&user_list_definition, "email:eq:Someone@Example.com", true},
      {&project_list_definition, "base_path:eq:/a/b", true},
      {&project_list_definition, "base_path:eq:a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<bool>(list_filter_to_condition(*c.d, c.filter)), c.ok) << c.filter;
  // The table above shows only that this filter fails. The code shows why: connector may be
  // missing, so an empty value is refused as empty and not as an unknown variant.
  auto empty = list_filter_to_condition(function_list_definition, "connector:eq:");
  EXPECT_EQ(empty.error().code(), "ListError::0011");
}

// A page's cursors carry the row's value of the column it is ordered by, read from the record's member
// of that name; an ordered column missing from the record's cursor columns would carry the id instead.
TEST(ListDefinitions, EveryOrderedColumnIsACursorColumnOfItsRecord) {
  // Pairs a listing with the cursor columns of its record. A listing that gains an orderable field
  // needs the same column on the record's side, or this test fails.
  struct Case {
    const char* name;
    const ListDefinition* definition;
    std::span<const std::string_view> cursor_columns;
  };
  const Case cases[] = {
      {"projects", &project_list_definition, cursor_columns::project_read},
      {"collections", &collection_list_definition, cursor_columns::collection_read},
      {"users", &user_list_definition, cursor_columns::user_read},
      {"user roles", &user_role_list_definition, cursor_columns::user_role},
      {"groups", &group_list_definition, cursor_columns::group},
      {"roles", &role_list_definition, cursor_columns::role},
      {"permissions", &permission_list_definition, cursor_columns::permission},
      {"tables", &table_list_definition, cursor_columns::table},
      {"functions", &function_list_definition, cursor_columns::function},
      {"function patches", &function_patch_list_definition, cursor_columns::function_patch},
      {"executions", &execution_list_definition, cursor_columns::execution},
      {"transactions", &transaction_list_definition, cursor_columns::transaction},
  };
  for (const Case& c : cases) {
    // The set holds views of the listed names and copies no text, so it must not outlive the
    // span's names.
    const std::set<std::string_view> listed(c.cursor_columns.begin(), c.cursor_columns.end());
    for (const ListField& field : c.definition->fields) {
      if (field.can(list_capability::order_by)) {
        // The check uses the column and not the field name, since the two can differ, as
        // created_at and triggered_on do in the table data versions.
        EXPECT_TRUE(listed.contains(field.column)) << c.name << ": " << field.column;
      }
    }
  }
}

TEST(ListDefinitions, CapabilityWords) {
  // Gives "?" for a field the listing does not have, so a misspelt name fails with a visible
  // difference instead of passing as an empty list of words.
  auto words = [](const ListDefinition& d, std::string_view name) {
    for (const ListField& f : d.fields)
      if (f.name == name)
        return capability_words(f);
    return std::string("?");
  };
  // The id shows pagination_by where other fields show order_by, and shows it first, while
  // order_by comes last. The words thus follow their own order and not the F, L, O of caps.
  EXPECT_EQ(words(worker_list_definition, "id"), "pagination_by, filter");
  EXPECT_EQ(words(transaction_list_definition, "id"), "pagination_by, filter, filter_like");
  EXPECT_EQ(words(role_list_definition, "id"), "pagination_by");
  EXPECT_EQ(words(transaction_list_definition, "ended_on"), "filter, order_by");
  EXPECT_EQ(words(role_list_definition, "name"), "filter, filter_like, order_by");
  EXPECT_EQ(words(user_list_definition, "email"), "filter, filter_like");
}

} // namespace lists_definitions_test
