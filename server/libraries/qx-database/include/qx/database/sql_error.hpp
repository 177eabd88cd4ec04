#pragma once
// The error of every data-access call of the services: a failed catalog statement classified into
// violated constraints (answered 400 with a readable text), missing rows (404) and the rest (500,
// text hidden). Violations name the offending columns, with the values the statement used for them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/database/pg.hpp"
#include "qx/error.hpp"
#include "qx/objects/bindings.hpp"

namespace qx::database {

using objects::Binding;

struct SqlError {
  static constexpr std::string_view type_name = "SqlError";

  enum class Variant : std::uint16_t {
    EntityAlreadyExists = 1,
    UniqueViolation = 2,
    ForeignKeyViolation = 3,
    NotNullViolation = 4,
    CheckViolation = 5,
    CouldNotFindEntity = 1000,
    RowNotFound = 1001,
    AnySqlError = 5000,
    TypeNotFound = 5001,
    QueryError = 5002,
    SelectVersionsNew = 5003,
    DtoConversionError = 5004,
    EmptyConditionRefused = 5005,
  };

  Variant variant;
  // The entity (or type) name, then the detail suffix, place or the inner error's text.
  std::string text0, text1;
  std::optional<PgError> driver;
  std::shared_ptr<const ErrorCause> cause;

  static SqlError entity_already_exists(std::string entity, std::string suffix) {
    return {Variant::EntityAlreadyExists, std::move(entity), std::move(suffix), {}, {}};
  }
  static SqlError could_not_find_entity(std::string entity, std::string suffix) {
    return {Variant::CouldNotFindEntity, std::move(entity), std::move(suffix), {}, {}};
  }
  static SqlError type_not_found(std::string type, std::string place) {
    return {Variant::TypeNotFound, std::move(type), std::move(place), {}, {}};
  }
  static SqlError select_versions_new() { return {Variant::SelectVersionsNew, {}, {}, {}, {}}; }
  static SqlError empty_condition_refused(std::string entity) {
    return {Variant::EmptyConditionRefused, std::move(entity), {}, {}, {}};
  }
  // A violation, RowNotFound or AnySqlError with the driver failure as its source.
  static SqlError with_driver(Variant v, std::string entity, std::string suffix, PgError failure);
  // A statement that could not be built, with the builder's reason.
  static SqlError query_error(std::string reason) { return {Variant::QueryError, {}, std::move(reason), {}, {}}; }
  template <ErrorType E> static SqlError query_error(E error) {
    return wrapping(Variant::QueryError, std::move(error));
  }
  template <ErrorType E> static SqlError dto_conversion_error(E error) {
    return wrapping(Variant::DtoConversionError, std::move(error));
  }

  // Classifies a driver failure of a statement on the entity and writes its log event. The bindings
  // give the values that the detail suffix shows for the columns the server names.
  static SqlError from_driver_error(std::string entity, PgError failure, std::span<const Binding> bindings = {});

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string_view variant_name() const;
  std::string message() const;
  std::string debug() const;
  const ErrorCause* source() const { return cause.get(); }

private:
  template <ErrorType E> static SqlError wrapping(Variant v, E error) {
    std::string text = error.message();
    return {v, {}, std::move(text), {}, std::shared_ptr<const ErrorCause>(make_cause(std::move(error)))};
  }
};

// " for 'a' = 1, 'b'": each column quoted, with the value of its first binding when there is one;
// empty for no columns.
std::string sql_error_detail_suffix(std::span<const std::string> columns, std::span<const Binding> bindings);

// The columns an index name stands for: "<table>___<columns>___idx" gives every part between the
// first and the last; a name of another shape gives none. Columns within one part stay joined.
std::vector<std::string> index_name_columns(std::string_view constraint);

// The diagnostic form of a driver failure, with the fields the server sent.
std::string pg_error_debug(const PgError& error);

} // namespace qx::database
