/*
 * Takes the enumerations through their text, JSON, SQL and list filter forms. The typed tests run
 * over the types in AllEnums and take their expected texts from enum_variants, so they check that
 * the functions agree with that table; the plain tests pin actual codes, refusals and messages.
 * Codes are read by from_code or parse_code, the wider set of JSON spellings by from_json, and
 * filter texts by the list value types. Checks of parsing and JSON reading are compiled only for
 * enumerations that offer them.
 */
#include "qx/objects/enums.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "qx/objects/lists/value_type.hpp"
#include "qx/objects/types/json.hpp"

namespace enums_test {

namespace json = boost::json;
using namespace qx::objects;
using qx::ApiError;

// Carries no state; it exists so that each typed test is made once per enumeration. A type added
// to AllEnums gets all of these tests.
template <class E> class EveryEnum : public ::testing::Test {};
using AllEnums =
    ::testing::Types<Decorator, FunctionStatus, CollectionType, LogicalFunctionRunStatus, PhysicalFunctionRunStatus,
                     TransactionStatus, ExecutionStatus, TriggerType, Trigger, WorkerType, WorkerTypeDto, WorkerStatus,
                     WorkerMessageStatus, TableType, TableStatus, TriggerStatus, DependencyStatus, BundleStatus,
                     LogicalPointerStatus, LogicalPointerReason, RoleKind, SessionStatus, StorageVersion,
                     SimplePermissionType, NodeKind>;
TYPED_TEST_SUITE(EveryEnum, AllEnums);

TYPED_TEST(EveryEnum, EveryVariantPrintsAndReadsBackItsCode) {
  using E = TypeParam;
  // Without this an empty variant table would let the loop below pass having checked nothing.
  ASSERT_GT(enum_size<E>(), 0u);
  for (const auto& v : enum_variants<E>()) {
    EXPECT_EQ(code(v.value), v.code);
    EXPECT_EQ(fmt::format("{}", v.value), v.code);
    EXPECT_EQ(to_string(v.value), v.code);
    // The debug format gives the variant's name, the plain one its code.
    EXPECT_EQ(fmt::format("{:?}", v.value), v.name);
    EXPECT_EQ(debug_name(v.value), v.name);
    // Also proves that codes are unique within the enumeration: a code shared by two variants can
    // read back as only one of them, and the other would fail.
    EXPECT_EQ(from_code<E>(v.code), v.value) << v.code;
    // The condition depends on the template parameter, so for other enumerations the branch is
    // dropped before parse_code<E> is looked at.
    if constexpr (ParsedEnum<E>) {
      auto parsed = parse_code<E>(v.code);
      ASSERT_TRUE(parsed.has_value()) << v.code;
      EXPECT_EQ(*parsed, v.value);
    }
  }
}

TYPED_TEST(EveryEnum, JsonCarriesTheCodeAndReadsEveryDeclaredForm) {
  using E = TypeParam;
  for (const auto& v : enum_variants<E>()) {
    json::value written = json::value_from(v.value);
    ASSERT_TRUE(written.is_string());
    EXPECT_EQ(written.as_string(), v.code);
    // Writing JSON is checked for every type, reading only for those that declare it.
    if constexpr (reads_json<E>()) {
      EXPECT_EQ(from_json<E>(written), v.value);
      // Every form must lead back to its own variant, so no two variants of an enumeration may
      // share one.
      for (std::string_view form : v.json.view())
        EXPECT_EQ(from_json<E>(json::value(form)), v.value) << form;
    }
  }
}

TYPED_TEST(EveryEnum, TheEmptyTextIsNoCode) {
  using E = TypeParam;
  EXPECT_FALSE(from_code<E>("").has_value());
  if constexpr (ParsedEnum<E>) {
    auto parsed = parse_code<E>("");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "Unknown variant: ''");
    // The error's domain and code are built from the type's name, so renaming an enumeration
    // changes what callers see.
    EXPECT_EQ(parsed.error().domain(), std::string(enum_type_name<E>()) + "Error");
    EXPECT_EQ(parsed.error().code(), std::string(enum_type_name<E>()) + "Error::0000");
    EXPECT_EQ(parsed.error().api_error(), ApiError::InputError);
  }
}

TEST(EnumParse, FailureNamesTheEnumerationAndKeepsTheText) {
  // The upper-case code is taken and the lower-case one refused: codes are case-sensitive.
  ASSERT_EQ(parse_code<TransactionStatus>("Y"), TransactionStatus::Yanked);
  auto parsed = parse_code<TransactionStatus>("y");
  ASSERT_FALSE(parsed.has_value());
  const qx::QxError& e = parsed.error();
  EXPECT_EQ(e.message(), "Unknown variant: 'y'");
  EXPECT_EQ(e.domain(), "TransactionStatusError");
  EXPECT_EQ(e.code(), "TransactionStatusError::0000");
  EXPECT_EQ(e.api_error(), ApiError::InputError);
  EXPECT_EQ(e.qx_error().debug(), "Parse(\"y\")");
  // The typed source can be taken back out of the general error and still holds the text as given.
  const TransactionStatusError* source = e.get_if<TransactionStatusError>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->text, "y");
  // Each enumeration has an error type of its own, so asking for another one's finds nothing.
  EXPECT_FALSE(e.get_if<ExecutionStatusError>());
}

TEST(EnumParse, NodeKindsAreWholeWordsComparedExactly) {
  // Case, a trailing blank and a shortened word each make the text unknown; nothing is trimmed or
  // completed.
  const std::vector<std::pair<std::string_view, std::optional<NodeKind>>> cases = {
      {"Dim", NodeKind::Dim},
      {"ExternalSource", NodeKind::ExternalSource},
      {"ExternalDestination", NodeKind::ExternalDestination},
      {"Unused", NodeKind::Unused},
      {"dim", std::nullopt},
      {"Dim ", std::nullopt},
      {"External", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_code<NodeKind>(text);
    if (expected) {
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(*parsed, *expected) << text;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), fmt::format("Unknown variant: '{}'", text));
    EXPECT_EQ(parsed.error().domain(), "NodeKindError");
  }
}

TEST(EnumParse, ComparesWholeCodesExactly) {
  struct Case {
    std::string_view text;
    std::optional<LogicalFunctionRunStatus> expected;
  };
  // R is a code and also the start of RR and RS, so matching by prefix would give wrong answers
  // here. The last text needs its length given, or the zero byte would end it at a plain, valid S.
  for (auto [text, expected] : {
           Case{"RR", LogicalFunctionRunStatus::Requested},
           Case{"R", LogicalFunctionRunStatus::Running},
           Case{"RS", LogicalFunctionRunStatus::ReScheduled},
           Case{"S ", std::nullopt},
           Case{" S", std::nullopt},
           Case{"s", std::nullopt},       // a JSON form, not a code
           Case{"running", std::nullopt}, // likewise
           Case{"RRR", std::nullopt},
           Case{"Z", std::nullopt}, // what a corrupt row might hold
           Case{std::string_view("S\0", 2), std::nullopt},
       }) {
    auto parsed = parse_code<LogicalFunctionRunStatus>(text);
    EXPECT_EQ(parsed.has_value(), expected.has_value()) << text;
    if (parsed && expected) {
      EXPECT_EQ(*parsed, *expected) << text;
    }
    if (!parsed) {
      // Built from the whole view, so the zero byte is expected in the message too.
      EXPECT_EQ(parsed.error().message(), "Unknown variant: '" + std::string(text) + "'");
    }
  }
}

TEST(EnumParse, StorageVersionKnowsOnlyV1) {
  EXPECT_EQ(from_code<StorageVersion>("V1"), StorageVersion::V1);
  for (std::string_view text : {"v1", "V2", "V", "1", "V1 "})
    EXPECT_FALSE(from_code<StorageVersion>(text).has_value()) << text;
}

TEST(EnumJson, ReadsOnlyTheListedForms) {
  struct Case {
    std::string_view text;
    std::optional<LogicalFunctionRunStatus> expected;
  };
  // Canceled can be read from X, x and canceled, but not from other capitals or the double-l
  // spelling. JSON reading accepts more than parse_code does, yet it is still an exact match
  // against a list.
  for (auto [text, expected] : {
           Case{"X", LogicalFunctionRunStatus::Canceled},
           Case{"x", LogicalFunctionRunStatus::Canceled},
           Case{"canceled", LogicalFunctionRunStatus::Canceled},
           Case{"cancelled", std::nullopt},
           Case{"Canceled", std::nullopt},
           Case{"CANCELED", std::nullopt},
           Case{"onhold", LogicalFunctionRunStatus::OnHold},
           Case{"on_hold", std::nullopt},
           Case{"E", LogicalFunctionRunStatus::Error},
           Case{"e", LogicalFunctionRunStatus::Error},
           Case{"error", LogicalFunctionRunStatus::Error},
           Case{"", std::nullopt},
       }) {
    auto read = from_json<LogicalFunctionRunStatus>(json::value(text));
    EXPECT_EQ(read.has_value(), expected.has_value()) << text;
    if (read && expected) {
      EXPECT_EQ(*read, *expected) << text;
    }
  }
  EXPECT_EQ(from_json<TriggerType>(json::value("CT")), TriggerType::CronTrigger);
  EXPECT_EQ(from_json<TriggerType>(json::value("ct")), TriggerType::CronTrigger);
  EXPECT_EQ(from_json<TriggerType>(json::value("crontrigger")), TriggerType::CronTrigger);
  EXPECT_FALSE(from_json<TriggerType>(json::value("CronTrigger")).has_value());
}

TEST(EnumJson, UnknownStringListsEveryAcceptedForm) {
  // The variant's name in mixed case is not one of its forms, so it is refused with the full list.
  auto read = from_json<WorkerTypeDto>(json::value("CronTrigger"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(),
            "unknown variant 'CronTrigger', accepted forms: 'CT', 'crontrigger', 'ct', 'ST', 'st', 'stagetrigger'");

  auto lfr = from_json<LogicalFunctionRunStatus>(json::value("cancelled"));
  ASSERT_FALSE(lfr.has_value());
  // Counts quote marks instead of repeating the message: the refused text and 33 accepted forms
  // have two each, 68 in all. Adding or removing a form changes the 33.
  EXPECT_EQ(std::ranges::count(lfr.error(), '\''), 2 * (1 + 33));
}

TEST(EnumJson, NonStringIsATypeError) {
  for (const json::value& v :
       {json::value(nullptr), json::value(1), json::value(true), json::value(json::array{"S"})}) {
    auto read = from_json<Decorator>(v);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "invalid type: expected a string");
  }
}

TEST(EnumJson, SimplePermissionTypeReadsTheCodeWithAndWithoutUnderscores) {
  std::size_t forms = 0;
  for (const auto& v : enum_variants<SimplePermissionType>()) {
    std::string squeezed(v.code);
    // For a code without underscores this leaves the text unchanged, and the two reads below are
    // then the same.
    std::erase(squeezed, '_');
    EXPECT_EQ(from_json<SimplePermissionType>(json::value(v.code)), v.value);
    EXPECT_EQ(from_json<SimplePermissionType>(json::value(squeezed)), v.value);
    forms += v.json.size;
  }
  // Pins the total number of listed forms, so a form added by accident is noticed even though it
  // would read correctly.
  EXPECT_EQ(forms, 14u);
}

TEST(EnumText, SharedCodesPrintTheSame) {
  // Two enumerations may print the same code, so the text alone does not tell which one it belongs
  // to.
  EXPECT_EQ(json::value_from(LogicalFunctionRunStatus::Requested),
            json::value_from(PhysicalFunctionRunStatus::Requested));
  EXPECT_EQ(json::serialize(json::value_from(PhysicalFunctionRunStatus::Dispatched)), "\"DP\"");
  EXPECT_EQ(json::serialize(json::value_from(WorkerStatus::Canceled)), "\"X\"");
  EXPECT_EQ(json::serialize(json::value_from(WorkerStatus::StopScheduled)), "\"SPS\"");
}

TEST(EnumText, DisplayIgnoresWidthAndFill) {
  // Width, fill and alignment are accepted but have no effect; with padding this would be "[
  // Y]".
  EXPECT_EQ(fmt::format("[{:>4}]", TransactionStatus::Yanked), "[Y]");
  EXPECT_EQ(fmt::format("[{:*<6}]", WorkerStatus::StopRequested), "[SPR]");
}

// A filter value of a column of the enumeration, as a list reads it from its text.
template <class E> std::unique_ptr<TypedSqlValue> filter_value(std::string_view text) {
  // value() throws on a refused text, so this helper suits only texts that must parse. Tests of
  // refusals call parse themselves.
  return list_value_type<E>.parse(text).value();
}
// The same for a column that may be absent, where a text can also stand for no value.
template <class E> std::unique_ptr<TypedSqlValue> optional_filter_value(std::string_view text) {
  return optional_list_value_type<E>.parse(text).value();
}

TYPED_TEST(EveryEnum, SqlValueIsTheCodeAsText) {
  using E = TypeParam;
  for (const auto& v : enum_variants<E>()) {
    EXPECT_EQ(to_sql_value(v.value), SqlValue(std::string(v.code)));
    EXPECT_EQ(list_sql_value(v.value), SqlValue(std::string(v.code)));
    if constexpr (ParsedEnum<E>) {
      auto plain = filter_value<E>(v.code);
      EXPECT_EQ(plain->to_sql_value(), SqlValue(std::string(v.code)));
      // The display form adds quotes around the code; the SQL value and fmt do not.
      EXPECT_EQ(plain->to_display_string(), "'" + std::string(v.code) + "'");
      EXPECT_EQ(plain->fmt(), v.code);
      EXPECT_FALSE(plain->is_optional());
      EXPECT_FALSE(plain->is_none());

      auto present = optional_filter_value<E>(v.code);
      EXPECT_EQ(present->to_display_string(), "'" + std::string(v.code) + "'");
      // A value that is present still reports that its column is optional, so is_optional and
      // is_none answer different questions.
      EXPECT_TRUE(present->is_optional());
      EXPECT_FALSE(present->is_none());
    }
  }
  if constexpr (ParsedEnum<E>) {
    auto absent = optional_filter_value<E>("~");
    // The null keeps the text kind, so an absent value still says what type its column has.
    EXPECT_EQ(absent->to_sql_value(), SqlValue(SqlNull{SqlKind::Text}));
    EXPECT_EQ(absent->to_display_string(), "null");
    EXPECT_EQ(absent->fmt(), "null");
    EXPECT_TRUE(absent->is_optional());
    EXPECT_TRUE(absent->is_none());
  }
}

TYPED_TEST(EveryEnum, OptionalTextFormRoundTrips) {
  using E = TypeParam;
  // A tilde stands for no value when writing, matching what the optional reader takes as absent.
  EXPECT_EQ(list_value_text(std::optional<E>()), "~");
  for (const auto& v : enum_variants<E>()) {
    std::string text = list_value_text(std::optional<E>(v.value));
    EXPECT_EQ(text, v.code);
    if constexpr (ParsedEnum<E>) {
      auto read = optional_list_value_type<E>.parse(text);
      ASSERT_TRUE(read.has_value()) << text;
      // Closes the round trip: the text written for a present value, read again, gives the same
      // SQL value as the variant's code.
      EXPECT_EQ((*read)->to_sql_value(), SqlValue(std::string(v.code)));
    }
  }
}

TEST(EnumSql, DisplayTextsOfFilterValues) {
  EXPECT_EQ(filter_value<ExecutionStatus>("F")->to_display_string(), "'F'");
  EXPECT_EQ(filter_value<TransactionStatus>("X")->to_display_string(), "'X'");
  EXPECT_EQ(optional_filter_value<LogicalFunctionRunStatus>("~")->to_display_string(), "null");
  EXPECT_EQ(optional_filter_value<LogicalFunctionRunStatus>("S")->to_display_string(), "'S'");
  // The two share codes such as X, so the type id is what keeps their filter values apart.
  EXPECT_NE(type_id_of<ExecutionStatus>(), type_id_of<TransactionStatus>());
}

TEST(EnumFilterText, TildeIsAbsentAndOtherTextsAreCodes) {
  using Status = PhysicalFunctionRunStatus;
  EXPECT_TRUE(optional_filter_value<Status>("~")->is_none());
  // The empty text also means absent. This hides no variant, as TheEmptyTextIsNoCode shows that no
  // code is empty.
  EXPECT_TRUE(optional_filter_value<Status>("")->is_none());
  EXPECT_EQ(optional_filter_value<Status>("DP")->to_sql_value(), to_sql_value(Status::Dispatched));
  auto bad = optional_list_value_type<Status>.parse("~~DP");
  ASSERT_FALSE(bad.has_value());
  // One leading tilde is taken off a longer text before the rest is read as a code, so ~~DP is
  // refused as ~DP.
  EXPECT_EQ(bad.error().message(), "Unknown variant: '~DP'");
  EXPECT_EQ(bad.error().domain(), "PhysicalFunctionRunStatusError");
}

TEST(EnumList, InactiveRunStatusesInOrder) {
  std::string codes;
  // Joining the codes checks both which statuses are listed and their order in one comparison. A
  // status added to the list must be added to the expected text.
  for (auto s : logical_function_run_inactive_statuses)
    codes += code(s);
  EXPECT_EQ(codes, "CDEFXY");
}

TEST(EnumDescription, RunStatusDiagramEndsWithoutLineBreak) {
  std::string_view d = enum_description<LogicalFunctionRunStatus>();
  EXPECT_TRUE(d.starts_with("Represents the state of a function run.\n\n```mermaid\nstateDiagram-v2\n"));
  // The text must stop right at the closing fence, so a line break added at the end fails here.
  EXPECT_TRUE(d.ends_with("    Committed --> Yanked\n```"));
  // An enumeration without a description gives an empty text, not an error.
  EXPECT_TRUE(enum_description<Decorator>().empty());
  EXPECT_TRUE(enum_description<WorkerTypeDto>().empty());
}

} // namespace enums_test
