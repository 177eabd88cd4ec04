/*
 * Words the errors of list requests. Most variants are just a kind plus one or two texts, whose
 * meaning depends on the variant, while a value that failed to parse also keeps the underlying
 * QxError. message() serves the reader of the request, and debug() shows that cause when there is
 * one.
 */
#include "qx/objects/lists/list_error.hpp"

#include <fmt/format.h>

namespace qx::objects {

ListError ListError::invalid_field_value(QxError parse_error) {
  // The value type's failure in its display form: kind, code and message.
  ListError e(Variant::InvalidFieldValue, parse_error.display());
  // Moved only after display() has been read above. Copies of the ListError share this one
  // immutable cause.
  e.parse_error_ = std::make_shared<const QxError>(std::move(parse_error));
  return e;
}

std::string ListError::message() const {
  switch (variant_) {
  case Variant::InvalidOrderBy: return fmt::format("Invalid order-by value, it must be <NAME>+/-: {}", first_);
  // Here first_ is the operator list and second_ the rejected condition, the reverse of their
  // order in a request-first reading.
  case Variant::InvalidCondition:
    return fmt::format("Invalid condition value, it must be <NAME><OPERATOR><VALUE> (operators are {}): {}", first_,
                       second_);
  case Variant::UndefinedField: return fmt::format("Undefined field: {}", first_);
  case Variant::UndefinedFilter: return fmt::format("Undefined filter: {}", first_);
  case Variant::UndefinedLikeFilter: return fmt::format("Undefined like filter: {}", first_);
  case Variant::UndefinedOrderBy: return fmt::format("Undefined order by: {}", first_);
  case Variant::PreviousAndNext: return "Previous and Next parameters cannot be used together";
  case Variant::MissingPaginationParams: return "Natural Id must be use in pagination with Previous or Next parameters";
  case Variant::InvalidBetweenCondition:
    return fmt::format("Invalid between condition '{}', it must be <NAME>:btw:<min>::<max>", first_);
  case Variant::UndefinedIsFilter: return fmt::format("Undefined is filter: {}", first_);
  case Variant::InvalidFieldValue: return fmt::format("Error parsing value: {}", first_);
  // The name is used twice: for "age" the hint reads 'age:is:null'.
  case Variant::EmptyFilterValue:
    return fmt::format("Empty value for filter '{0}'; use '{0}:is:null' to match NULLs", first_);
  case Variant::NonUniquePaginationKey:
    return fmt::format("Pagination column of {} is not unique within the listing (cursor value '{}' repeats); "
                       "paging would silently skip rows",
                       first_, second_);
  }
  return {};
}

std::string ListError::debug() const {
  // The stored cause, not variant_, picks the form. Without one, the code is padded to four digits
  // and the message is quoted and escaped.
  if (parse_error_)
    return fmt::format("InvalidFieldValue({})", parse_error_->qx_error().debug());
  return fmt::format("ListError::{:04}({:?})", code(), message());
}

} // namespace qx::objects
