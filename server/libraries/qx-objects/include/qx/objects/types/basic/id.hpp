#pragma once
// Typed identifiers: one type per kind of entity, so that an id of one kind cannot be passed where
// another is expected. Plain ids wrap an Id; logic ids are dated texts such as
// "ep20250115-0000000042", numbered per day by one process-wide generator per kind.

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qx/error.hpp"
#include "qx/objects/id.hpp"

namespace qx::objects {

// ---------------------------------------------------------------------------------------------
// Plain typed ids

template <class Tag> class TypedId {
public:
  static constexpr std::string_view type_name = Tag::name;

  // The nil id, as for Id.
  constexpr TypedId() = default;
  constexpr explicit TypedId(const Id& id) : id_(id) {}

  static TypedId new_id() { return TypedId(Id::new_id()); }
  static std::expected<TypedId, IdError> parse(std::string_view text) {
    auto id = QX_TRY(parse_id_base32hex(text));
    return TypedId(id);
  }

  constexpr const Id& id() const { return id_; }
  std::string to_text() const { return id_.to_text(); }

  friend constexpr bool operator==(const TypedId&, const TypedId&) = default;
  friend constexpr auto operator<=>(const TypedId&, const TypedId&) = default;

private:
  Id id_;
};

#define QX_TYPED_ID(Name)                                                                                              \
  struct Name##Tag {                                                                                                   \
    static constexpr std::string_view name = #Name;                                                                    \
  };                                                                                                                   \
  using Name = TypedId<Name##Tag>

QX_TYPED_ID(AccessTokenId);
QX_TYPED_ID(BundleId);
QX_TYPED_ID(CollectionId);
QX_TYPED_ID(ConnectionId);
QX_TYPED_ID(DependencyId);
QX_TYPED_ID(DependencyVersionId);
QX_TYPED_ID(EntityId);
QX_TYPED_ID(FunctionId);
QX_TYPED_ID(GroupId);
QX_TYPED_ID(LogicalFunctionRunInputId);
QX_TYPED_ID(LogicalFunctionRunPointerId);
QX_TYPED_ID(LogicalTableDataVersionPointerId);
QX_TYPED_ID(PermissionId);
QX_TYPED_ID(ProjectId);
QX_TYPED_ID(RefreshTokenId);
QX_TYPED_ID(RoleId);
QX_TYPED_ID(StageId);
QX_TYPED_ID(TableId);
QX_TYPED_ID(TableVersionId);
QX_TYPED_ID(TriggerId);
QX_TYPED_ID(TriggerVersionId);
QX_TYPED_ID(UserId);
QX_TYPED_ID(UserRoleId);

#undef QX_TYPED_ID

// ---------------------------------------------------------------------------------------------
// Logic ids

// The failure to read a logic id, or a kind code that breaks its rule.
struct IdLError {
  static constexpr std::string_view type_name = "IdLError";

  enum class Kind : std::uint8_t {
    InvalidKey = 0,  // carries the kind code
    CannotParse = 1, // carries the kind code and the input text
  };

  Kind kind;
  std::string key;
  std::string text;

  static IdLError invalid_key(std::string_view key) { return {Kind::InvalidKey, std::string(key), {}}; }
  static IdLError cannot_parse(std::string_view key, std::string_view text) {
    return {Kind::CannotParse, std::string(key), std::string(text)};
  }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const IdLError&, const IdLError&) = default;
};

// The failure of the start-up to read the last stored id of a kind.
struct LogicIdsError {
  static constexpr std::string_view type_name = "LogicIdsError";

  enum class Kind : std::uint16_t {
    UnknownIdColumn = 5000,    // carries the kind code
    CouldNotFindLastId = 5001, // carries the kind code and the database error
  };

  Kind kind;
  std::string key;
  std::unique_ptr<ErrorCause> db_error;

  static LogicIdsError unknown_id_column(std::string_view key) { return {Kind::UnknownIdColumn, std::string(key), {}}; }
  template <ErrorType E> static LogicIdsError could_not_find_last_id(std::string_view key, E db_error) {
    return {Kind::CouldNotFindLastId, std::string(key), make_cause(std::move(db_error))};
  }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
  const ErrorCause* source() const { return db_error.get(); }
  ApiError api_error() const { return ApiError::InternalError; }
};

namespace detail {

// The held text of a logic id: at most 32 bytes ("pfr", 8 date digits, "-", 20 counter digits).
class LogicText {
public:
  static constexpr std::size_t capacity = 32;

  constexpr LogicText() = default;
  explicit LogicText(std::string_view text);

  std::string_view view() const { return {chars_.data(), size_}; }

  friend bool operator==(const LogicText& a, const LogicText& b) { return a.view() == b.view(); }
  friend auto operator<=>(const LogicText& a, const LogicText& b) { return a.view() <=> b.view(); }

private:
  std::array<char, capacity> chars_{};
  std::uint8_t size_ = 0;
};

// kind code + "%Y%m%d" + "-" + the counter padded with zeros to 10 digits.
LogicText canonical_logic_text(std::string_view key, std::chrono::year_month_day date, std::uint64_t counter);

struct ParsedLogicId {
  bool legacy;
  LogicText text;
};
std::expected<ParsedLogicId, IdLError> parse_logic_id(std::string_view key, std::string_view text);

std::string logic_string_form(std::string_view key, bool legacy, std::string_view text);
std::optional<std::string_view> logic_date_text(std::string_view key, bool legacy, std::string_view text);
std::optional<std::uint64_t> logic_counter(std::string_view key, bool legacy, std::string_view text);
std::chrono::sys_days utc_today();

} // namespace detail

// Whether a kind code follows the rule: 1 to 3 lower-case ASCII letters.
bool is_valid_logic_key(std::string_view key);

// The counter and date of one kind of logic id. One process-wide instance per kind is set once at
// start-up; independent instances serve tests.
class LogicIdGenerator {
public:
  LogicIdGenerator(std::string_view type_name, std::string_view key) : type_name_(type_name), key_(key) {}

  // Sets the starting state: the date and counter of the last stored id. Fails, keeping the first
  // state, when it was already set.
  Result<> init(std::optional<std::chrono::sys_days> date, std::uint64_t counter);

  // The date and counter of the next id: the counter restarts at 1 on a later day; the date never
  // moves back, so a wall clock that steps back cannot repeat an id. Stops the process when init
  // never ran: that is a fault of the start-up, not of a request.
  std::pair<std::chrono::sys_days, std::uint64_t> next(std::chrono::sys_days today);

private:
  // The state lives in one word, so that an id taken on the same day costs one atomic add however
  // many threads take ids: bit 63 is set once initialised, bit 62 when the state is kept under the
  // lock instead (a date or a counter the word cannot hold), bits 41-61 are the day (days since
  // 1970-01-01 plus one; zero: no date yet), bits 0-40 the counter.
  static constexpr std::uint64_t initialized_bit = std::uint64_t{1} << 63;
  static constexpr std::uint64_t locked_bit = std::uint64_t{1} << 62;
  static constexpr int day_shift = 41;
  static constexpr std::uint64_t day_mask = (std::uint64_t{1} << 21) - 1;
  static constexpr std::uint64_t counter_mask = (std::uint64_t{1} << day_shift) - 1;
  // Counters from here on move to the lock, long before the adds could carry into the day.
  static constexpr std::uint64_t counter_limit = std::uint64_t{1} << 40;

  std::pair<std::chrono::sys_days, std::uint64_t> next_slow(std::chrono::sys_days today);
  std::pair<std::chrono::sys_days, std::uint64_t> next_locked(std::chrono::sys_days today);

  std::string_view type_name_;
  std::string_view key_;
  alignas(64) std::atomic<std::uint64_t> state_{0};
  alignas(64) std::mutex mutex_;
  // The state under the lock, once bit 62 is set.
  std::optional<std::chrono::sys_days> date_;
  std::uint64_t counter_ = 0;
};

// The regular expression that the start-up applies to stored ids of a kind to find its seed:
// "^ep[0-9]{8}-[0-9]+$".
std::string logic_id_seed_pattern(std::string_view key);
// Whether a stored id text matches the seed pattern of its kind.
bool matches_logic_id_seed(std::string_view key, std::string_view text);

template <class Marker> class LogicId {
public:
  static constexpr std::string_view type_name = Marker::name;
  static constexpr std::string_view key = Marker::key;

  enum class Form : std::uint8_t { Legacy, Logic };

  // Sets up this kind's process-wide generator from the last stored id, if any. Called once at
  // start-up; a second call fails and leaves the first state in force.
  static Result<> init(const std::optional<LogicId>& last) {
    if (!is_valid_logic_key(key))
      return fail(IdLError::invalid_key(key));
    std::optional<std::chrono::sys_days> date;
    std::uint64_t counter = 0;
    if (last && !last->is_legacy()) {
      date = last->date();
      counter = last->counter().value_or(0);
    }
    return generator().init(date, counter);
  }

  // The newest id of this kind among stored id texts, by date then counter: what init takes at
  // start-up. Texts that are not this kind's dated form (legacy ids among them) are ignored.
  static std::optional<LogicId> newest_stored(std::span<const std::string_view> stored) {
    std::optional<LogicId> newest;
    for (std::string_view text : stored) {
      if (!matches_logic_id_seed(key, text))
        continue;
      auto id = parse(text);
      if (id &&
          (!newest || std::pair(id->date_text(), id->counter()) > std::pair(newest->date_text(), newest->counter())))
        newest = std::move(*id);
    }
    return newest;
  }

  // A new dated id from this kind's process-wide generator.
  static LogicId new_id() {
    auto [date, counter] = generator().next(detail::utc_today());
    return LogicId(Form::Logic, detail::canonical_logic_text(key, std::chrono::year_month_day(date), counter));
  }

  // A 26-character Id text (kept as received, as a Legacy id) or the dated form, with or without
  // the zero padding of the counter.
  static std::expected<LogicId, IdLError> parse(std::string_view text) {
    auto parsed = QX_TRY(detail::parse_logic_id(key, text));
    return LogicId(parsed.legacy ? Form::Legacy : Form::Logic, parsed.text);
  }

  Form form() const { return form_; }
  bool is_legacy() const { return form_ == Form::Legacy; }

  // The held text: what display, catalog columns and query values use.
  std::string_view text() const { return text_.view(); }
  // The string form, for JSON only: the counter without its zero padding ("ep20250115-42"). Every other
  // text (statements, columns, paths, queue files, messages, logs) takes the held text().
  std::string json_text() const { return detail::logic_string_form(key, is_legacy(), text()); }
  // The 8 date characters of a dated id.
  std::optional<std::string_view> date_text() const { return detail::logic_date_text(key, is_legacy(), text()); }
  std::optional<std::uint64_t> counter() const { return detail::logic_counter(key, is_legacy(), text()); }

  friend bool operator==(const LogicId&, const LogicId&) = default;
  friend auto operator<=>(const LogicId&, const LogicId&) = default;

private:
  LogicId(Form form, detail::LogicText text) : form_(form), text_(text) {}

  static LogicIdGenerator& generator() {
    static LogicIdGenerator instance(type_name, key);
    return instance;
  }

  std::optional<std::chrono::sys_days> date() const {
    auto d = date_text();
    if (!d)
      return std::nullopt;
    auto digit = [&](std::size_t i) { return (*d)[i] - '0'; };
    int year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
    unsigned month = static_cast<unsigned>(digit(4) * 10 + digit(5));
    unsigned day = static_cast<unsigned>(digit(6) * 10 + digit(7));
    return std::chrono::sys_days(std::chrono::year(year) / static_cast<int>(month) / static_cast<int>(day));
  }

  Form form_;
  detail::LogicText text_;
};

#define QX_LOGIC_ID(Name, Marker, Key)                                                                                 \
  struct Marker {                                                                                                      \
    static constexpr std::string_view name = #Name;                                                                    \
    static constexpr std::string_view key = Key;                                                                       \
  };                                                                                                                   \
  using Name = LogicId<Marker>

QX_LOGIC_ID(ExecutionId, EP, "ep");
QX_LOGIC_ID(FunctionVersionId, FV, "fv");
QX_LOGIC_ID(TransactionId, TX, "tx");
QX_LOGIC_ID(LogicalFunctionRunId, FR, "fr");
QX_LOGIC_ID(LogicalTableDataVersionId, DV, "dv");
QX_LOGIC_ID(PhysicalFunctionRunId, PFR, "pfr");
QX_LOGIC_ID(PhysicalTableDataVersionId, PDV, "pdv");
QX_LOGIC_ID(WorkerId, WKR, "wkr");

#undef QX_LOGIC_ID

} // namespace qx::objects

template <class Tag> struct std::hash<qx::objects::TypedId<Tag>> {
  std::size_t operator()(const qx::objects::TypedId<Tag>& id) const noexcept {
    return std::hash<qx::objects::Id>{}(id.id());
  }
};

template <class Marker> struct std::hash<qx::objects::LogicId<Marker>> {
  std::size_t operator()(const qx::objects::LogicId<Marker>& id) const noexcept {
    return std::hash<std::string_view>{}(id.text());
  }
};

template <class Tag> struct fmt::formatter<qx::objects::TypedId<Tag>> : fmt::formatter<qx::objects::Id> {
  auto format(const qx::objects::TypedId<Tag>& id, format_context& ctx) const {
    return fmt::formatter<qx::objects::Id>::format(id.id(), ctx);
  }
};

// Writes the held text (a dated id with its zero padding).
template <class Marker> struct fmt::formatter<qx::objects::LogicId<Marker>> : fmt::formatter<std::string_view> {
  auto format(const qx::objects::LogicId<Marker>& id, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.text(), ctx);
  }
};
