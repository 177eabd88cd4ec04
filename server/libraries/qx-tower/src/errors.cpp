/*
 * Turns a wiring error into text: the variant picks the name and the sentence, and the driver
 * failure supplies the detail. That failure is kept twice, and message() reads the `driver` copy
 * while debug() reads `cause`, so both must be filled together, as with_driver does.
 */
#include "qx/tower/errors.hpp"

#include <fmt/format.h>

namespace qx::tower {

ConnectionError ConnectionError::with_driver(Variant v, database::PgError failure) {
  // Has to come before the return, which moves the failure into `driver`.
  auto cause = make_cause(failure);
  return {v, std::move(failure), std::move(cause)};
}

std::string_view ConnectionError::variant_name() const {
  using V = Variant;
  switch (variant) {
  case V::CannotGetConnection: return "CannotGetConnection";
  case V::CannotBeginTransaction: return "CannotBeginTransaction";
  case V::CannotCommitTransaction: return "CannotCommitTransaction";
  case V::ConnectionLost: return "ConnectionLost";
  case V::CannotSetProjectScope: return "CannotSetProjectScope";
  case V::ProjectScopeUnresolved: return "ProjectScopeUnresolved";
  case V::CannotBypassProjectScope: return "CannotBypassProjectScope";
  }
  // Reached only by a number cast to Variant that matches no enumerator.
  return "ConnectionError";
}

std::string ConnectionError::message() const {
  using V = Variant;
  // Empty for an error built by of(), so a sentence that appends it then ends at its colon.
  const std::string driver_text = driver ? driver->text : std::string();
  switch (variant) {
  case V::CannotGetConnection: return "Cannot get a connection to the database: " + driver_text;
  case V::CannotBeginTransaction: return "Cannot get begin a transaction to the database: " + driver_text;
  case V::CannotCommitTransaction: return "Cannot commit transaction to the database: " + driver_text;
  case V::ConnectionLost: return "Broken connection while processing Service request";
  case V::CannotSetProjectScope: return "Cannot set the project scope on the connection: " + driver_text;
  case V::ProjectScopeUnresolved:
    return "Project scope could not be resolved for the request: the request type carries no project scope. A "
           "tenant-scoped service must run with a resolvable scope; refusing to run unscoped.";
  case V::CannotBypassProjectScope: return "Cannot bypass the project scope on the connection: " + driver_text;
  }
  return {};
}

std::string ConnectionError::debug() const {
  // Without a cause the bare name is the whole text, as in ConnectionLost; otherwise the cause
  // follows in parentheses.
  if (!cause)
    return std::string(variant_name());
  return fmt::format("{}({})", variant_name(), cause->debug());
}

} // namespace qx::tower
