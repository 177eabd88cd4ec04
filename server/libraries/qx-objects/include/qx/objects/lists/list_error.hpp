#pragma once
// The failures of list requests: a filter, an order or a cursor that does not read, and a listing
// whose pagination key repeats.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qx/error.hpp"

namespace qx::objects {

class ListError {
public:
  static constexpr std::string_view type_name = "ListError";

  enum class Variant : std::uint16_t {
    InvalidOrderBy = 0,
    InvalidCondition = 1,
    UndefinedField = 2,
    UndefinedFilter = 3,
    UndefinedLikeFilter = 4,
    UndefinedOrderBy = 5,
    PreviousAndNext = 6,
    MissingPaginationParams = 7,
    InvalidBetweenCondition = 8,
    UndefinedIsFilter = 9,
    InvalidFieldValue = 10,
    EmptyFilterValue = 11,
    NonUniquePaginationKey = 5000,
  };

  // The operators as the messages list them.
  static constexpr std::string_view operators = ":eq:|:ne:|:gt:|:ge:|:lt:|:le:|:lk:|:btw:|:is:";

  static ListError invalid_order_by(std::string_view order_by) { return {Variant::InvalidOrderBy, order_by}; }
  static ListError invalid_condition(std::string_view filter) { return {Variant::InvalidCondition, operators, filter}; }
  static ListError undefined_field(std::string_view field) { return {Variant::UndefinedField, field}; }
  static ListError undefined_like_filter(std::string_view field) { return {Variant::UndefinedLikeFilter, field}; }
  static ListError undefined_order_by(std::string_view field) { return {Variant::UndefinedOrderBy, field}; }
  static ListError previous_and_next() { return {Variant::PreviousAndNext}; }
  static ListError missing_pagination_params() { return {Variant::MissingPaginationParams}; }
  static ListError invalid_between_condition(std::string_view filter) {
    return {Variant::InvalidBetweenCondition, filter};
  }
  static ListError undefined_is_filter(std::string_view value) { return {Variant::UndefinedIsFilter, value}; }
  static ListError invalid_field_value(QxError parse_error);
  static ListError empty_filter_value(std::string_view column) { return {Variant::EmptyFilterValue, column}; }
  static ListError non_unique_pagination_key(std::string_view type_path, std::string_view value) {
    return {Variant::NonUniquePaginationKey, type_path, value};
  }

  // Any variant of the table with its texts: the variants no step raises keep their codes and
  // messages in the table of codes.
  ListError(Variant variant, std::string_view first = {}, std::string_view second = {})
      : variant_(variant), first_(first), second_(second) {}

  Variant variant() const { return variant_; }
  // The first and second carried texts; empty where the variant carries fewer.
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  // The value type's failure, for InvalidFieldValue.
  const QxError* parse_error() const { return parse_error_.get(); }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant_); }
  std::string message() const;
  std::string debug() const;
  const ErrorCause* source() const { return parse_error_ ? &parse_error_->qx_error() : nullptr; }

private:
  Variant variant_;
  std::string first_;
  std::string second_;
  std::shared_ptr<const QxError> parse_error_; // shared: QxError moves only, and errors are copied
};

} // namespace qx::objects
