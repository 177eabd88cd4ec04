/*
 * Exercises the typed values from plain text to their stored, listed and JSON forms. Text goes
 * through a type's own check, which gives either the value or an error with that type's name and a
 * numbered code. List filters, optional texts and JSON reading build on the same checks, so their
 * tests expect the same codes again. The tests share no state; the two filter helpers in the
 * middle serve the SQL value tests and the optional ones.
 */
#include <cstddef>
#include <memory>

#include "qx/objects/lists/value_type.hpp"
#include "qx/objects/parse.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/optional_text.hpp"
#include "qx/objects/types/basic/password.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"
#include "qx/objects/types/json.hpp"

#include <gtest/gtest.h>

namespace typed_values_test {

using namespace qx::objects;
using qx::ApiError;

TEST(ParseName, AcceptsLetterThenWordCharactersUpToOneHundred) {
  // The limit is inclusive: 100 characters pass, and 101 fail in the list below.
  for (std::string ok : std::vector<std::string>{"a", "A_1", "abc_DEF_123", std::string(100, 'x')})
    EXPECT_TRUE(parse_name(ok, "User name").has_value()) << ok;
  // The letter followed by a newline must fail as well, so the match has to cover the whole text
  // and not stop before a final line break.
  for (std::string bad : std::vector<std::string>{"", "_a", "1a", "a-b", "a b", "a\n", std::string(101, 'x')}) {
    // The second argument does not affect what is accepted; it names the expected thing in the
    // message.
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
  // The same text fails under the plain name rule, so the leading underscore is an allowance of
  // table names alone.
  EXPECT_FALSE(parse_name("_t", "Table name").has_value());
  auto r = parse_table_name("1t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Could not parse '1t', expected: Table name, a [_A-Za-z0-9] word of up to 100 characters");
  // The general error hands back the concrete parser error, which keeps the refused text as a
  // field apart from the message.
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
  // Zero characters, a wrong first character, a wrong later one and an excess length end in the
  // same code, as one parser decides them all.
  for (std::string bad : std::vector<std::string>{"", "_a", "1a", "a-b", "a b", std::string(101, 'z')}) {
    auto r = UserName::try_from(bad);
    ASSERT_FALSE(r) << bad;
    const qx::QxError& e = r.error();
    EXPECT_EQ(e.domain(), "UserNameError");
    EXPECT_EQ(e.code(), "UserNameError::0004");
    EXPECT_EQ(e.api_error(), ApiError::InputError);
    // The outer message contains the full display of the inner error, with its own class and code.
    EXPECT_EQ(e.message(), "Parse error: qx::error InputError[ParserError::0000] - Could not parse '" + bad +
                               "', expected: User name, a [A-Za-z0-9] word of up to 100 characters");
    // The parser's error can be reached in two ways: through the typed error's parse_error, and
    // through the general error's source.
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
  // The searched part ends at the opening bracket, so it fits both the ordinary word class and the
  // one for tables, which starts with an underscore.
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
  // Among these two, the underscore separates the rules: a table name may start with it, a
  // collection name may not.
  EXPECT_TRUE(TableNameDto::try_from("_t"));
  EXPECT_FALSE(CollectionName::try_from("_t"));
}

TEST(TypedStringLengths, ReportTheFirstBrokenLimitWithItsCode) {
  struct Case {
    qx::Result<std::string> result;
    std::string code;
    std::string message;
  };
  // Brings results of different string types to one type so that they fit in a single table; an
  // error passes through unchanged.
  auto text = [](auto r) -> qx::Result<std::string> {
    if (!r)
      return std::unexpected(std::move(r).error());
    return r->str();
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
    // A broken length limit is the type's own finding and has no inner error, unlike a parse
    // failure.
    EXPECT_EQ(c.result.error().qx_error().source(), nullptr);
  }
  // The limits themselves are allowed, at 1, 200 and 64, and a description has no lower limit.
  EXPECT_TRUE(ConnectionKind::try_from("k"));
  EXPECT_TRUE(ConnectionKind::try_from(std::string(200, 'k')));
  EXPECT_TRUE(ExternalUid::try_from(std::string(64, 'u')));
  EXPECT_TRUE(Description::try_from(""));
}

TEST(TypedStringLengths, CountBytesNotCharacters) {
  std::string two_byte_chars;
  for (int i = 0; i < 100; ++i)
    two_byte_chars += "\u00e9";
  // The accented letter takes two bytes in UTF-8, so 100 of them make 200. This check stops the
  // test early if the literals are compiled in another encoding.
  ASSERT_EQ(two_byte_chars.size(), 200u);
  EXPECT_TRUE(Description::try_from(two_byte_chars));
  // The 101st letter makes 202 bytes, past the limit of 200 although the text has far fewer
  // characters.
  auto r = Description::try_from(two_byte_chars + "\u00e9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "DescriptionError::0002");
}

TEST(TypedStringRule, ExactLengthAndMaskedTexts) {
  using Pin = TypedString<"Pin", StringRule{.len = 4}>;
  using Secret = TypedString<"Secret", StringRule{.min_len = 8, .max_len = 64, .masked = true}>;
  // An exact length has a code of its own, 0000, and its message does not speak of a minimum or
  // maximum.
  auto pin = Pin::try_from("123");
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().code(), "PinError::0000");
  EXPECT_EQ(pin.error().message(), "'123' must have length 4");
  EXPECT_EQ(pin.error().qx_error().debug(), R"(Len("123", 4))");
  EXPECT_TRUE(Pin::try_from("1234"));

  // Seven characters are one short of the minimum. For a masked type neither the message nor the
  // debug text may show the input.
  auto secret = Secret::try_from("hunter2");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().code(), "SecretError::0001");
  EXPECT_EQ(secret.error().message(), "'***' shorter than min_len 8");
  EXPECT_EQ(secret.error().qx_error().debug().find("hunter2"), std::string::npos);
  // The typed error keeps the length of the refused text but not the text, so the limit can still
  // be explained.
  EXPECT_EQ(secret.error().get_if<Secret::Error>()->length(), 7u);
  EXPECT_TRUE(secret.error().get_if<Secret::Error>()->text().empty());
}

// A secret's characters stay nowhere once the value holding them ends, is moved from, is overwritten
// or hands its text over.
TEST(TypedStringRule, MaskedTextsLeaveNoCharactersBehind) {
  // Looks for the text without its first character, because emptying a string may overwrite just
  // that one with a terminator and leave the rest readable.
  const auto holds = [](const void* bytes, std::size_t size, std::string_view text) {
    return std::string_view(static_cast<const char*>(bytes), size).find(text.substr(1)) != std::string_view::npos;
  };
  // Eight characters fit the buffer that common string implementations keep inside the object, so
  // the characters lie in the bytes under inspection and not on the heap.
  const std::string text = "hunter2!";
  // Raw bytes that outlive the value built in them, which is what allows looking at them
  // afterwards. Storage does not destroy the value: whoever calls make must call destroy_at once.
  struct Storage {
    alignas(Password) std::byte bytes[sizeof(Password)];
    Password* make(const std::string& t) {
      return std::construct_at(reinterpret_cast<Password*>(bytes), Password::try_from(t).value());
    }
  };
  {
    Storage s;
    std::destroy_at(s.make(text));
    // The password has ended here, so the bytes are read through the array and not through the
    // pointer.
    EXPECT_FALSE(holds(s.bytes, sizeof s.bytes, text)) << "a value that ended";
  }
  {
    Storage s;
    Password* first = s.make(text);
    Password second(std::move(*first));
    EXPECT_EQ(second.view(), text);
    EXPECT_FALSE(holds(s.bytes, sizeof s.bytes, text)) << "a value moved from";
    // A moved-from value is still an object and needs its destructor.
    std::destroy_at(first);
  }
  {
    Storage s;
    Password* first = s.make(text);
    Password moved = Password::try_from("other secret").value();
    *first = std::move(moved);
    EXPECT_EQ(first->view(), "other secret");
    EXPECT_FALSE(holds(s.bytes, sizeof s.bytes, text)) << "a value overwritten by a move";
    const Password copied = Password::try_from("third secret").value();
    *first = copied;
    EXPECT_EQ(first->view(), "third secret");
    // The search is for the rest of the previous text, "ther secret". The new text shares its last
    // word but does not contain that run, so a match can only come from leftovers.
    EXPECT_FALSE(holds(s.bytes, sizeof s.bytes, "other secret")) << "a value overwritten by a copy";
    std::destroy_at(first);
  }
  {
    Storage s;
    Password* first = s.make(text);
    // take works on an expiring value: the caller's string receives the text, and the password
    // stays behind empty.
    std::string taken = std::move(*first).take();
    EXPECT_EQ(taken, text);
    EXPECT_EQ(first->view(), "");
    EXPECT_FALSE(holds(s.bytes, sizeof s.bytes, text)) << "a value that handed its text over";
    std::destroy_at(first);
  }
}

TEST(BasePath, MatchesSlashSeparatedNamesOrTheRoot) {
  // The empty text passes because the pattern allows zero segments.
  for (std::string ok : std::vector<std::string>{"/", "/a/b_1", "", "/A"})
    EXPECT_TRUE(BasePath::try_from(ok)) << ok;
  // A segment needs a letter right after its slash, which rules out a doubled slash, a trailing
  // one and a leading digit. With 99 further characters allowed, a segment can be 100 long.
  for (std::string bad : std::vector<std::string>{"a", "/1a", "//", "/a/"}) {
    auto r = BasePath::try_from(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "BasePathError::0003");
    EXPECT_EQ(r.error().message(), "'" + bad + "' does not match regex '^(/|(/[a-zA-Z][a-zA-Z0-9_]{0,99})*)$'");
  }
}

TEST(ExecutionName, AcceptsAWordOfUpToOneHundredCharacters) {
  for (std::string ok : std::vector<std::string>{"run_1", "Nightly", std::string(100, 'e')})
    EXPECT_TRUE(ExecutionName::try_from(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "two words", "run-1", "_run", std::string(101, 'e')}) {
    auto r = ExecutionName::try_from(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "ExecutionNameError::0004");
    // The description differs from that of the other names, as it says a word without showing a
    // character class.
    EXPECT_NE(r.error().message().find("expected: Execution name, a word of up to 100 characters"), std::string::npos);
  }
}

TEST(WorkerConfig, AcceptsJsonAndReportsTheLocatedReaderFailure) {
  EXPECT_TRUE(WorkerConfig::try_from(R"({"cpu": 2})"));
  auto r = WorkerConfig::try_from("{cpu");
  ASSERT_FALSE(r);
  // The outer error is the caller's fault, while the wrapped one from the JSON reader is classed
  // as internal; the two classes must not be mixed up.
  EXPECT_EQ(r.error().code(), "WorkerConfigError::0004");
  EXPECT_EQ(r.error().api_error(), ApiError::InputError);
  const qx::QxError* inner = r.error().get_if<WorkerConfig::Error>()->parse_error();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->api_error(), ApiError::InternalError);
  // Code and domain are compared by their beginnings, so what follows the source path may change
  // without breaking the test.
  EXPECT_TRUE(inner->code().starts_with("qx_objects::types::basic::string::")) << inner->code();
  EXPECT_TRUE(inner->domain().starts_with(
      "qx_objects::types::basic::string:server/libraries/qx-objects/src/types/basic/string.cpp["))
      << inner->domain();
  // The reader's own wording follows after this prefix and is left open.
  EXPECT_TRUE(inner->message().starts_with("Could not parse worker config as json. Value: {cpu. Error: "))
      << inner->message();
}

TEST(UnruledStrings, AcceptEveryText) {
  EXPECT_EQ(Sql::try_from("").value().str(), "");
  // A table name takes a slash and a space that the Dto type's word rule would refuse.
  EXPECT_EQ(TableName::try_from("a/b c").value().str(), "a/b c");
}

TEST(TypedStrings, RefuseTheNulCharacterWithTheirOwnParseError) {
  using namespace std::string_literals;
  // The literal suffix keeps the length, so the text has five characters; as a plain C string it
  // would end at the NUL.
  auto full = FullName::try_from("ab\0cd"s);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), "FullNameError::0004");
  EXPECT_EQ(full.error().api_error(), ApiError::InputError);
  // The NUL appears in the message as a backslash and a zero, so the message itself does not
  // contain one.
  EXPECT_EQ(
      full.error().message(),
      "Parse error: qx::error InputError[ParserError::0000] - Could not parse 'ab\\0cd', expected: a text without "
      "NUL characters");
  // Rule-free, ruled and parsed types alike; a name keeps its own parser's refusal.
  EXPECT_EQ(TableName::try_from("t1\0"s).error().code(), "TableNameError::0004");
  EXPECT_EQ(Description::try_from("\0"s).error().code(), "DescriptionError::0004");
  // Length comes before the NUL check: 201 NUL characters give the code for too long, not the
  // parse code.
  EXPECT_EQ(Description::try_from(std::string(201, '\0')).error().code(), "DescriptionError::0002");
  EXPECT_EQ(Email::try_from("a\0@b.c"s).error().code(), "EmailError::0004");
  EXPECT_NE(UserName::try_from("ab\0"s).error().message().find("User name, a [A-Za-z0-9] word"), std::string::npos);
  // The refusal of a masked text must hide it as well, so the message shows three stars and not
  // the digits.
  auto secret = Password::try_from("12345678\0"s);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().code(), "PasswordError::0004");
  EXPECT_EQ(
      secret.error().message(),
      "Parse error: qx::error InputError[ParserError::0000] - Could not parse '***', expected: a text without NUL "
      "characters");
  // Through the list filters' text form too.
  EXPECT_FALSE(TableName::from_text("t1\0"s));
  EXPECT_TRUE(FullName::try_from("ab cd"));
}

TEST(ListPatterns, TakeOrderByEntriesApart) {
  auto plain = match_order_by_entry("name");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->field, "name");
  // No direction is reported as an empty text, which callers can tell apart from an explicit plus.
  EXPECT_EQ(plain->direction, "");
  auto desc = match_order_by_entry("created_at-");
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->field, "created_at");
  EXPECT_EQ(desc->direction, "-");
  EXPECT_EQ(match_order_by_entry("a+")->direction, "+");
  // At most one sign may follow the field, so a doubled plus fails, as do other signs and a field
  // that does not start with a letter.
  for (std::string_view bad : {"", "1a", "a++", "a*", "_a"})
    EXPECT_FALSE(match_order_by_entry(bad)) << bad;
}

TEST(ListPatterns, TakeFilterEntriesApart) {
  // The first operator splits the entry and later colons belong to the value, so abc:def stays
  // whole.
  auto f = match_filter_entry("name:eq:abc:def");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->field, "name");
  EXPECT_EQ(f->op, ":eq:");
  EXPECT_EQ(f->value, "abc:def");
  // An operator with nothing after it is accepted, with an empty value.
  auto empty = match_filter_entry("status:is:");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->op, ":is:");
  EXPECT_EQ(empty->value, "");
  EXPECT_EQ(match_filter_entry("at:btw:1,2")->op, ":btw:");
  // Missing operator, unknown operator, bad field and empty field each give no match.
  for (std::string_view bad : {"name", "name:xx:1", "1name:eq:1", ":eq:1"})
    EXPECT_FALSE(match_filter_entry(bad)) << bad;
}

TEST(TypedIntegers, EnforceInclusiveBounds) {
  EXPECT_EQ(SampleLen::try_from(0).value().value(), 0);
  EXPECT_EQ(SampleLen::try_from(1000).value().value(), 1000);
  auto low = SampleLen::try_from(-1);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().code(), "SampleLenError::0000");
  EXPECT_EQ(low.error().message(), "'-1' < min '0'");
  EXPECT_EQ(low.error().api_error(), ApiError::InputError);
  auto high = SampleLen::try_from(1001);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().code(), "SampleLenError::0001");
  EXPECT_EQ(high.error().message(), "'1001' > max '1000'");
  EXPECT_EQ(high.error().qx_error().debug(), "Max(1001, 1000)");

  EXPECT_EQ(LogsCastNumber::try_from(0).error().message(), "'0' < min '1'");
  // This type is bounded below by 1, and the largest 16-bit number still passes.
  EXPECT_TRUE(LogsCastNumber::try_from(std::numeric_limits<std::int16_t>::max()));
  EXPECT_EQ(SampleOffset::try_from(-5).error().code(), "SampleOffsetError::0000");
  EXPECT_TRUE(SampleOffset::try_from(std::numeric_limits<std::int64_t>::max()));
  // The constructor takes the number directly, without a result to unwrap.
  EXPECT_EQ(RowCount(-7).value(), -7); // unbounded types need no check
}

TEST(TypedIntegers, ReadDecimalTextThenCheckBounds) {
  struct Case {
    std::string_view text;
    std::string code;
    std::string message;
  };
  // The text must first become an integer, and the bounds are checked after that. Twenty nines
  // fail as too large for the type, with code 2, while 1001 is read and then breaks the maximum
  // with code 1. Leading zeros are dropped, so -0001 is reported as -1.
  const Case failures[] = {
      {"", "SampleLenError::0002", "Parse error: cannot read an integer from an empty text"},
      {"12a", "SampleLenError::0002", "Parse error: invalid digit in an integer"},
      {" 1", "SampleLenError::0002", "Parse error: invalid digit in an integer"},
      {"+", "SampleLenError::0002", "Parse error: invalid digit in an integer"},
      {"+-1", "SampleLenError::0002", "Parse error: invalid digit in an integer"},
      {"99999999999999999999", "SampleLenError::0002", "Parse error: number too large for the integer type"},
      {"-99999999999999999999", "SampleLenError::0002", "Parse error: number too small for the integer type"},
      {"1001", "SampleLenError::0001", "'1001' > max '1000'"},
      {"-0001", "SampleLenError::0000", "'-1' < min '0'"},
  };
  for (const Case& c : failures) {
    auto r = SampleLen::from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code(), c.code) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // One leading plus is allowed; the table above refuses it alone or before a minus.
  EXPECT_EQ(SampleLen::from_text("+42").value().value(), 42);
  EXPECT_EQ(TableFunctionParamPos::from_text("-3").value().value(), -3);
  // One more than the largest 32-bit number is a reading failure, not a broken bound.
  EXPECT_EQ(TableFunctionParamPos::from_text("2147483648").error().code(), "TableFunctionParamPosError::0002");
}

TEST(TypedBooleans, ReadOnlyLowerCaseTrueAndFalse) {
  EXPECT_TRUE(Enabled::from_text("true").value().value());
  EXPECT_FALSE(Enabled::from_text("false").value().value());
  // There is no trimming of case and no numeric form, so True and 1 fail like an unrelated word.
  for (std::string_view bad : {"True", "FALSE", "1", "", "yes"}) {
    auto r = UserSystem::from_text(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "UserSystemError::0000");
    EXPECT_EQ(r.error().api_error(), ApiError::InputError);
    EXPECT_EQ(r.error().message(), fmt::format("Parse error: '{}' is neither 'true' nor 'false'", bad));
  }
  EXPECT_EQ(ResetStage(true).to_string(), "true");
  EXPECT_EQ(fmt::format("{}", SchemaDataChanged(false)), "false");
}

TEST(OptionalText, TildeMeansAbsentAndIsEscapedWhenPresent) {
  struct Case {
    std::optional<std::string_view> value;
    std::string_view text;
  };
  // Absent is written as one tilde. A present text starting with a tilde gets one more in front,
  // so ~ becomes ~~ and ~~ becomes ~~~, while a tilde further on, as in a~, is left alone.
  const Case round_trips[] = {
      {std::nullopt, "~"}, {"abc", "abc"}, {"~abc", "~~abc"}, {"~", "~~"}, {"~~", "~~~"}, {"a~", "a~"},
  };
  for (const Case& c : round_trips) {
    EXPECT_EQ(optional_to_text(c.value), c.text);
    EXPECT_EQ(optional_from_text(c.text), c.value) << c.text;
  }
  // These two are read but stand outside the round trips: an empty text also means absent, written
  // as ~, and ~abc reads as itself, although it is written as ~~abc.
  EXPECT_EQ(optional_from_text(""), std::nullopt);
  EXPECT_EQ(optional_from_text("~abc"), std::optional<std::string_view>("~abc"));
}

// A filter value of a column of type T, as a list reads it from its text.
template <class T> std::unique_ptr<TypedSqlValue> filter_value(std::string_view text) {
  // value() throws when the text is refused, so this helper suits texts that must be read; tests
  // of refusals call parse themselves.
  return list_value_type<T>.parse(text).value();
}
// The same for a column that may be null, where a lone tilde gives a value that is none.
template <class T> std::unique_ptr<TypedSqlValue> optional_filter_value(std::string_view text) {
  return optional_list_value_type<T>.parse(text).value();
}

TEST(OptionalText, ReadsThroughTheTypesOwnCheck) {
  EXPECT_TRUE(optional_filter_value<UserName>("~")->is_none());
  EXPECT_TRUE(optional_filter_value<UserName>("")->is_none());
  EXPECT_EQ(optional_filter_value<UserName>("bob")->to_sql_value(), SqlValue(std::string("bob")));
  // The escape is removed before the type's check. The table name takes the resulting ~x, whereas
  // the user name two lines on refuses it with its own code.
  EXPECT_EQ(optional_filter_value<TableName>("~~x")->to_sql_value(), SqlValue(std::string("~x")));
  EXPECT_EQ(optional_list_value_type<UserName>.parse("~~x").error().code(), "UserNameError::0004");
  EXPECT_EQ(optional_filter_value<SampleLen>("7")->to_display_string(), "7");
  EXPECT_EQ(optional_list_value_type<Enabled>.parse("yes").error().code(), "EnabledError::0000");
  EXPECT_EQ(list_value_text(std::optional<TableName>(TableName::try_from("~t").value())), "~~t");
  EXPECT_EQ(list_value_text(std::optional<SampleLen>()), "~");
}

TEST(TypedSqlValues, CarryTheStatementValueAndItsDisplayText) {
  auto name = filter_value<TableName>("O'Brien");
  EXPECT_EQ(name->to_display_string(), "'O'Brien'");
  EXPECT_EQ(name->fmt(), "O'Brien");
  EXPECT_FALSE(name->is_optional());
  EXPECT_FALSE(name->is_none());
  // The statement value is the bare text; the surrounding quotes belong to the display text.
  EXPECT_EQ(std::get<std::string>(name->to_sql_value()), "O'Brien");

  auto absent = optional_filter_value<TableName>("~");
  EXPECT_TRUE(absent->is_optional());
  EXPECT_TRUE(absent->is_none());
  EXPECT_EQ(absent->to_display_string(), "null");
  // An absent value still tells its column kind, so a null text differs from the null 64-bit
  // integer expected further down.
  EXPECT_EQ(absent->to_sql_value(), SqlValue(SqlNull{SqlKind::Text}));

  // Minus zero reads as 0, which meets the minimum, and the value counts as present.
  auto present = optional_filter_value<SampleLen>("-0");
  EXPECT_TRUE(present->is_optional());
  EXPECT_FALSE(present->is_none());
  EXPECT_EQ(filter_value<RowCount>("-12")->to_display_string(), "-12");
  EXPECT_EQ(optional_filter_value<RowCount>("~")->to_sql_value(), SqlValue(SqlNull{SqlKind::Int64}));
  EXPECT_EQ(filter_value<Enabled>("true")->to_display_string(), "true");
}

TEST(SqlValueDisplay, CoversEveryKind) {
  using namespace std::chrono;
  EXPECT_EQ(to_display_string(SqlValue(false)), "false");
  EXPECT_EQ(to_display_string(SqlValue(std::int32_t{-5})), "-5");
  EXPECT_EQ(to_display_string(SqlValue(2.5)), "2.5");
  EXPECT_EQ(to_display_string(SqlValue('x')), "'x'");
  EXPECT_EQ(to_display_string(SqlValue(SqlDateTime(milliseconds(1700000000000)))), "null");
  EXPECT_EQ(to_display_string(SqlValue(SqlNull{SqlKind::DateTime})), "null");
  // The kind of a null comes from the null itself, as it has no value to derive it from.
  EXPECT_EQ(sql_kind_of(SqlValue(SqlNull{SqlKind::Char})), SqlKind::Char);
  EXPECT_EQ(sql_kind_of(SqlValue(std::string("t"))), SqlKind::Text);
}

TEST(JsonForms, WriteThePrimitiveAndReadThroughTheCheck) {
  EXPECT_EQ(boost::json::value_from(UserName::try_from("bob").value()), boost::json::value("bob"));
  EXPECT_EQ(boost::json::value_from(SampleLen::try_from(9).value()), boost::json::value(9));
  EXPECT_EQ(boost::json::value_from(Enabled(true)), boost::json::value(true));

  EXPECT_EQ(from_json<UserName>(boost::json::value("bob")).value().str(), "bob");
  // JSON reading reports errors as plain text, and for a broken rule that text is the display of
  // the type's own error.
  EXPECT_EQ(from_json<UserName>(boost::json::value("1b")).error(), UserName::try_from("1b").error().display());
  EXPECT_TRUE(from_json<UserName>(boost::json::value("1b"))
                  .error()
                  .starts_with("qx::error InputError[UserNameError::0004] - Parse error: "));
  // A wrong JSON type is found before the type's rule is asked, so the message carries no code.
  EXPECT_EQ(from_json<UserName>(boost::json::value(1)).error(), "invalid type: expected a string");
  EXPECT_EQ(from_json<SampleLen>(boost::json::value(1001)).error(),
            "qx::error InputError[SampleLenError::0001] - '1001' > max '1000'");
  // 70000 is past 32767, the largest 16-bit number, so it fails on the range before the type's own
  // bounds are checked.
  EXPECT_EQ(from_json<LogsCastNumber>(boost::json::value(70000)).error(), "invalid value: integer out of range");
  EXPECT_EQ(from_json<Enabled>(boost::json::value("true")).error(), "invalid type: expected a boolean");
}

TEST(JsonForms, ReferencesAndVersionsAreStringsInTheirTextForm) {
  auto dto = from_json<TableDependencyDto>(boost::json::value("c/t@HEAD^"));
  ASSERT_TRUE(dto) << dto.error();
  // The text form is normalised: HEAD^ comes back as HEAD~1.
  EXPECT_EQ(boost::json::value_from(*dto), boost::json::value("c/t@HEAD~1"));
  // The first 52 characters end inside the word Parse; the comparison fixes the error's class and
  // code and leaves the details open.
  EXPECT_EQ(from_json<TableDependencyDto>(boost::json::value("c/1t")).error().substr(0, 52),
            "qx::error InputError[TableNameDtoError::0004] - Pars");
  EXPECT_EQ(from_json<TableTriggerDto>(boost::json::value("c/t")).value().to_string(), "c/t");
  // An empty text is a valid version text and stands for no version.
  EXPECT_EQ(from_json<TableVersions>(boost::json::value("")).value(), TableVersions{TableVersions::None{}});
  EXPECT_EQ(from_json<UserIdName>(boost::json::value("bob")).value().to_string(), "bob");
  EXPECT_EQ(boost::json::value_from(UserIdName::parse("bob").value()), boost::json::value("bob"));
  EXPECT_EQ(from_json<UserIdName>(boost::json::value(true)).error(), "invalid type: expected a string");
}

TEST(JsonColumn, ReadsTheColumnTextBackIntoTheWrappedType) {
  Json<Description> column{Description::try_from("a \"quoted\" text").value()};
  // The column holds JSON, so the text gets outer quotes and its inner quotes are escaped.
  EXPECT_EQ(column.to_text(), R"("a \"quoted\" text")");
  EXPECT_EQ(Json<Description>::from_text(column.to_text()).value(), column);
  // An unclosed string is not valid JSON and must give a message, whose wording is left open.
  EXPECT_EQ(Json<Description>::from_text(R"("x)").error().empty(), false);
  // Here the JSON is valid and the refusal comes from the wrapped type's maximum.
  EXPECT_EQ(Json<SampleLen>::from_text("1001").error(),
            "qx::error InputError[SampleLenError::0001] - '1001' > max '1000'");
}

} // namespace typed_values_test
