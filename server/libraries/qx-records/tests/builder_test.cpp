#include "qx/records/access_rows.hpp"

#include <gtest/gtest.h>

namespace builder_test {

using namespace qx::objects;
using namespace qx::records;

DependencyDBBuilder dependency_without(std::initializer_list<std::string_view> skipped) {
  auto skip = [&](std::string_view f) { return std::find(skipped.begin(), skipped.end(), f) != skipped.end(); };
  DependencyDBBuilder b;
  if (!skip("collection_id"))
    b.set(&DependencyDB::collection_id, CollectionId::new_id());
  if (!skip("function_id"))
    b.set(&DependencyDB::function_id, FunctionId::new_id());
  b.set(&DependencyDB::table_collection_id, CollectionId::new_id());
  b.set(&DependencyDB::table_function_id, FunctionId::new_id());
  b.set(&DependencyDB::table_id, TableId::new_id());
  b.set(&DependencyDB::table_versions, parse_versions_expression("HEAD").value());
  b.set(&DependencyDB::dep_pos, DependencyPos(0));
  if (!skip("status"))
    b.set(&DependencyDB::status, enum_variants<DependencyStatus>()[0].value);
  if (!skip("defined_on"))
    b.set(&DependencyDB::defined_on, AtTime());
  if (!skip("defined_by_id"))
    b.set(&DependencyDB::defined_by_id, UserId::new_id());
  if (!skip("system"))
    b.set(&DependencyDB::system, System(false));
  return b;
}

// A record with a field declared with a default, as Execution's `collection_deleted`.
struct Flagged {
  std::string name;
  bool deleted = false;
  std::string note;
};
QX_RECORD(Flagged, (name, deleted, note))
QX_RECORD_DEFAULTS(Flagged, "deleted")

TEST(RecordBuilder, AFieldDeclaredWithADefaultNeedsNoValue) {
  Builder<Flagged> b;
  b.set(&Flagged::name, std::string("n"));
  auto missing = b.build();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "`note` must be initialized"); // the defaulted field is passed over
  b.set(&Flagged::note, std::string("x"));
  auto built = b.build();
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_FALSE(built->deleted);
  b.set(&Flagged::deleted, true);
  EXPECT_TRUE(b.build().value().deleted);
}

TEST(RecordBuilder, FirstMissingFieldInDeclarationOrderIsReported) {
  struct Case {
    std::initializer_list<std::string_view> skipped;
    std::string field;
  };
  const Case cases[] = {
      {{"collection_id", "function_id"}, "collection_id"},
      {{"status", "defined_on", "defined_by_id", "system"}, "status"},
  };
  for (const auto& c : cases) {
    auto r = dependency_without(c.skipped).build();
    ASSERT_FALSE(r.has_value()) << c.field;
    EXPECT_EQ(r.error().code(), "DependencyDBBuilderError::5000");
    EXPECT_EQ(r.error().api_error(), qx::ApiError::InternalError);
    EXPECT_EQ(r.error().message(), "`" + c.field + "` must be initialized");
  }
}

TEST(RecordBuilder, DefaultsAreMadeAtBuildTimeAndTheBuilderIsKept) {
  auto b = dependency_without({});
  auto first = b.build().value();
  auto second = b.build().value();
  EXPECT_NE(first.id.id(), first.dependency_id.id()); // two new identifiers
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.collection_id, second.collection_id);

  auto given = DependencyVersionId::new_id();
  b.set(&DependencyDB::id, given);
  EXPECT_EQ(b.build().value().id, given);

  PermissionDBBuilder p;
  p.set(&PermissionDB::role_id, RoleId::new_id())
      .set(&PermissionDB::permission_type, PermissionType::try_from("project_read").value())
      .set(&PermissionDB::entity_type, PermissionEntityType::try_from("project").value())
      .set(&PermissionDB::entity_id, EntityId::new_id())
      .set(&PermissionDB::granted_by_id, UserId::new_id())
      .set(&PermissionDB::granted_on, AtTime());
  auto row = p.build().value();
  EXPECT_FALSE(row.fixed.value());
}

TEST(RecordBuilder, OptionalFieldsSetToAbsentCountAsGiven) {
  CollectionReadBuilder b = convert_into<CollectionRead>(CollectionRead{CollectionId::new_id(),
                                                                        ProjectId::new_id(),
                                                                        "c",
                                                                        "d",
                                                                        {},
                                                                        UserId::new_id(),
                                                                        {},
                                                                        UserId::new_id(),
                                                                        GroupId::new_id(),
                                                                        std::nullopt,
                                                                        "/",
                                                                        enum_variants<CollectionType>()[0].value,
                                                                        std::nullopt,
                                                                        "p",
                                                                        "u",
                                                                        "u",
                                                                        "g"});
  auto copied = b.build();
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_FALSE(copied->connection_id.has_value()); // copied as absent

  CollectionReadBuilder empty;
  auto r = empty.set(&CollectionRead::id, CollectionId::new_id()).build();
  EXPECT_EQ(r.error().message(), "`project_id` must be initialized");
}

TEST(RecordBuilder, ACopyIsIndependentAndAMovedFromBuilderStartsEmpty) {
  Builder<Flagged> original;
  original.set(&Flagged::name, std::string("n")).set(&Flagged::note, std::string("first"));

  Builder<Flagged> copy = original;
  copy.set(&Flagged::note, std::string("second")).set(&Flagged::deleted, true);
  EXPECT_EQ(original.build().value().note, "first");
  EXPECT_FALSE(original.build().value().deleted);
  EXPECT_EQ(copy.build().value().note, "second");
  EXPECT_TRUE(copy.build().value().deleted);

  Builder<Flagged> assigned;
  assigned = copy;
  copy.set(&Flagged::name, std::string("changed"));
  EXPECT_EQ(assigned.build().value().name, "n");

  Builder<Flagged> moved = std::move(copy);
  EXPECT_EQ(moved.build().value().name, "changed");
  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from builder is reused as an empty one
  EXPECT_EQ(copy.build().error().message(), "`name` must be initialized");
  copy.set(&Flagged::name, std::string("again")).set(&Flagged::note, std::string("x"));
  EXPECT_EQ(copy.build().value().name, "again");
}

struct Source {
  int shared = 7;
  std::optional<std::string> note;
  std::string only_here = "x";
};
QX_RECORD(Source, (shared, note, only_here))
struct Target {
  int shared;
  std::optional<std::string> note;
  std::string only_there;
};
QX_RECORD(Target, (shared, note, only_there))

TEST(RecordConversion, CopiesSharedFieldsAndLeavesTheRestToTheCaller) {
  auto b = convert_into<Target>(Source{});
  // shared and note (absent, but given) come first: the build stops at the field the source lacks
  auto unfinished = b.build();
  ASSERT_FALSE(unfinished.has_value());
  EXPECT_EQ(unfinished.error().code(), "TargetBuilderError::5000");
  EXPECT_EQ(unfinished.error().message(), "`only_there` must be initialized");
  auto t = b.set(&Target::only_there, std::string("y")).build().value();
  EXPECT_EQ(t.shared, 7);
  EXPECT_FALSE(t.note.has_value());
}

} // namespace builder_test
