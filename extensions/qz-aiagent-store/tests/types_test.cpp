// The agent store's value types: their text forms, errors, statement values and display texts.

#include <gtest/gtest.h>

#include "qx/objects/dxo/codec.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/types.hpp"

namespace types_test {

using namespace qz::aiagent;

// A column's value read from a filter or cursor text of the list, as the list's query reads it.
auto parse_column_value(AgentList list, std::string_view column, std::string_view text) {
  // The list's definition and the column choose the value's type, so the same text "41" becomes a
  // 64-bit integer for "seq" of SessionItem and a 32-bit one for "id" of Registry.
  return qx::objects::parse_column_value(list_definition(list), column, text);
}

TEST(ValueTypes, BoolWordsAreExactlyTrueAndFalse) {
  // The result is an optional, and an empty optional is not equal to false. The check on "false"
  // therefore tells a word that was read from one that was refused.
  EXPECT_EQ(parse_bool_word("true"), true);
  EXPECT_EQ(parse_bool_word("false"), false);
  for (const char* text : {"True", "TRUE", " true", "", "0", "no"})
    EXPECT_EQ(parse_bool_word(text), std::nullopt) << text;

  EXPECT_EQ(NeedsEmbedding::from_text("false").value(), NeedsEmbedding(false));
  for (const char* text : {"False", "0", "no", ""}) {
    auto e = NeedsEmbedding::from_text(text);
    // ASSERT rather than EXPECT, because error() may be read only when the result holds no value.
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error().code(), "NeedsEmbeddingError::0000");
    EXPECT_EQ(e.error().api_error(), qx::ApiError::InputError);
    EXPECT_EQ(e.error().message(), "Bool parse error: provided string was not `true` or `false`");
  }
  // The code begins with the name of the type that refused the text, so two bool types that fail
  // alike still give different codes.
  EXPECT_EQ(System::from_text("x").error().code(), "SystemError::0000");
}

TEST(ValueTypes, IntegersReadAsTheStandardReaderDoes) {
  // An empty value means the text must be refused, and failure then holds the reason that follows
  // "Parse error: " in the message.
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
    std::string_view failure;
  };
  // The two ends of the 64-bit range are read and one step past either end is refused, with
  // separate messages for too large and too small. One leading sign is allowed, but it needs a
  // digit right after it, so "+", "-" and "+-1" are invalid digits, not empty input.
  const Case seq_cases[] = {
      {"+7", 7, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {" 7", std::nullopt, "invalid digit found in string"},
      {"7.0", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {"1_000", std::nullopt, "invalid digit found in string"},
      {"+-1", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : seq_cases) {
    auto seq = Seq::from_text(c.text);
    if (c.value) {
      ASSERT_TRUE(seq) << c.text;
      EXPECT_EQ(seq->value(), *c.value) << c.text;
    } else {
      ASSERT_FALSE(seq) << c.text;
      EXPECT_EQ(seq.error().code(), "SeqError::0002") << c.text;
      EXPECT_EQ(seq.error().message(), "Parse error: " + std::string(c.failure)) << c.text;
      EXPECT_EQ(seq.error().api_error(), qx::ApiError::InputError);
    }
  }
  // 2147483648 is one more than the largest 32-bit integer. Seq takes it, while RegistryRowId
  // refuses it, and EmbeddingRowId refuses the number one below the 32-bit minimum.
  EXPECT_EQ(Seq::from_text("2147483648")->value(), 2147483648);
  auto row = RegistryRowId::from_text("2147483648");
  EXPECT_EQ(row.error().message(), "Parse error: number too large to fit in target type");
  EXPECT_EQ(row.error().code(), "RegistryRowIdError::0002");
  auto embedding = EmbeddingRowId::from_text("-2147483649");
  EXPECT_EQ(embedding.error().message(), "Parse error: number too small to fit in target type");
  EXPECT_EQ(embedding.error().code(), "EmbeddingRowIdError::0002");

  using E = Seq::Error;
  // The enumerated error is built directly with the value first and the bound second, so 3 against
  // 5 reads "'3' < min '5'". Its code() is the bare number, 1 for Max, where the errors from
  // from_text carry a text such as "SeqError::0002".
  EXPECT_EQ((E{E::Variant::Min, 3, 5, {}}).message(), "'3' < min '5'");
  EXPECT_EQ((E{E::Variant::Max, 9, 5, {}}).message(), "'9' > max '5'");
  EXPECT_EQ((E{E::Variant::Max, 9, 5, {}}).code(), 1);
}

// The typed values that list filters and cursors make, read through the lists that hold them.
TEST(ValueTypes, ListValuesOfEachKind) {
  using qx::objects::SqlKind;
  struct Case {
    AgentList list;
    std::string_view column, text;
    std::string display;
    bool optional, none;
    SqlKind kind; // of the value the statement binds
  };
  // Only optional columns give "~" a meaning. Empty text or a lone "~" is none, and a leading "~~"
  // loses one tilde, so "~~" reads as "~". A single tilde before other text stays, so "~run" and
  // "~~run" give the same value. In the required column "kind", empty text is an empty string. The
  // long negative seq has no exact double, so it would change if it passed through one.
  const Case cases[] = {
      {AgentList::Registry, "kind", "", "''", false, false, SqlKind::Text},
      {AgentList::Registry, "kind", "it's", "'it's'", false, false, SqlKind::Text},
      {AgentList::Registry, "system", "true", "true", false, false, SqlKind::Bool},
      {AgentList::Registry, "id", "42", "42", false, false, SqlKind::Int32},
      {AgentList::SessionItem, "seq", "-9007199254740993", "-9007199254740993", false, false, SqlKind::Int64},
      {AgentList::SkillEvent, "category", "", "null", true, true, SqlKind::Text},
      {AgentList::SkillEvent, "category", "~", "null", true, true, SqlKind::Text},
      {AgentList::SubagentHistory, "parent_run_id", "~~run", "'~run'", true, false, SqlKind::Text},
      {AgentList::SubagentHistory, "parent_run_id", "~run", "'~run'", true, false, SqlKind::Text},
      {AgentList::SubagentHistory, "parent_run_id", "~~", "'~'", true, false, SqlKind::Text},
      {AgentList::SubagentHistory, "parent_run_id", "run", "'run'", true, false, SqlKind::Text},
  };
  for (const auto& c : cases) {
    auto value = parse_column_value(c.list, c.column, c.text);
    ASSERT_TRUE(value) << c.column << " " << c.text << ": " << value.error().message();
    EXPECT_EQ((*value)->to_display_string(), c.display) << c.text;
    EXPECT_EQ((*value)->is_optional(), c.optional) << c.text;
    EXPECT_EQ((*value)->is_none(), c.none) << c.text;
    // The kind is known even for a none: an absent category still counts as Text.
    EXPECT_EQ(qx::objects::sql_kind_of((*value)->to_sql_value()), c.kind) << c.text;
  }
  using qx::objects::type_id_of;
  // An optional type and its plain type have different ids, and so do two separate id types, so
  // one cannot be mistaken for the other by its type id.
  EXPECT_FALSE(type_id_of<std::optional<Category>>() == type_id_of<Category>());
  EXPECT_FALSE(type_id_of<SessionId>() == type_id_of<ThreadId>());

  // fmt() is a different form from the display text: it wraps an optional in Some or None, uses
  // double quotes and escapes those inside, where the display text leaves the quote in 'it's' as
  // it is.
  EXPECT_EQ((*parse_column_value(AgentList::SkillEvent, "category", "c"))->fmt(), "Some(\"c\")");
  EXPECT_EQ((*parse_column_value(AgentList::SkillEvent, "category", ""))->fmt(), "None");
  EXPECT_EQ((*parse_column_value(AgentList::Registry, "kind", "a\"b"))->fmt(), "\"a\\\"b\"");
  auto seq = *parse_column_value(AgentList::SessionItem, "seq", "41");
  // std::get throws when the variant holds another alternative, so this checks the integer's width
  // as well as its value.
  EXPECT_EQ(std::get<std::int64_t>(seq->to_sql_value()), 41);
  auto id = *parse_column_value(AgentList::Registry, "id", "41");
  EXPECT_EQ(std::get<std::int32_t>(id->to_sql_value()), 41);
  auto none = *parse_column_value(AgentList::SkillEvent, "category", "~");
  // A none binds a real SQL null, not an empty string.
  EXPECT_TRUE(std::holds_alternative<qx::objects::SqlNull>(none->to_sql_value()));
}

TEST(ValueTypes, JsonFormsAreTheBareValue) {
  namespace dxo = qx::objects::dxo;
  boost::json::value out;
  dxo::write(out, NeedsEmbedding(true));
  EXPECT_EQ(boost::json::serialize(out), "true");
  dxo::write(out, Seq(-5));
  EXPECT_EQ(boost::json::serialize(out), "-5");
  EXPECT_EQ(dxo::from_json_text<Dim>("12").value(), Dim(12));
  EXPECT_EQ(dxo::from_json_text<System>("false").value(), System(false));
  // JSON needs the bare literal: the quoted word is refused, although from_text reads the same
  // word from plain text.
  EXPECT_FALSE(dxo::from_json_text<System>("\"false\"").has_value());
  // The 32-bit limit holds for JSON numbers as it does for text.
  EXPECT_FALSE(dxo::from_json_text<RegistryRowId>("2147483648").has_value());
}

} // namespace types_test
