/*
 * Classifies a failed database call as an SqlError and renders it as a message or a debug text.
 * from_driver_error looks at the failure's kind, then at its SQLSTATE, logs the result and passes
 * the failure to with_driver, which stores it together with a cause. message and debug later
 * choose by variant how to read the same two texts, so a variant and the texts stored with it must
 * agree with both switches.
 */
#include "qx/database/sql_error.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/database/sql_states.hpp"
#include "qx/objects/utf8.hpp"

namespace qx::database {

namespace {

using Sv = SqlError::Variant;

// The classification's events keep the target that log filters name, though it now lives here.
spdlog::logger& errors_log() {
  static spdlog::logger& logger = common::log_target("qy_objects::errors");
  return logger;
}

std::string_view kind_name(PgError::Kind kind) {
  switch (kind) {
  case PgError::Kind::Connect: return "Connect";
  case PgError::Kind::Statement: return "Statement";
  case PgError::Kind::Decode: return "Decode";
  case PgError::Kind::Timeout: return "Timeout";
  case PgError::Kind::PoolClosed: return "PoolClosed";
  case PgError::Kind::Io: return "Io";
  case PgError::Kind::RowNotFound: return "RowNotFound";
  }
  // Reached by a value that matches no case. With no default in the switch, a compiler that checks
  // enum switches can point out a kind added later.
  return "Unknown";
}

// The view refers to s itself when s is not empty, so s must outlive its use.
std::string_view or_dash(const std::string& s) { return s.empty() ? std::string_view("-") : std::string_view(s); }

} // namespace

} // namespace qx::database

namespace qx {
QxError QxError::from_sql_error(database::SqlError error) { return QxError(std::move(error)); }

// Returning the std::unexpected lets a function with any std::expected<T, QxError> result write
// "return fail(...)".
std::unexpected<QxError> fail(database::SqlError error) {
  return std::unexpected<QxError>(QxError::from_sql_error(std::move(error)));
}
} // namespace qx

namespace qx::database {

// Empty fields are left out, and {:?} quotes and escapes the texts. A Statement failure with text
// x and code 23505 reads: PgError { kind: Statement, message: "x", code: "23505" }.
std::string pg_error_debug(const PgError& e) {
  std::string out = fmt::format("PgError {{ kind: {}, message: {:?}", kind_name(e.kind), e.text);
  if (!e.sqlstate.empty())
    out += fmt::format(", code: {:?}", e.sqlstate);
  if (!e.table.empty())
    out += fmt::format(", table: {:?}", e.table);
  if (!e.column.empty())
    out += fmt::format(", column: {:?}", e.column);
  if (!e.constraint.empty())
    out += fmt::format(", constraint: {:?}", e.constraint);
  // Detail is optional, so one that is present but empty is still printed. Bytes that are not
  // valid UTF-8 are replaced as a whole by a marker.
  if (e.detail)
    out +=
        fmt::format(", detail: {:?}", objects::is_valid_utf8(*e.detail) ? *e.detail : std::string("<invalid UTF-8>"));
  out += " }";
  return out;
}

// Columns a and b with the one binding a = 1 give " for 'a' = 1, 'b'": a column without a binding
// is just named. The leading space lets message append the suffix directly, and no columns means
// no suffix.
std::string sql_error_detail_suffix(std::span<const std::string> columns, std::span<const Binding> bindings) {
  if (columns.empty())
    return {};
  std::string out = " for ";
  bool first = true;
  for (const auto& column : columns) {
    if (!first)
      out += ", ";
    first = false;
    out += "'" + column + "'";
    for (const auto& b : bindings)
      if (b.column == column) {
        out += " = " + b.value;
        break;
      }
  }
  return out;
}

// Recovers column names from a constraint named in the pattern t___a___b___idx, which gives a and
// b. The first part and the closing idx are dropped. A name without that ending, or with nothing
// between the two such as t___idx, gives an empty list.
std::vector<std::string> index_name_columns(std::string_view constraint) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    // Shorter runs of underscores do not split, so a part like user_id stays whole.
    std::size_t at = constraint.find("___", start);
    if (at == std::string_view::npos) {
      parts.push_back(constraint.substr(start));
      break;
    }
    parts.push_back(constraint.substr(start, at - start));
    start = at + 3;
  }
  std::vector<std::string> columns;
  if (parts.size() > 2 && parts.back() == "idx")
    for (std::size_t i = 1; i + 1 < parts.size(); ++i)
      columns.emplace_back(parts[i]);
  return columns;
}

SqlError SqlError::with_driver(Variant v, std::string entity, std::string suffix, PgError failure) {
  // The cause is made before failure is moved into the result, while its contents are still there.
  auto cause = std::shared_ptr<const ErrorCause>(make_cause(failure));
  return {v, std::move(entity), std::move(suffix), std::move(failure), std::move(cause)};
}

SqlError SqlError::from_driver_error(std::string entity, PgError failure, std::span<const Binding> bindings) {
  spdlog::logger& log = errors_log();
  if (failure.kind == PgError::Kind::RowNotFound) {
    // Logging comes before the return, which moves entity and failure away.
    log.warn("Row not found entity={}", entity);
    return with_driver(Sv::RowNotFound, std::move(entity), {}, std::move(failure));
  }
  // Failures that are not a statement's are not examined for a column or an SQLSTATE.
  if (failure.kind != PgError::Kind::Statement) {
    log.error("Unexpected SQL error entity={} sql_error={}", entity, pg_error_debug(failure));
    return with_driver(Sv::AnySqlError, std::move(entity), {}, std::move(failure));
  }

  // This copy is for the log lines alone; invalid UTF-8 becomes empty here and is shown as a dash.
  std::string detail = failure.detail && objects::is_valid_utf8(*failure.detail) ? *failure.detail : std::string();
  std::vector<std::string> columns;
  // A column named by the server takes precedence over one derived from the constraint's name.
  // With constraint t___email___idx and a binding email = x, the suffix is " for 'email' = x".
  if (!failure.column.empty())
    columns.push_back(failure.column);
  else
    columns = index_name_columns(failure.constraint);
  std::string suffix = sql_error_detail_suffix(columns, bindings);

  std::optional<Sv> violation;
  std::string_view event;
  if (failure.sqlstate == sql_states::unique_violation) {
    violation = Sv::UniqueViolation;
    event = "Unique violation";
  } else if (failure.sqlstate == sql_states::foreign_key_violation) {
    violation = Sv::ForeignKeyViolation;
    event = "Foreign key violation";
  } else if (failure.sqlstate == sql_states::not_null_violation) {
    violation = Sv::NotNullViolation;
    event = "Not null violation";
  } else if (failure.sqlstate == sql_states::check_violation) {
    violation = Sv::CheckViolation;
    event = "Check violation";
  }
  // Any other SQLSTATE is logged as an error rather than a warning, and the suffix is dropped
  // because the AnySqlError message has no place for it.
  if (!violation) {
    log.error("Unexpected database error entity={} table={} detail={} sql_error={}", entity, or_dash(failure.table),
              or_dash(detail), pg_error_debug(failure));
    return with_driver(Sv::AnySqlError, std::move(entity), {}, std::move(failure));
  }
  log.warn("{} entity={} table={} detail={} hint={:?} sql_error={}", event, entity, or_dash(failure.table),
           or_dash(detail), suffix, pg_error_debug(failure));
  return with_driver(*violation, std::move(entity), std::move(suffix), std::move(failure));
}

std::string_view SqlError::variant_name() const {
  switch (variant) {
  case Sv::EntityAlreadyExists: return "EntityAlreadyExists";
  case Sv::UniqueViolation: return "UniqueViolation";
  case Sv::ForeignKeyViolation: return "ForeignKeyViolation";
  case Sv::NotNullViolation: return "NotNullViolation";
  case Sv::CheckViolation: return "CheckViolation";
  case Sv::CouldNotFindEntity: return "CouldNotFindEntity";
  case Sv::RowNotFound: return "RowNotFound";
  case Sv::AnySqlError: return "AnySqlError";
  case Sv::TypeNotFound: return "TypeNotFound";
  case Sv::QueryError: return "QueryError";
  case Sv::SelectVersionsNew: return "SelectVersionsNew";
  case Sv::DtoConversionError: return "DtoConversionError";
  case Sv::EmptyConditionRefused: return "EmptyConditionRefused";
  }
  return "SqlError";
}

// For the variants set by from_driver_error, text0 is the entity and text1 the suffix, so a unique
// violation on T can read "[T] A record with this value already exists for 'email' = x".
std::string SqlError::message() const {
  switch (variant) {
  case Sv::EntityAlreadyExists: return fmt::format("A {} already exists{}", text0, text1);
  case Sv::UniqueViolation: return fmt::format("[{}] A record with this value already exists{}", text0, text1);
  case Sv::ForeignKeyViolation: return fmt::format("[{}] Referenced record does not exist{}", text0, text1);
  case Sv::NotNullViolation: return fmt::format("[{}] A required value is missing{}", text0, text1);
  case Sv::CheckViolation: return fmt::format("[{}] A data validation constraint was violated{}", text0, text1);
  case Sv::CouldNotFindEntity: return fmt::format("Could not find the requested {}{}", text0, text1);
  case Sv::RowNotFound: return fmt::format("[{}] The requested entity was not found", text0);
  // Just the driver's text is shown; code, table and detail appear in debug. Without a driver
  // error the message ends after the colon.
  case Sv::AnySqlError: return fmt::format("[{}] SQL error: {}", text0, driver ? driver->text : std::string());
  case Sv::TypeNotFound: return fmt::format("Type with name '{}' was not found in '{}'", text0, text1);
  case Sv::QueryError: return "Error building SQL Query: " + text1;
  case Sv::SelectVersionsNew:
    return "Cannot SELECT Versions::New directly, relative versions must be found beforehand and converted to "
           "another form of Versions";
  case Sv::DtoConversionError: return "DTO conversion error: " + text1;
  case Sv::EmptyConditionRefused:
    return fmt::format("[{}] Refusing to run a destructive operation with no WHERE clause; pass an explicit condition",
                       text0);
  }
  return {};
}

std::string SqlError::debug() const {
  std::string name(variant_name());
  switch (variant) {
  case Sv::EntityAlreadyExists:
  case Sv::CouldNotFindEntity:
  case Sv::TypeNotFound: return fmt::format("{}({:?}, {:?})", name, text0, text1);
  case Sv::UniqueViolation:
  case Sv::ForeignKeyViolation:
  case Sv::NotNullViolation:
  case Sv::CheckViolation:
    return fmt::format("{}({:?}, {:?}, {})", name, text0, text1, driver ? pg_error_debug(*driver) : "");
  case Sv::RowNotFound:
  case Sv::AnySqlError: return fmt::format("{}({:?}, {})", name, text0, driver ? pg_error_debug(*driver) : "");
  case Sv::QueryError:
  // The cause's own debug text is preferred, with text1 as the fallback, whereas message shows
  // text1 for both variants.
  case Sv::DtoConversionError: return fmt::format("{}({})", name, cause ? cause->debug() : text1);
  case Sv::SelectVersionsNew: return name;
  case Sv::EmptyConditionRefused: return fmt::format("{}({:?})", name, text0);
  }
  return name;
}

} // namespace qx::database
