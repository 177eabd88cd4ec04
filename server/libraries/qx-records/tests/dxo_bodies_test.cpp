// Request bodies of identity, access, projects and collections: defaults, optional and three-state
// keys, the positional form, the connection document and the refresh form.

#include <cstddef>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

#include "qx/objects/dxo/debug_form.hpp"
#include "qx/records/bodies.hpp"

namespace qx::records::testing {
namespace dxo_bodies_test {

// The refusal of a body that does not fit its record starts so; a syntax error's with "syntax: ".
const std::string de = "data: ";

// Names the record type alone at the call, and hands back the error whole, with its syntax flag
// and the position in the text.
template <class T> std::expected<T, ReadError> body(std::string_view text) { return from_json_text<T>(text); }

// An accepted body is recorded as a failure and yields an empty string, so error() is not read
// from a result that holds a value. The prefix is rebuilt from the syntax flag, which lets one
// comparison check both the kind of error and its text.
template <class T> std::string refusal(std::string_view text) {
  auto r = body<T>(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : (r.error().syntax ? "syntax: " : "data: ") + r.error().detail();
}

// A role may leave its description out, but a project or a collection may not. A missing field is
// noticed at the closing brace, hence column 20 for a text of 20 characters.
TEST(DxoBodies, DefaultsOfRolesProjectsAndCollections) {
  auto role = body<RoleCreate>(R"({"name": "analysts"})");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->description.view(), "");
  EXPECT_EQ(refusal<ProjectCreate>(R"({"name": "analysts"})"), de + "missing field `description` at line 1 column 20");
  EXPECT_EQ(refusal<CollectionCreate>(R"({"name": "analysts"})"),
            de + "missing field `description` at line 1 column 20");
  auto collection = body<CollectionCreate>(R"({"name": "c", "description": "d"})");
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->group.view(), "default");
  EXPECT_FALSE(collection->base_path);
  EXPECT_FALSE(collection->secrets);
  auto project = body<ProjectCreate>(R"({"name": "p", "description": "d"})");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->base_path.view(), "/");
  // Leaving the key out gives the default "/", but null is a value of the wrong type and does not
  // stand for the default. Column 51 is the last character of null.
  EXPECT_EQ(refusal<ProjectCreate>(R"({"name": "p", "description": "d", "base_path": null})"),
            de + "base_path: invalid type: null, expected a string at line 1 column 51");
}

TEST(DxoBodies, UsersEnabledAndEmail) {
  auto created = body<UserCreate>(R"({"name": "bob", "full_name": "Bob B", "password": "12345678", "email": null})");
  ASSERT_TRUE(created) << created.error().detail();
  EXPECT_TRUE(created->enabled.value());
  EXPECT_FALSE(created->email);
  // The same split as for a project's base path: enabled is true when left out and refused when
  // null, whereas email may be null because it is optional.
  EXPECT_EQ(refusal<UserCreate>(R"({"name": "bob", "full_name": "B", "password": "12345678", "enabled": null})"),
            de + "enabled: invalid type: null, expected a boolean at line 1 column 73");
  // An update key has three states, held as an optional within an optional. Left out, the outer
  // one is empty and the stored email is kept; given as null, the outer one is set and the inner
  // one empty, which clears it.
  auto kept = body<UserUpdate>("{}");
  auto cleared = body<UserUpdate>(R"({"email": null})");
  ASSERT_TRUE(kept && cleared);
  EXPECT_FALSE(kept->email.has_value());
  ASSERT_TRUE(cleared->email.has_value());
  EXPECT_FALSE(cleared->email->has_value());
  // Array elements fill the members by position, so null goes to the member before email and the
  // address to email. Both levels of the optional are then set, hence the double dereference.
  auto positional = body<UserUpdate>(R"([null, "a@b.io"])");
  ASSERT_TRUE(positional) << positional.error().detail();
  EXPECT_EQ((*positional->email)->view(), "a@b.io");
}

// A permission may be written as a string or as an object with that one name as key and null as
// value. Each name is known with and without underscores, but letter case counts, so "ViewProject"
// is refused.
TEST(DxoBodies, SimplePermissionGrants) {
  auto a = body<SimplePermissionGrant>(R"({"user": "u", "permission": "viewproject"})");
  auto b = body<SimplePermissionGrant>(R"({"user": "u", "permission": {"view_project": null}, "project": null})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->permission, SimplePermissionType::ViewProject);
  EXPECT_EQ(b->permission, SimplePermissionType::ViewProject);
  EXPECT_FALSE(a->project);
  EXPECT_FALSE(b->project);
  EXPECT_EQ(refusal<SimplePermissionGrant>(R"({"user": "u", "permission": "ViewProject"})"),
            de + "permission: unknown variant `ViewProject`, expected one of `view_project`, `viewproject`, "
                 "`develop_project`, `developproject`, `manage_project`, `manageproject`, `create_projects`, "
                 "`createprojects`, `manage_system`, `managesystem`, `view_all_projects`, `viewallprojects`, "
                 "`develop_all_projects`, `developallprojects` at line 1 column 41");
}

TEST(DxoBodies, CollectionsAndConnections) {
  // The path in the message leads to the list element at fault, and column 60 is the closing brace
  // of that element, where the missing key is noticed.
  EXPECT_EQ(refusal<CollectionCreate>(R"({"name": "c", "description": "d", "secrets": [{"value": "v"}]})"),
            de + "secrets[0]: missing field `key` at line 1 column 60");
  auto same = body<CollectionCreate>(
      R"({"name": "c", "description": "d", "secrets": [{"key": "a", "value": null}, {"key": "b"}], "vars": []})");
  ASSERT_TRUE(same);
  // A secret whose value is null and one without a value key read as the same record. A list, by
  // contrast, keeps the difference between empty and left out: vars is present here with no
  // elements.
  EXPECT_EQ(same->secrets->at(0), (KeyValue{"a", std::nullopt}));
  EXPECT_EQ(same->secrets->at(1), (KeyValue{"b", std::nullopt}));
  EXPECT_TRUE(same->vars && same->vars->empty());

  // A connection given as a string is parsed as YAML into a JSON document: port becomes the number
  // 5432, not a string, and the keys keep their order. A connection given as an object becomes the
  // document directly.
  auto yaml = body<ConnectionUpsert>(R"({"connection": "name: pg\nport: 5432\nhosts: [a, b]\n"})");
  ASSERT_TRUE(yaml) << yaml.error().detail();
  EXPECT_EQ(boost::json::serialize(yaml->connection->document), R"({"name":"pg","port":5432,"hosts":["a","b"]})");
  auto object = body<ConnectionUpsert>(R"({"connection": {"name": "pg"}})");
  ASSERT_TRUE(object);
  EXPECT_EQ(boost::json::serialize(object->connection->document), R"({"name":"pg"})");
  // The bracket is never closed, so the YAML text does not parse. The refusal still has to name
  // the member the text came from; the parser's own words after it are left open.
  const std::string bad = refusal<ConnectionUpsert>(R"({"connection": "a: [1"})");
  EXPECT_TRUE(bad.starts_with(de + "connection: ")) << bad;

  // Debug text may show the key of a secret but not its value.
  ConnectionUpsert upsert{std::nullopt, std::vector<KeyValue>{{"token", "s3cr3t"}}, std::nullopt};
  EXPECT_EQ(
      upsert.debug(),
      R"(ConnectionUpsert { connection: None, secrets: [KeyValue { key: "token", value: <redacted> }], vars: None })");

  auto update = body<CollectionUpdate>(R"({"base_path": null})");
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->base_path.has_value());
  EXPECT_FALSE(update->base_path->has_value());
  EXPECT_FALSE(body<CollectionUpdate>("{}")->base_path.has_value());
}

// The records a request's password arrives in keep none of its characters once they end.
TEST(DxoBodies, PasswordsOfEndedBodiesAreWiped) {
  // The search leaves out the first character, so a password of which only the first byte was
  // overwritten still counts as held.
  const auto holds = [](const void* bytes, std::size_t size, std::string_view text) {
    return std::string_view(static_cast<const char*>(bytes), size).find(text.substr(1)) != std::string_view::npos;
  };
  // The record is built in a raw buffer so that its bytes can still be looked at after the
  // destructor has run. The search covers the record's own bytes, not memory it may point to
  // elsewhere. The type_identity argument lets T be deduced, as a lambda cannot be called plainly
  // with template arguments.
  const auto ended = [&]<class T>(std::type_identity<T>, std::string_view json, std::string_view password) {
    alignas(T) std::byte storage[sizeof(T)];
    T* record = std::construct_at(reinterpret_cast<T*>(storage), body<T>(json).value());
    std::destroy_at(record);
    return !holds(storage, sizeof storage, password);
  };
  EXPECT_TRUE(ended(std::type_identity<Login>{}, R"({"name": "alice", "password": "hunter2!"})", "hunter2!"));
  EXPECT_TRUE(ended(std::type_identity<PasswordChange>{},
                    R"({"name": "alice", "old_password": "hunter2!", "new_password": "hunter3!"})", "hunter2!"));
  // One call looks for one password, so the change is run again for the new one; wiping just the
  // old one would fail here.
  EXPECT_TRUE(ended(std::type_identity<PasswordChange>{},
                    R"({"name": "alice", "old_password": "hunter2!", "new_password": "hunter3!"})", "hunter3!"));
  EXPECT_TRUE(ended(std::type_identity<UserCreate>{}, R"({"name": "bob", "full_name": "B", "password": "hunter2!"})",
                    "hunter2!"));
  EXPECT_TRUE(ended(std::type_identity<UserUpdate>{}, R"({"password": "hunter2!"})", "hunter2!"));
}

// Positional and keyed forms treat extra and missing parts differently: unknown keys such as role
// and id are skipped, but an array with one element is refused by its length instead of as a
// missing field.
TEST(DxoBodies, PositionalFormAndSkippedKeys) {
  auto login = body<Login>(R"(["alice", "password1"])");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->name.view(), "alice");
  auto extra = body<Login>(R"({"name": "alice", "password": "password1", "role": "x", "id": 1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(refusal<Login>(R"(["alice"])"),
            de + "invalid length 1, expected struct Login with 2 elements at line 1 column 9");
  EXPECT_EQ(refusal<Login>(R"({"name": "alice", "password": 5})"),
            de + "password: invalid type: integer `5`, expected a string at line 1 column 31");
  EXPECT_EQ(refusal<Login>(R"("x")"), de + "invalid type: string \"x\", expected struct Login at line 1 column 3");
  // Five characters are refused by the password's own rule after the JSON type was found right,
  // and the message still carries the member's path. Other bodies in these tests pass with eight.
  EXPECT_TRUE(refusal<Login>(R"({"name": "alice", "password": "short"})").starts_with(de + "password: "));
}

TEST(DxoBodies, TheRefreshForm) {
  const std::string_view form = "application/x-www-form-urlencoded";
  // The value is percent-decoded, so abc%2Bdef gives "abc+def". The key x, which the record does
  // not have, is ignored, and the grant type is taken with or without its underscore.
  auto r = read_form_body<RefreshRequestX>(form, "grant_type=refreshtoken&refresh_token=abc%2Bdef&x=1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->grant_type, GrantType::RefreshToken);
  EXPECT_EQ(r->refresh_token.view(), "abc+def");
  // The form's debug text never shows the token.
  EXPECT_EQ(debug_form(*r), R"(RefreshRequestX { grant_type: refresh_token, refresh_token: "***" })");
  struct Case {
    std::string_view content_type;
    std::string_view body;
    std::string message;
  };
  // The first body would be accepted under the right content type, so its refusal comes from the
  // header alone. A repeated key is refused instead of letting the first or last value win.
  const Case cases[] = {
      {"application/json", "grant_type=refresh_token&refresh_token=a",
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {form, "grant_type=password&refresh_token=a",
       "unknown variant `password`, expected `refresh_token` or `refreshtoken`"},
      {form, "grant_type=refresh_token", "missing field `refresh_token`"},
      {form, "grant_type=refresh_token&refresh_token=a&refresh_token=b", "duplicate field `refresh_token`"},
  };
  for (const Case& c : cases) {
    auto e = read_form_body<RefreshRequestX>(c.content_type, c.body);
    ASSERT_FALSE(e) << c.body;
    EXPECT_EQ(e.error().message(), c.message);
  }
}

} // namespace dxo_bodies_test
} // namespace qx::records::testing
