/*
 * Pins how typed ids and dated logical ids are read, written, refused and generated. A logical id
 * is a kind key, an eight-digit day and a counter; its kind is first given a state by init, after
 * which new_id hands out growing day and counter pairs. newest_stored picks, from stored texts,
 * the id such a state can continue from. Some tests drive LogicIdGenerator directly with chosen
 * days, while those that go through a kind depend on the current day. A kind's generator state
 * lasts for the whole process, so a test that calls init needs a kind no other test initialises.
 */
#include "qx/objects/types/basic/id.hpp"

#include <set>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

namespace ids_test {

using namespace std::chrono;
using namespace qx::objects;

// Kinds of this test alone, so that each test starts from an unset generator even when all tests
// run in one process.
#define TEST_KIND(Name, Key)                                                                                           \
  struct Name##Marker {                                                                                                \
    static constexpr std::string_view name = #Name;                                                                    \
    static constexpr std::string_view key = Key;                                                                       \
  };                                                                                                                   \
  using Name = LogicId<Name##Marker>

TEST_KIND(SeededTodayId, "st");
TEST_KIND(SeededYesterdayId, "sy");
TEST_KIND(UnseededId, "un");
TEST_KIND(LegacySeededId, "ls");
TEST_KIND(BusyId, "bsy");
TEST_KIND(RacedInitId, "ri");
// No test may call init on this kind, because the death test relies on its generator still being
// unset.
TEST_KIND(NeverInitialisedId, "ni");
// This key breaks the rule by its upper-case letter and the next one by its length of four. Both
// types still compile, so the refusal comes from init at run time.
TEST_KIND(BadKeyId, "Abc");
TEST_KIND(LongKeyId, "abcd");

// Gives the current UTC day as eight digits; the zero padding turns 5 March 2025 into 20250305,
// the width that a logical id needs.
std::string today_text() {
  year_month_day today(floor<days>(system_clock::now()));
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                     static_cast<unsigned>(today.day()));
}

TEST(TypedId, TextAndParse) {
  auto id = CollectionId::parse("000G40O40K30E209185GO38E1S");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_text(), "000g40o40k30e209185go38e1s");
  EXPECT_EQ(fmt::format("{}", *id), "000g40o40k30e209185go38e1s");
  // An id rebuilt from its untyped value equals the parsed one, so the type adds no state of its
  // own to the comparison.
  EXPECT_EQ(CollectionId(id->id()), *id);

  auto bad = FunctionId::parse("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), IdError::invalid_base32hex_value(3));
  // The typed error converts implicitly to the general one, which then carries the type's name and
  // a numbered variant as its code.
  qx::QxError e = bad.error();
  EXPECT_EQ(e.code(), "IdError::0001");
  EXPECT_EQ(e.api_error(), qx::ApiError::InputError);
}

TEST(TypedId, KindsAreDistinctTypes) {
  // Checked at compile time: a function id cannot silently take a collection id, nor a trigger id
  // an untyped one. Adding an implicit conversion stops this file from building.
  static_assert(!std::is_convertible_v<CollectionId, FunctionId>);
  static_assert(!std::is_convertible_v<Id, TriggerId>);
  static_assert(!std::is_convertible_v<ExecutionId, TransactionId>);
  EXPECT_EQ(TriggerId::type_name, "TriggerId");
  EXPECT_EQ(UserRoleId::type_name, "UserRoleId");
  EXPECT_NE(ProjectId::new_id(), ProjectId::new_id());
}

TEST(LogicIdParse, AcceptsPaddedUnpaddedAndLegacyTexts) {
  struct Case {
    std::string_view input;
    // The canonical text, with the counter padded to ten digits: 42 becomes 0000000042, while an
    // eleven-digit counter stays whole.
    std::string_view held;
    // The JSON form drops the padding again, so 0000000042 is written as 42 and a zero counter as
    // a single 0.
    std::string_view string_form;
    // Date and counter are empty for a legacy text, which has neither.
    std::optional<std::string_view> date;
    std::optional<std::uint64_t> counter;
    bool legacy;
  };
  // An x is read as the separator too, but is held as a dash. The legacy text keeps its upper case
  // here, unlike CollectionId, whose to_text gives lower case.
  for (const auto& c : {
           Case{"ep20250115-42", "ep20250115-0000000042", "ep20250115-42", "20250115", 42, false},
           Case{"ep20250115-0000000042", "ep20250115-0000000042", "ep20250115-42", "20250115", 42, false},
           Case{"ep20250115x7", "ep20250115-0000000007", "ep20250115-7", "20250115", 7, false},
           Case{"ep20250115-0", "ep20250115-0000000000", "ep20250115-0", "20250115", 0, false},
           Case{"ep20250115-12345678901", "ep20250115-12345678901", "ep20250115-12345678901", "20250115", 12345678901,
                false},
           Case{"000G40O40K30E209185GO38E1S", "000G40O40K30E209185GO38E1S", "000G40O40K30E209185GO38E1S", std::nullopt,
                std::nullopt, true},
       }) {
    auto id = ExecutionId::parse(c.input);
    ASSERT_TRUE(id) << c.input << ": " << id.error().message();
    EXPECT_EQ(id->text(), c.held);
    EXPECT_EQ(fmt::format("{}", *id), c.held);
    EXPECT_EQ(id->json_text(), c.string_form);
    EXPECT_EQ(id->date_text(), c.date);
    EXPECT_EQ(id->counter(), c.counter);
    EXPECT_EQ(id->is_legacy(), c.legacy);
  }
}

TEST(LogicIdParse, RejectsOtherTextsWithCannotParse) {
  // Among the broken rules are an upper-case key, 30 February, an empty or signed counter, another
  // kind's key and a seven-digit date. The twelve-digit counter makes 2 + 8 + 1 + 12 = 23 bytes,
  // one over the limit. The literal with the accented letter is split because a hex escape would
  // otherwise swallow the digits after it.
  for (std::string_view input :
       {"EP20250115-1", "ep20250230-1", "ep20250115-", "ep20250115-abc", "fr20250115-1", "ep20250115-+1", "ep2025011-1",
        "", "ep", "ep20250115-123456789012", "wp00000000000000000000000w",
        "ep\xc3\xa9"
        "0250115-1"}) {
    auto id = ExecutionId::parse(input);
    ASSERT_FALSE(id) << input;
    // The error holds the expected key and the input as it came, so even an empty input gives a
    // complete message.
    EXPECT_EQ(id.error(), IdLError::cannot_parse("ep", input));
    EXPECT_EQ(id.error().message(), fmt::format("Invalid ID, not Legacy, not 'ep' logical: {}", input));
  }
  // Three-letter kinds: 12 to 22 bytes.
  EXPECT_TRUE(PhysicalFunctionRunId::parse("pfr20250115-0000000001"));
  // 3 + 8 + 1 + 11 = 23 bytes is one too many, while the ten-digit counter above fills the 22
  // exactly.
  EXPECT_FALSE(PhysicalFunctionRunId::parse("pfr20250115-00000000001"));
  // Twelve bytes pass the length rule, but the counter has no digit.
  EXPECT_FALSE(PhysicalFunctionRunId::parse("pfr20250115-"));
}

TEST(IdLError, ConvertsToAnInputQxError) {
  qx::QxError parse = IdLError::cannot_parse("ep", "x");
  EXPECT_EQ(parse.domain(), "IdLError");
  EXPECT_EQ(parse.code(), "IdLError::0001");
  EXPECT_EQ(parse.api_error(), qx::ApiError::InputError);
  EXPECT_EQ(parse.qx_error().debug(), "CannotParse(\"ep\", \"x\")");
  qx::QxError key = IdLError::invalid_key("ABCD");
  EXPECT_EQ(key.code(), "IdLError::0000");
  EXPECT_EQ(key.message(), "Invalid KeyId key, it must be 1 to 3 lowercase characters: ABCD");
}

TEST(LogicIdsError, IsAnInternalErrorCarryingTheDatabaseError) {
  qx::QxError column = LogicIdsError::unknown_id_column("ep");
  EXPECT_EQ(column.domain(), "LogicIdsError");
  // These codes start at 5000 and map to an internal error, as a caller's input is not the cause.
  EXPECT_EQ(column.code(), "LogicIdsError::5000");
  EXPECT_EQ(column.api_error(), qx::ApiError::InternalError);
  EXPECT_EQ(column.message(), "Could not find id column for 'ep'");

  // The start-up's reading fails with the driver's error; any error of the system stands for it here.
  qx::QxError last = LogicIdsError::could_not_find_last_id("wkr", IdLError::cannot_parse("wkr", "x"));
  EXPECT_EQ(last.code(), "LogicIdsError::5001");
  EXPECT_EQ(last.api_error(), qx::ApiError::InternalError);
  EXPECT_EQ(last.message(), "Could not find last id for 'wkr': Invalid ID, not Legacy, not 'wkr' logical: x");
  // The cause is kept as a source as well as being written into the message, so callers can still
  // inspect it.
  ASSERT_NE(last.qx_error().source(), nullptr);
}

TEST(LogicIdGenerator, CountsPerDayAndNeverMovesTheDateBack) {
  const sys_days d15 = 2025y / January / 15;
  const sys_days d16 = 2025y / January / 16;
  LogicIdGenerator gen("LogicalFunctionRunId", "fr");
  // The state is the last id already used, not the next one to give, so 41 leads to 42.
  ASSERT_TRUE(gen.init(d15, 41));
  auto text = [](std::pair<sys_days, std::uint64_t> next) {
    // The text is copied into a string within this statement, while the temporary it is taken from
    // still exists.
    return std::string(detail::canonical_logic_text("fr", year_month_day(next.first), next.second).view());
  };
  EXPECT_EQ(text(gen.next(d15)), "fr20250115-0000000042");
  // A later day restarts the counter at 1 instead of going on to 43.
  EXPECT_EQ(text(gen.next(d16)), "fr20250116-0000000001");
  EXPECT_EQ(text(gen.next(d16)), "fr20250116-0000000002");
  // The wall clock steps back a day: the ids keep the later date and go on counting.
  EXPECT_EQ(text(gen.next(d15)), "fr20250116-0000000003");
  EXPECT_EQ(text(gen.next(d16)), "fr20250116-0000000004");

  LogicIdGenerator fresh("LogicalFunctionRunId", "fr");
  // With no last id, the first call sets the day and counts from 1.
  ASSERT_TRUE(fresh.init(std::nullopt, 0));
  EXPECT_EQ(text(fresh.next(d15)), "fr20250115-0000000001");
}

TEST(LogicIdGenerator, ThreadsTakingIdsAcrossADayChangeNeverShareOne) {
  const sys_days d15 = 2025y / January / 15;
  const sys_days d16 = 2025y / January / 16;
  LogicIdGenerator gen("LogicalFunctionRunId", "fr");
  ASSERT_TRUE(gen.init(d15, 7));
  constexpr int threads = 8, each = 20'000;
  // Each thread appends to its own inner vector, and the outer one is sized beforehand, so the
  // threads share nothing but the generator.
  std::vector<std::vector<std::pair<sys_days, std::uint64_t>>> taken(threads);
  std::vector<std::thread> workers;
  // Even threads ask for the 16th from the start. Odd ones ask for the 15th up to i = 10000 and
  // for the 16th afterwards, so requests for both days overlap.
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // Half the threads see the new day first; clocks of threads disagree for a while.
      for (int i = 0; i < each; ++i)
        taken[static_cast<std::size_t>(t)].push_back(gen.next((i > each / 2 || t % 2 == 0) ? d16 : d15));
    });
  for (auto& w : workers)
    w.join();
  std::set<std::pair<sys_days, std::uint64_t>> all;
  for (const auto& ids : taken) {
    // Pairs compare by day first and then by counter, so a restart at 1 still counts as growth
    // when the day has moved on.
    for (std::size_t i = 1; i < ids.size(); ++i)
      EXPECT_LT(ids[i - 1], ids[i]); // each thread's ids grow
    all.insert(ids.begin(), ids.end());
  }
  // A pair handed out twice would collapse in the set and leave fewer than 8 * 20000 = 160000
  // entries.
  EXPECT_EQ(all.size(), std::size_t{threads} * each);
  // Ids given out for the 15th must follow the seed of 7, however the threads interleave.
  for (const auto& [day, counter] : all) {
    if (day == d15) {
      EXPECT_GT(counter, 7u);
    }
  }
  EXPECT_EQ(gen.next(d15).first, d16);
}

// A counter of 2 to the 50th and a day before 1970 must obey the same rules as ordinary states:
// last plus one on the same day, 1 on a later day, and no step back.
TEST(LogicIdGenerator, StatesBeyondTheFastWordCountOnCorrectly) {
  const sys_days d15 = 2025y / January / 15;
  const sys_days d16 = 2025y / January / 16;
  const std::uint64_t huge = std::uint64_t{1} << 50; // a stored counter far beyond any day's ids
  LogicIdGenerator big("LogicalFunctionRunId", "fr");
  ASSERT_TRUE(big.init(d15, huge));
  EXPECT_EQ(big.next(d15), std::pair(d15, huge + 1));
  EXPECT_EQ(big.next(d15), std::pair(d15, huge + 2));
  EXPECT_EQ(big.next(d16), std::pair(d16, std::uint64_t{1}));
  // Asking for the 15th after the 16th keeps the 16th and takes its next number, 2.
  EXPECT_EQ(big.next(d15), std::pair(d16, std::uint64_t{2}));

  const sys_days old = 1900y / January / 1; // before what the word holds
  LogicIdGenerator early("LogicalFunctionRunId", "fr");
  ASSERT_TRUE(early.init(old, 3));
  EXPECT_EQ(early.next(old), std::pair(old, std::uint64_t{4}));
  EXPECT_EQ(early.next(d15), std::pair(d15, std::uint64_t{1}));
  EXPECT_EQ(early.next(d15), std::pair(d15, std::uint64_t{2}));
}

TEST(LogicIdInit, ContinuesFromALastIdOfTodayAndRestartsAfterAnEarlierDay) {
  ASSERT_TRUE(SeededTodayId::init(SeededTodayId::parse("st" + today_text() + "-41").value()));
  EXPECT_EQ(SeededTodayId::new_id().text(), "st" + today_text() + "-0000000042");
  EXPECT_EQ(SeededTodayId::new_id().json_text(), "st" + today_text() + "-43");

  // The stored day lies before today, so its counter of 41 is dropped and today starts at 1.
  ASSERT_TRUE(SeededYesterdayId::init(SeededYesterdayId::parse("sy20000101-41").value()));
  EXPECT_EQ(SeededYesterdayId::new_id().text(), "sy" + today_text() + "-0000000001");

  ASSERT_TRUE(UnseededId::init(std::nullopt));
  EXPECT_EQ(UnseededId::new_id().counter(), 1u);
  // A legacy id is an accepted seed, but holds no day or counter to continue from, so counting
  // starts as if there were none.
  ASSERT_TRUE(LegacySeededId::init(LegacySeededId::parse("000g40o40k30e209185go38e1s").value()));
  EXPECT_EQ(LegacySeededId::new_id().counter(), 1u);
}

TEST(LogicIdInit, SecondCallFailsAndKeepsTheFirstState) {
  // This must be the first init of the kind in the process; the other tests of this kind just
  // parse or compare ids.
  ASSERT_TRUE(ExecutionId::init(std::nullopt));
  auto again = ExecutionId::init(ExecutionId::parse("ep20000101-500").value());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "ExecutionId generator already initialized");
  EXPECT_EQ(again.error().api_error(), qx::ApiError::InputError);
  EXPECT_TRUE(again.error().code().starts_with("qx_objects::types::basic::id::")) << again.error().code();
  // The first id has counter 1, so the refused call used up no number.
  EXPECT_EQ(ExecutionId::new_id().counter(), 1u);
}

TEST(LogicIdInit, RejectsKindCodesThatBreakTheRule) {
  auto bad = BadKeyId::init(std::nullopt);
  auto long_key = LongKeyId::init(std::nullopt);
  ASSERT_FALSE(bad);
  ASSERT_FALSE(long_key);
  EXPECT_EQ(bad.error().code(), "IdLError::0000");
  EXPECT_EQ(long_key.error().code(), "IdLError::0000");
  // A refused key leaves the kind uninitialised: a second call reports the key again, not an
  // already initialised generator.
  EXPECT_EQ(BadKeyId::init(std::nullopt).error().message(),
            "Invalid KeyId key, it must be 1 to 3 lowercase characters: Abc");
}

TEST(LogicIdInit, ConcurrentCallsLeaveExactlyOneStateInForce) {
  std::atomic<int> succeeded = 0;
  {
    // The threads join when this vector is destroyed at the end of the block, so the count is read
    // after all of them are done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&succeeded] {
        if (RacedInitId::init(std::nullopt))
          ++succeeded;
      });
  }
  EXPECT_EQ(succeeded, 1);
}

TEST(LogicIdNewDeathTest, StopsTheProcessBeforeInit) {
  // The call runs in a child process, so its end does not take the test run with it. The expected
  // text is a pattern matched against the error output, hence the escaped parentheses.
  EXPECT_DEATH(NeverInitialisedId::new_id(),
               "NeverInitialisedId generator not initialised \u2014 call NeverInitialisedId::init\\(\\) at startup "
               "before generating IDs");
}

TEST(LogicIdNew, ConcurrentCallersNeverGetTheSameId) {
  ASSERT_TRUE(BusyId::init(std::nullopt));
  constexpr int threads = 8;
  constexpr int per_thread = 20000;
  std::vector<std::vector<BusyId>> made(threads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&made, t] {
        made[t].reserve(per_thread);
        for (int i = 0; i < per_thread; ++i)
          made[t].push_back(BusyId::new_id());
      });
  }
  std::unordered_set<BusyId> all;
  for (const auto& ids : made) {
    // Eight-digit dates sort as text in the order of their days, so this pair comparison holds
    // even when midnight passes during the run.
    for (std::size_t i = 1; i < ids.size(); ++i)
      ASSERT_LT(std::pair(ids[i - 1].date_text(), ids[i - 1].counter()),
                std::pair(ids[i].date_text(), ids[i].counter()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), std::size_t{threads * per_thread});
}

TEST(LogicIdSeed, PicksTheNewestDatedIdOfTheKind) {
  // The 15th wins over the 14th despite the counter of 999, and 100 beats 41 and 5 as a number.
  // Passed over are the legacy text, another kind's id, month 13, the empty counter and the
  // overlong one. The x form of the 16th is skipped too, although parse accepts it.
  const std::string_view stored[] = {
      "ep20250115-0000000041", "ep20250115-100",
      "ep20250114-0000000999", "000g40o40k30e209185go38e1s",
      "ep20250116x1",          "fr20250120-1",
      "ep20251340-1",          "ep20250115-5",
      "ep20250115-",           "ep20250115-99999999999999999999999",
  };
  auto newest = ExecutionId::newest_stored(stored);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->text(), "ep20250115-0000000100");
  // These two entries are the legacy text and the x form; neither counts, so the result is empty
  // rather than an error.
  EXPECT_FALSE(ExecutionId::newest_stored(std::span(stored).subspan(3, 2)));
  // A counter wider than the padding is still a number.
  const std::string_view wide[] = {"ep20250115-99999999999", "ep20250115-0000000100"};
  EXPECT_EQ(ExecutionId::newest_stored(wide)->text(), "ep20250115-99999999999");
  // The pattern is anchored at both ends and demands a dash, which agrees with newest_stored
  // passing over x forms and legacy texts.
  EXPECT_EQ(logic_id_seed_pattern(ExecutionId::key), "^ep[0-9]{8}-[0-9]+$");
  EXPECT_EQ(logic_id_seed_pattern(WorkerId::key), "^wkr[0-9]{8}-[0-9]+$");
}

} // namespace ids_test
