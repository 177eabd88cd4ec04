/*
 * Pins down how version texts, version expressions, table dependencies and table triggers are
 * parsed, written back and refused. Most tests walk a table of texts, parse each one and compare
 * the value, its canonical text and often the result of parsing that text again. Refusals are
 * compared by error code and in many cases by the full message, built from the shared wordings
 * below. The later tests rest on the earlier grammar: a dependency carries a versions expression
 * after its "@", and stepping back starts from a parsed expression.
 */
#include "qx/objects/versions.hpp"

#include <gtest/gtest.h>

namespace versions_test {

using namespace qx::objects;
using qx::ApiError;

// These wordings are compared for equality with the parsers' messages, so a changed word or blank
// in a parser has to be changed here too. The wording also tells which parser refused the text.
const std::string versions_message = "<VERSIONS> being a single version, a range of versions or a list of versions";
const std::string single_message = "a single version, HEAD, INITIAL or fixed";
const std::string dependency_message =
    "a table dependency, a [<COLLECTION>/]<TABLE>[@<VERSIONS>] with <COLLECTION> and <NAME> being a [_A-Za-z0-9] "
    "word of up to 100 characters each and <VERSIONS> being a single version, a range of versions or a list of "
    "versions";
const std::string trigger_message = "trigger name, a [<COLLECTION>/]<TABLE> with <COLLECTION> and <NAME> being a "
                                    "[_A-Za-z0-9] word of up to 100 characters each";

// A valid 26-character id text.
const std::string id_text = "06bnf2v6jkm8n0u1a5q3r7s9tg";

// The quoted text is the piece that the failing parser was given, which can be shorter than the
// whole input: "c/t@head" is reported as 'head'.
std::string could_not_parse(std::string_view text, std::string_view expected) {
  return fmt::format("Could not parse '{}', expected: {}", text, expected);
}

TableVersions single(Version v) { return {TableVersions::Single{std::move(v)}}; }

// Offsets are signed from their anchor: HEAD counts back with negative numbers, INITIAL counts
// forward with positive ones. "HEAD^^^" gives head(-3), written "HEAD~3", and an offset of zero is
// written without a suffix.
TEST(ParseVersion, ReadsEachFormAndWritesItCanonically) {
  struct Case {
    std::string_view text;
    Version version;
    std::string_view written;
  };
  // Ten carets and seven digits are the longest forms accepted; the rejecting test below holds the
  // neighbours with eleven carets and eight digits.
  const Case cases[] = {
      {"HEAD", Version::head(0), "HEAD"},
      {"HEAD^^^", Version::head(-3), "HEAD~3"},
      {"HEAD^^^^^^^^^^", Version::head(-10), "HEAD~10"},
      {"HEAD~0", Version::head(0), "HEAD"},
      {"HEAD~2", Version::head(-2), "HEAD~2"},
      {"HEAD~9999999", Version::head(-9999999), "HEAD~9999999"},
      {"INITIAL", Version::initial(0), "INITIAL"},
      {"INITIAL^", Version::initial(1), "INITIAL~1"},
      {"INITIAL~1234567", Version::initial(1234567), "INITIAL~1234567"},
  };
  for (const Case& c : cases) {
    auto v = parse_version(c.text);
    // ASSERT ends the whole test at the first refused text, because the lines after it dereference
    // the result.
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.version) << c.text;
    EXPECT_EQ(v->to_string(), c.written);
    // The canonical text must lead back to the same value, even where it differs from the text
    // first read.
    EXPECT_EQ(parse_version(v->to_string()).value(), *v);
  }
  auto fixed = parse_version(id_text);
  ASSERT_TRUE(fixed) << fixed.error().message();
  ASSERT_TRUE(std::holds_alternative<Version::Fixed>(fixed->value));
  EXPECT_EQ(fixed->to_string(), id_text);
}

TEST(ParseVersion, RejectsWhatIsNoVersion) {
  // The match is case-sensitive and covers the whole text, so one trailing blank is enough to
  // refuse it. The empty text is no single version, although as an expression it means no
  // versions.
  for (std::string_view bad : {"head", "HEAD~", "HEAD~12345678", "INITIAL~12345678", "HEAD^^^^^^^^^^^", "", "HEAD "}) {
    auto v = parse_version(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().code(), "ParserError::0000");
    EXPECT_EQ(v.error().api_error(), ApiError::InputError);
    EXPECT_EQ(v.error().message(), could_not_parse(bad, single_message));
  }
}

TEST(ParseVersion, AnInvalidIdentifierFailsAsTheIdentifier) {
  // Twenty-six letters have the length of an identifier, so the failure comes from the
  // identifier's own type and not from the version grammar.
  auto v = parse_version("zzzzzzzzzzzzzzzzzzzzzzzzzz");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().domain(), "IdLError");
  EXPECT_EQ(v.error().code(), "IdLError::0001");
}

TEST(ParseVersionsExpression, GivesEachShapeOfExpression) {
  struct Case {
    std::string_view text;
    TableVersions versions;
    std::string_view written;
  };
  // NEW anywhere in the text decides before any list is split, so "HEAD,NEW" is New and not a list
  // of two. Lists keep their order and their duplicates.
  const Case cases[] = {
      {"", {TableVersions::None{}}, ""},
      {"NEW", {TableVersions::New{}}, "NEW"},
      {"NEWEST", {TableVersions::New{}}, "NEW"},
      {"HEAD,NEW", {TableVersions::New{}}, "NEW"},
      {"x NEW y", {TableVersions::New{}}, "NEW"},
      {"NEWAAAAAAAAAAAAAAAAAAAAAAA", {TableVersions::New{}}, "NEW"}, // also 26 letters: NEW comes first
      {"HEAD", single(Version::head(0)), "HEAD"},
      {"HEAD^^", single(Version::head(-2)), "HEAD~2"},
      {"HEAD,HEAD^", {TableVersions::List{{Version::head(0), Version::head(-1)}}}, "HEAD,HEAD~1"},
      {"HEAD,HEAD,INITIAL~3",
       {TableVersions::List{{Version::head(0), Version::head(0), Version::initial(3)}}},
       "HEAD,HEAD,INITIAL~3"},
      {"INITIAL..HEAD", {TableVersions::Range{Version::initial(0), Version::head(0)}}, "INITIAL..HEAD"},
      {"HEAD~3..HEAD^", {TableVersions::Range{Version::head(-3), Version::head(-1)}}, "HEAD~3..HEAD~1"},
  };
  for (const Case& c : cases) {
    auto v = parse_versions_expression(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.versions) << c.text;
    EXPECT_EQ(v->to_string(), c.written);
    EXPECT_EQ(parse_versions_expression(v->to_string()).value(), *v) << c.text;
  }
  auto with_id = parse_versions_expression("HEAD," + id_text);
  ASSERT_TRUE(with_id) << with_id.error().message();
  EXPECT_EQ(with_id->to_string(), "HEAD," + id_text);
}

TEST(ParseVersionsExpression, RejectsWithTheWholeTextOrTheFailingPiece) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The last case expects the single-version wording, the others the wording for expressions.
  const Case cases[] = {
      {"HEAD^^^^^^^^^^^", could_not_parse("HEAD^^^^^^^^^^^", versions_message)},
      {"head", could_not_parse("head", versions_message)},
      {"INITIAL~12345678", could_not_parse("INITIAL~12345678", versions_message)},
      {"HEAD,", could_not_parse("HEAD,", versions_message)},
      {"INITIALxxHEAD", could_not_parse("INITIALxxHEAD", single_message)},
  };
  for (const Case& c : cases) {
    auto v = parse_versions_expression(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().code(), "ParserError::0000") << c.text;
    EXPECT_EQ(v.error().message(), c.message);
  }
  EXPECT_TRUE(parse_versions_expression("INITIAL~1234567"));
  // An identifier's error inside a list comes through with its own code instead of being turned
  // into a parser error.
  auto bad_id = parse_versions_expression("HEAD,zzzzzzzzzzzzzzzzzzzzzzzzzz");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().code(), "IdLError::0001");
}

// Only offsets from HEAD move, in lists and at the ends of ranges alike; INITIAL, NEW and
// identifiers stay as they are. No versions at all counts as HEAD, so the empty text gives
// "HEAD~1".
TEST(PreviousVersions, StepsEveryHeadBackByOne) {
  auto previous = [](std::string_view text) {
    return previous_versions(parse_versions_expression(text).value()).to_string();
  };
  EXPECT_EQ(previous(""), "HEAD~1");
  EXPECT_EQ(previous("HEAD"), "HEAD~1");
  EXPECT_EQ(previous("HEAD~4"), "HEAD~5");
  EXPECT_EQ(previous("INITIAL~2"), "INITIAL~2");
  EXPECT_EQ(previous("HEAD,INITIAL,HEAD^"), "HEAD~1,INITIAL,HEAD~2");
  EXPECT_EQ(previous("INITIAL..HEAD"), "INITIAL..HEAD~1");
  EXPECT_EQ(previous("NEW"), "NEW");
  EXPECT_EQ(previous(id_text), id_text);
}

TEST(TableDependency, SplitsCollectionTableAndVersions) {
  auto full = parse_table_dependency("c/t@HEAD");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->collection->str(), "c");
  EXPECT_EQ(full->table.str(), "t");
  EXPECT_EQ(full->versions, single(Version::head(0)));
  EXPECT_EQ(full->to_string(), "c/t@HEAD");

  auto bare = parse_table_dependency("t");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->collection);
  // Left-out versions stay None rather than becoming HEAD, which lets the text be written back
  // without an "@".
  EXPECT_TRUE(bare->versions.is_none());
  EXPECT_EQ(bare->to_string(), "t");

  auto dto = parse_table_dependency_dto("c/_t@INITIAL..HEAD^");
  ASSERT_TRUE(dto) << dto.error().message();
  EXPECT_EQ(dto->table.str(), "_t");
  EXPECT_EQ(dto->to_string(), "c/_t@INITIAL..HEAD~1");
}

TEST(TableDependency, ChecksEachPartWithItsOwnType) {
  struct Case {
    std::string_view text;
    std::string dependency_code; // empty: accepted
    std::string dto_code;
  };
  // The split is at the first slash, so "a/b/c" has the table "b/c". The plain parser takes that
  // and "1t" as tables, while the dto parser refuses both; the collection is checked by both.
  const Case cases[] = {
      {"c/t@", "ParserError::0000", "ParserError::0000"},
      {"c/t@x@y", "ParserError::0000", "ParserError::0000"},
      {"a/b/c", "", "TableNameDtoError::0004"},
      {"c/1t", "", "TableNameDtoError::0004"},
      {"1c/t", "CollectionNameError::0004", "CollectionNameError::0004"},
      {"c/t@head", "ParserError::0000", "ParserError::0000"},
  };
  for (const Case& c : cases) {
    auto dependency = parse_table_dependency(c.text);
    auto dto = parse_table_dependency_dto(c.text);
    // An accepted text is mapped to the empty code, so one comparison serves both outcomes.
    EXPECT_EQ(dependency ? "" : dependency.error().code(), c.dependency_code) << c.text;
    EXPECT_EQ(dto ? "" : dto.error().code(), c.dto_code) << c.text;
  }
  EXPECT_EQ(parse_table_dependency("a/b/c")->table.str(), "b/c");
  // An empty part after "@" already fails the dependency's shape and is reported whole, whereas
  // "head" reaches the versions parser and is reported alone.
  EXPECT_EQ(parse_table_dependency("c/t@").error().message(), could_not_parse("c/t@", dependency_message));
  EXPECT_EQ(parse_table_dependency("c/t@head").error().message(), could_not_parse("head", versions_message));
}

TEST(TableTrigger, HoldsNoSlashInTheTable) {
  auto trigger = parse_table_trigger("c/t");
  ASSERT_TRUE(trigger);
  EXPECT_EQ(trigger->collection->str(), "c");
  EXPECT_EQ(trigger->table.str(), "t");
  EXPECT_EQ(trigger->to_string(), "c/t");
  EXPECT_FALSE(parse_table_trigger("t")->collection);

  // Unlike a dependency, a trigger refuses the second slash already in its own grammar, with the
  // whole text in the message.
  auto nested = parse_table_trigger("a/b/c");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().code(), "ParserError::0000");
  EXPECT_EQ(nested.error().message(), could_not_parse("a/b/c", trigger_message));
  // A leading digit in the table is refused only by the dto form; in the collection the plain form
  // refuses it as well.
  EXPECT_EQ(parse_table_trigger_dto("c/1t").error().code(), "TableNameDtoError::0004");
  EXPECT_TRUE(parse_table_trigger("c/1t"));
  EXPECT_EQ(parse_table_trigger("1c/t").error().code(), "CollectionNameError::0004");
}

} // namespace versions_test
