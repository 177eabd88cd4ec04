#include "qx/objects/parse.hpp"
#include "qx/objects/types/basic/string.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qx::objects;
using qx::ApiError;

TEST(ParseName, AcceptsLetterThenWordCharactersUpToOneHundred) {
  for (std::string ok : std::vector<std::string>{"a", "A_1", "abc_DEF_123", std::string(100, 'x')})
    EXPECT_TRUE(parse_name(ok, "User name").has_value()) << ok;
  for (std::string bad : std::vector<std::string>{"", "_a", "1a", "a-b", "a b", "a\n", std::string(101, 'x')}) {
    auto r = parse_name(bad, "User name");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().domain(), "ParserError");
    EXPECT_EQ(r.error().code(), "ParserError::0000");
    EXPECT_EQ(r.error().api_error(), ApiError::InputError);
    EXPECT_EQ(r.error().message(),
              "Could not parse '" + bad + "', expected: User name, a [A-Za-z0-9] word of up to 100 characters");
  }
}

TEST(ParseTableName, AllowsALeadingUnderscore) {
  EXPECT_EQ(parse_table_name("_t").value(), "_t");
  EXPECT_FALSE(parse_name("_t", "Table name").has_value());
  auto r = parse_table_name("1t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Could not parse '1t', expected: Table name, a [_A-Za-z0-9] word of up to 100 characters");
  const ParserError* e = r.error().get_if<ParserError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text, "1t");
  EXPECT_EQ(e->debug(), R"(CouldNotParse("1t", "Table name, a [_A-Za-z0-9] word of up to 100 characters"))");
}

TEST(UserName, AcceptsNamesAndKeepsTheTextUnchanged) {
  for (std::string ok : std::vector<std::string>{"a", "A_1", std::string(100, 'z')}) {
    auto name = UserName::try_from(ok);
    ASSERT_TRUE(name) << ok;
    EXPECT_EQ(name->str(), ok);
    EXPECT_EQ(fmt::format("{}", *name), ok);
  }
  EXPECT_EQ(UserName::try_from("Bob").value().debug(), "\"Bob\"");
}

TEST(UserName, RejectsNonNamesWithCodeFourWrappingTheParserError) {
  for (std::string bad : std::vector<std::string>{"", "_a", "1a", "a-b", "a b", std::string(101, 'z')}) {
    auto r = UserName::try_from(bad);
    ASSERT_FALSE(r) << bad;
    const qx::QxError& e = r.error();
    EXPECT_EQ(e.domain(), "UserNameError");
    EXPECT_EQ(e.code(), "UserNameError::0004");
    EXPECT_EQ(e.api_error(), ApiError::InputError);
    EXPECT_EQ(e.message(), "Parse error: qx::error InputError[ParserError::0000] - Could not parse '" + bad +
                               "', expected: User name, a [A-Za-z0-9] word of up to 100 characters");
    const UserName::Error* typed = e.get_if<UserName::Error>();
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->variant(), StringErrorData::Variant::Parse);
    ASSERT_NE(typed->parse_error(), nullptr);
    ASSERT_NE(e.qx_error().source(), nullptr);
    ASSERT_NE(e.qx_error().source()->get_if<ParserError>(), nullptr);
    EXPECT_EQ(e.qx_error().source()->get_if<ParserError>()->text, bad);
  }
}

TEST(TypedNames, EachReportsItsOwnTypeAndDescription) {
  auto check = [](const qx::QxError& e, std::string_view code, std::string_view description) {
    EXPECT_EQ(e.code(), code);
    EXPECT_NE(e.message().find(fmt::format("expected: {}, a [", description)), std::string::npos) << e.message();
  };
  check(CollectionName::try_from("1").error(), "CollectionNameError::0004", "Collection name");
  check(FunctionName::try_from("1").error(), "FunctionNameError::0004", "Function name");
  check(RoleName::try_from("1").error(), "RoleNameError::0004", "Role name");
  check(GroupName::try_from("1").error(), "GroupNameError::0004", "Group name");
  check(ProjectName::try_from("1").error(), "ProjectNameError::0004", "Project name");
  check(EntityName::try_from("1").error(), "EntityNameError::0004", "Entity name");
  check(TableNameDto::try_from("1").error(), "TableNameDtoError::0004", "Table name");
  EXPECT_TRUE(TableNameDto::try_from("_t"));
  EXPECT_FALSE(CollectionName::try_from("_t"));
}

TEST(TypedStringLengths, ReportTheFirstBrokenLimitWithItsCode) {
  struct Case {
    qx::Result<std::string> result;
    std::string code;
    std::string message;
  };
  auto text = [](auto r) -> qx::Result<std::string> {
    if (!r)
      return std::unexpected(std::move(r).error());
    return std::move(*r).into_string();
  };
  const std::string k201(201, 'k');
  const std::string u65(65, 'u');
  const Case cases[] = {
      {text(ConnectionKind::try_from("")), "ConnectionKindError::0001", "'' shorter than min_len 1"},
      {text(ConnectionKind::try_from(k201)), "ConnectionKindError::0002", "'" + k201 + "' longer than max_len 200"},
      {text(ExternalUid::try_from("")), "ExternalUidError::0001", "'' shorter than min_len 1"},
      {text(ExternalUid::try_from(u65)), "ExternalUidError::0002", "'" + u65 + "' longer than max_len 64"},
      {text(Description::try_from(std::string(201, 'd'))), "DescriptionError::0002",
       "'" + std::string(201, 'd') + "' longer than max_len 200"},
      {text(FunctionRuntimeValues::try_from(std::string(4097, 'v'))), "FunctionRuntimeValuesError::0002",
       "'" + std::string(4097, 'v') + "' longer than max_len 4096"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.code;
    EXPECT_EQ(c.result.error().code(), c.code);
    EXPECT_EQ(c.result.error().message(), c.message);
    EXPECT_EQ(c.result.error().api_error(), ApiError::InputError);
    EXPECT_EQ(c.result.error().qx_error().source(), nullptr);
  }
  EXPECT_TRUE(ConnectionKind::try_from("k"));
  EXPECT_TRUE(ConnectionKind::try_from(std::string(200, 'k')));
  EXPECT_TRUE(ExternalUid::try_from(std::string(64, 'u')));
  EXPECT_TRUE(Description::try_from(""));
}

TEST(TypedStringLengths, CountBytesNotCharacters) {
  std::string two_byte_chars;
  for (int i = 0; i < 100; ++i)
    two_byte_chars += "\u00e9";
  ASSERT_EQ(two_byte_chars.size(), 200u);
  EXPECT_TRUE(Description::try_from(two_byte_chars));
  auto r = Description::try_from(two_byte_chars + "\u00e9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "DescriptionError::0002");
}

TEST(TypedStringRule, ExactLengthAndMaskedTexts) {
  using Pin = TypedString<"Pin", StringRule{.len = 4}>;
  using Secret = TypedString<"Secret", StringRule{.min_len = 8, .max_len = 64, .masked = true}>;
  auto pin = Pin::try_from("123");
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().code(), "PinError::0000");
  EXPECT_EQ(pin.error().message(), "'123' must have length 4");
  EXPECT_EQ(pin.error().qx_error().debug(), R"(Len("123", 4))");
  EXPECT_TRUE(Pin::try_from("1234"));

  auto secret = Secret::try_from("hunter2");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().code(), "SecretError::0001");
  EXPECT_EQ(secret.error().message(), "'***' shorter than min_len 8");
  EXPECT_EQ(secret.error().qx_error().debug().find("hunter2"), std::string::npos);
  EXPECT_EQ(secret.error().get_if<Secret::Error>()->length(), 7u);
  EXPECT_TRUE(secret.error().get_if<Secret::Error>()->text().empty());
}

TEST(BasePath, MatchesSlashSeparatedNamesOrTheRoot) {
  for (std::string ok : std::vector<std::string>{"/", "/a/b_1", "", "/A"})
    EXPECT_TRUE(BasePath::try_from(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"a", "/1a", "//", "/a/"}) {
    auto r = BasePath::try_from(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "BasePathError::0003");
    EXPECT_EQ(r.error().message(), "'" + bad + "' does not match regex '^(/|(/[a-zA-Z][a-zA-Z0-9_]{0,99})*)$'");
  }
}

TEST(ExecutionName, AcceptsAWordOfUpToOneHundredCharacters) {
  for (std::string ok : std::vector<std::string>{"run-1", "nightly.load_2", std::string(100, 'e')})
    EXPECT_TRUE(ExecutionName::try_from(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "two words", std::string(101, 'e')}) {
    auto r = ExecutionName::try_from(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "ExecutionNameError::0004");
    EXPECT_NE(r.error().message().find("expected: Execution name, a word of up to 100 characters"), std::string::npos);
  }
}

TEST(WorkerConfig, AcceptsJsonAndReportsTheLocatedReaderFailure) {
  EXPECT_TRUE(WorkerConfig::try_from(R"({"cpu": 2})"));
  auto r = WorkerConfig::try_from("{cpu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "WorkerConfigError::0004");
  EXPECT_EQ(r.error().api_error(), ApiError::InputError);
  const qx::QxError* inner = r.error().get_if<WorkerConfig::Error>()->parse_error();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->api_error(), ApiError::InternalError);
  EXPECT_TRUE(inner->code().starts_with("qx_objects::types::basic::string::")) << inner->code();
  EXPECT_TRUE(inner->domain().starts_with(
      "qx_objects::types::basic::string:server/libraries/qx-objects/src/types/basic/string.cpp["))
      << inner->domain();
  EXPECT_TRUE(inner->message().starts_with("Could not parse worker config as json. Value: {cpu. Error: "))
      << inner->message();
}

TEST(UnruledStrings, AcceptEveryText) {
  EXPECT_EQ(Sql::try_from("").value().str(), "");
  EXPECT_EQ(TableName::try_from("a/b c").value().str(), "a/b c");
}

TEST(ListPatterns, TakeOrderByEntriesApart) {
  auto plain = match_order_by_entry("name");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->field, "name");
  EXPECT_EQ(plain->direction, "");
  auto desc = match_order_by_entry("created_at-");
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->field, "created_at");
  EXPECT_EQ(desc->direction, "-");
  EXPECT_EQ(match_order_by_entry("a+")->direction, "+");
  for (std::string_view bad : {"", "1a", "a++", "a*", "_a"})
    EXPECT_FALSE(match_order_by_entry(bad)) << bad;
}

TEST(ListPatterns, TakeFilterEntriesApart) {
  auto f = match_filter_entry("name:eq:abc:def");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->field, "name");
  EXPECT_EQ(f->op, ":eq:");
  EXPECT_EQ(f->value, "abc:def");
  auto empty = match_filter_entry("status:is:");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->op, ":is:");
  EXPECT_EQ(empty->value, "");
  EXPECT_EQ(match_filter_entry("at:btw:1,2")->op, ":btw:");
  for (std::string_view bad : {"name", "name:xx:1", "1name:eq:1", ":eq:1"})
    EXPECT_FALSE(match_filter_entry(bad)) << bad;
}

} // namespace
