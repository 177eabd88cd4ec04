#pragma once
// The one error of the server. Every module keeps its own error enumeration and converts it into a
// QxError where it leaves the module; the HTTP layer maps the kind to a status.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qx {

// The kind of a failure. Codes choose the first six; the rest are set only by code that builds one.
class ApiError {
public:
  enum class Kind : std::uint8_t {
    InputError,
    NotFound,
    NotAllowed,
    Forbidden,
    NotAuthorized,
    InternalError,
    NotImplemented,
    Unexpected,
    Any,
  };

  constexpr ApiError(Kind kind) : kind_(kind) {}
  static constexpr ApiError any(std::uint16_t status) { return ApiError(Kind::Any, status); }

  static const ApiError InputError;
  static const ApiError NotFound;
  static const ApiError NotAllowed;
  static const ApiError Forbidden;
  static const ApiError NotAuthorized;
  static const ApiError InternalError;
  static const ApiError NotImplemented;
  static const ApiError Unexpected;

  constexpr Kind kind() const { return kind_; }
  // The HTTP status carried by Any; 0 for the other kinds.
  constexpr std::uint16_t any_status() const { return status_; }
  // The variant's name; Any without its status.
  std::string_view name() const;
  // The variant's name; Any followed by its status in parentheses.
  std::string debug() const;

  friend constexpr bool operator==(ApiError, ApiError) = default;

private:
  constexpr ApiError(Kind kind, std::uint16_t status) : kind_(kind), status_(status) {}
  Kind kind_;
  std::uint16_t status_ = 0;
};

// Whether the failure is the server's own (an internal error, an unimplemented or unexpected case,
// or Any with a 5xx status) rather than the request's: such failures are logged as errors and their
// text is not shown to the client.
constexpr bool api_error_is_server_error(ApiError error) {
  switch (error.kind()) {
  case ApiError::Kind::InternalError:
  case ApiError::Kind::NotImplemented:
  case ApiError::Kind::Unexpected: return true;
  case ApiError::Kind::Any: return error.any_status() >= 500;
  default: return false;
  }
}

inline constexpr ApiError ApiError::InputError{Kind::InputError};
inline constexpr ApiError ApiError::NotFound{Kind::NotFound};
inline constexpr ApiError ApiError::NotAllowed{Kind::NotAllowed};
inline constexpr ApiError ApiError::Forbidden{Kind::Forbidden};
inline constexpr ApiError ApiError::NotAuthorized{Kind::NotAuthorized};
inline constexpr ApiError ApiError::InternalError{Kind::InternalError};
inline constexpr ApiError ApiError::NotImplemented{Kind::NotImplemented};
inline constexpr ApiError ApiError::Unexpected{Kind::Unexpected};

// The kind of a numeric error code, by thousands: below 1000 input, 1000s not found, 2000s not
// allowed, 3000s forbidden, 4000s not authorized, 5000 and above internal.
constexpr ApiError api_error_from_code(std::uint16_t code) {
  using K = ApiError::Kind;
  constexpr K by_thousand[] = {K::InputError, K::NotFound, K::NotAllowed, K::Forbidden, K::NotAuthorized};
  return code < 5000 ? ApiError(by_thousand[code / 1000]) : ApiError::InternalError;
}

// "Name::0042": the type's name and the code padded to at least four digits.
std::string error_code_text(std::string_view type_name, std::uint16_t code);

// Return addresses captured where an error was converted; empty unless QX_BACKTRACE is set
// (to anything but "0") in the process environment.
class Backtrace {
public:
  static Backtrace capture();
  bool empty() const { return frames_.empty(); }
  std::string to_string() const;

private:
  std::vector<void*> frames_;
};

// An error value behind a type-erased interface: what a QxError owns and what a module error may
// name as its own source.
class ErrorCause {
public:
  virtual ~ErrorCause() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const = 0;
  virtual const ErrorCause* source() const { return nullptr; }
  virtual const std::type_info& type() const = 0;

  const Backtrace& backtrace() const { return backtrace_; }

  template <class E> const E* get_if() const {
    return type() == typeid(E) ? static_cast<const E*>(value_ptr()) : nullptr;
  }
  template <class E> E* get_if() { return type() == typeid(E) ? static_cast<E*>(value_ptr()) : nullptr; }

protected:
  explicit ErrorCause(Backtrace backtrace) : backtrace_(std::move(backtrace)) {}
  virtual const void* value_ptr() const = 0;
  void* value_ptr() { return const_cast<void*>(std::as_const(*this).value_ptr()); }

private:
  Backtrace backtrace_;
};

// An error type is an enumeration-like value with a fixed name, a numeric code per variant and a
// message. It may also give a debug text, a source error and a kind that does not follow its code.
template <class E>
concept ErrorType = requires(const E& e) {
  { e.code() } -> std::convertible_to<std::uint16_t>;
  { e.message() } -> std::convertible_to<std::string>;
}
&&(
    requires { std::string_view(E::type_name); } || requires(const E& e) { std::string_view(e.type_name()); });

template <ErrorType E> std::string_view error_type_name(const E& e) {
  if constexpr (requires { std::string_view(E::type_name); })
    return E::type_name;
  else
    return e.type_name();
}

namespace detail {
template <class E> class ErrorHolder final : public ErrorCause {
public:
  ErrorHolder(E value, Backtrace bt) : ErrorCause(std::move(bt)), value_(std::move(value)) {}
  std::string message() const override { return value_.message(); }
  std::string debug() const override {
    if constexpr (requires { std::string(value_.debug()); })
      return value_.debug();
    else
      return fmt::format("{}({:?})", error_type_name(value_), value_.message());
  }
  const ErrorCause* source() const override {
    if constexpr (requires { static_cast<const ErrorCause*>(value_.source()); })
      return value_.source();
    else
      return nullptr;
  }
  const std::type_info& type() const override { return typeid(E); }

private:
  const void* value_ptr() const override { return &value_; }
  E value_;
};
} // namespace detail

// Wraps an error value for use as another error's source.
template <ErrorType E> std::unique_ptr<ErrorCause> make_cause(E e) {
  return std::make_unique<detail::ErrorHolder<E>>(std::move(e), Backtrace{});
}

// The code and domain of an error raised at one place in the code, without an enumeration. Clients
// see the code, so both are constants written whole in the raising library's table
// (qx/<area>/error_codes.hpp), where a code read in an answer is found by grep: the constructor takes
// nothing but constants.
class InlineCode {
public:
  consteval InlineCode(std::string_view code, std::string_view domain) : code_(code), domain_(domain) {}

  constexpr std::string_view code() const { return code_; }
  constexpr std::string_view domain() const { return domain_; }

private:
  std::string_view code_;
  std::string_view domain_;
};

// An error raised at one place in the code, without an enumeration.
struct InlineError {
  std::string message;
  InlineCode site;
  ApiError api_error;

  static InlineError at(ApiError kind, std::string message, InlineCode site) {
    return InlineError{std::move(message), site, kind};
  }

  std::string debug() const { return "InlineError(" + message + ")"; }
};

// The failure of a record builder: a required field never set, or a rule the built record breaks
// (no record has such a rule yet: ValidationError keeps its message form for the first that does).
// Its type name is the record's name followed by "BuilderError"; the code is always 5000.
struct BuilderError {
  enum class Variant : std::uint8_t { UninitializedField, ValidationError };

  std::string name; // e.g. "CollectionCreateDBBuilderError"
  Variant variant;
  std::string text; // the field name, or the validation message

  static BuilderError uninitialized_field(std::string_view type_name, std::string_view field) {
    return {std::string(type_name), Variant::UninitializedField, std::string(field)};
  }

  std::string_view type_name() const { return name; }
  std::uint16_t code() const { return 5000; }
  std::string message() const {
    return variant == Variant::UninitializedField ? "`" + text + "` must be initialized" : text;
  }
  // The variant's name and its value: UninitializedField("name").
  std::string debug() const {
    return fmt::format("{}({:?})", variant == Variant::UninitializedField ? "UninitializedField" : "ValidationError",
                       text);
  }
};

namespace database {
struct SqlError;
}

class QxError {
public:
  // Every error type converts; the kind follows the code unless the type fixes its own.
  template <ErrorType E> QxError(E error) : QxError(convert(std::move(error))) {}
  // An error raised at one place: the domain and code of its site, the kind it was raised with.
  static QxError from_located_error(InlineError error);
  // A failed statement: domain "SqlError", code "SqlError::" and its four digits, kind by the code.
  // Defined beside the error, in the database library.
  static QxError from_sql_error(database::SqlError error);

  QxError(QxError&&) noexcept = default;
  QxError& operator=(QxError&&) noexcept = default;

  const std::string& domain() const { return domain_; }
  const std::string& code() const { return code_; }
  ApiError api_error() const { return api_error_; }
  const ErrorCause& qx_error() const { return *qx_error_; }

  // The converted error's message.
  std::string message() const { return qx_error_->message(); }
  // "qx::error NotFound[ProjectError::1000] - <message>"
  std::string display() const;
  // A record "QxError" with its four fields; alternate puts one field per line.
  std::string debug(bool alternate = false) const;

  template <class E> const E* get_if() const { return qx_error_->get_if<E>(); }
  // Moves the converted error out, if it is of type E.
  template <class E> std::optional<E> take() && {
    if (E* e = qx_error_->get_if<E>())
      return std::move(*e);
    return std::nullopt;
  }

private:
  QxError(std::string domain, std::string code, ApiError kind, std::unique_ptr<ErrorCause> cause);

  template <ErrorType E> static QxError convert(E error) {
    std::string_view name = error_type_name(error);
    std::uint16_t code = error.code();
    std::optional<ApiError> fixed;
    if constexpr (requires { ApiError(error.api_error()); })
      fixed = error.api_error();
    std::string name_copy(name); // the holder below owns the error, and so perhaps the name
    auto cause = std::make_unique<detail::ErrorHolder<E>>(std::move(error), Backtrace::capture());
    return make(std::move(name_copy), code, fixed, std::move(cause));
  }
  [[gnu::cold, gnu::noinline]] static QxError make(std::string name, std::uint16_t code, std::optional<ApiError> fixed,
                                                   std::unique_ptr<ErrorCause> cause);

  std::string domain_;
  std::string code_;
  ApiError api_error_;
  std::unique_ptr<ErrorCause> qx_error_;
};

template <class T = void> using Result = std::expected<T, QxError>;

// Turns any error into the failed side of a Result.
template <class E> [[nodiscard]] std::unexpected<QxError> fail(E&& error) {
  return std::unexpected<QxError>(QxError(std::forward<E>(error)));
}
[[nodiscard]] inline std::unexpected<QxError> fail(InlineError error) {
  return std::unexpected<QxError>(QxError::from_located_error(std::move(error)));
}
// Defined in the database library, beside QxError::from_sql_error.
[[nodiscard]] std::unexpected<QxError> fail(database::SqlError error);

} // namespace qx

// Unwraps an expected value, or returns its error from the enclosing function (converted to the
// function's error type, QxError for a Result).
#define QX_TRY(...)                                                                                                    \
  ({                                                                                                                   \
    auto&& qx_try_result_ = (__VA_ARGS__);                                                                             \
    if (!qx_try_result_)                                                                                               \
      return std::unexpected(std::move(qx_try_result_).error());                                                       \
    std::move(qx_try_result_).value();                                                                                 \
  })

#define QX_CONCAT_INNER_(a, b) a##b
#define QX_CONCAT_(a, b) QX_CONCAT_INNER_(a, b)

// The coroutine forms of QX_TRY (statement expressions cannot hold co_await on g++ 12), each one
// statement. QX_CO_TRY(auto row, co_await fetch(db, key)); declares `row` with the value, or
// co_returns the error as QX_TRY returns it. QX_CO_CHECK(co_await write(db, row)); does the same for
// a step whose value is not needed.
#define QX_CO_TRY(decl, ...) QX_CO_TRY_IMPL_(QX_CONCAT_(qx_co_try_, __COUNTER__), decl, __VA_ARGS__)
#define QX_CO_TRY_IMPL_(name, decl, ...)                                                                               \
  auto&& name = (__VA_ARGS__);                                                                                         \
  if (!name)                                                                                                           \
    co_return std::unexpected(std::move(name).error());                                                                \
  decl = std::move(name).value()
#define QX_CO_CHECK(...) QX_CO_CHECK_IMPL_(QX_CONCAT_(qx_co_check_, __COUNTER__), __VA_ARGS__)
#define QX_CO_CHECK_IMPL_(name, ...)                                                                                   \
  if (auto&& name = (__VA_ARGS__); !name)                                                                              \
  co_return std::unexpected(std::move(name).error())

template <> struct fmt::formatter<qx::QxError> : fmt::formatter<std::string_view> {
  auto format(const qx::QxError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
template <> struct fmt::formatter<qx::ApiError> : fmt::formatter<std::string_view> {
  auto format(qx::ApiError e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.name(), ctx);
  }
};
