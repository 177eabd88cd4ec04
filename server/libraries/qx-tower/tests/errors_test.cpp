// The connection errors: codes, messages, debug texts, sources and their conversion into QxError.

#include "qx/tower/errors.hpp"

#include <gtest/gtest.h>

namespace errors_test {

using qx::database::PgError;
using qx::tower::ConnectionError;
using V = ConnectionError::Variant;

// Each case is built with or without a driver error, checked as a ConnectionError, then moved into
// a QxError and checked again, so a value lost in the conversion shows up apart from one that was
// wrong before it.
TEST(ConnectionError, EveryVariantIsInternalAndDriverFailuresAreItsSource) {
  const PgError driver{PgError::Kind::Timeout, "pool timed out while waiting for an open connection", ""};
  struct Case {
    V variant;
    // Chooses the factory, and with it the expected shape: with a driver, message_start and
    // debug_start are prefixes that the driver's text completes; without one, they are the whole
    // text and no source may be present.
    bool with_driver;
    std::string code, message_start, debug_start;
  };
  const Case cases[] = {
      {V::CannotGetConnection, true, "ConnectionError::5000",
       "Cannot get a connection to the database: ", "CannotGetConnection("},
      {V::CannotBeginTransaction, true, "ConnectionError::5001",
       "Cannot get begin a transaction to the database: ", "CannotBeginTransaction("},
      {V::CannotCommitTransaction, true, "ConnectionError::5002",
       "Cannot commit transaction to the database: ", "CannotCommitTransaction("},
      {V::ConnectionLost, false, "ConnectionError::5003", "Broken connection while processing Service request",
       "ConnectionLost"},
      {V::CannotSetProjectScope, true, "ConnectionError::5004",
       "Cannot set the project scope on the connection: ", "CannotSetProjectScope("},
      {V::ProjectScopeUnresolved, false, "ConnectionError::5005",
       "Project scope could not be resolved for the request: the request type carries no project scope. A "
       "tenant-scoped service must run with a resolvable scope; refusing to run unscoped.",
       "ProjectScopeUnresolved"},
      {V::CannotBypassProjectScope, true, "ConnectionError::5006",
       "Cannot bypass the project scope on the connection: ", "CannotBypassProjectScope("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ConnectionError error =
        c.with_driver ? ConnectionError::with_driver(c.variant, driver) : ConnectionError::of(c.variant);
    const std::string expected_message = c.with_driver ? c.message_start + driver.text : c.message_start;
    EXPECT_EQ(error.message(), expected_message);
    if (c.with_driver) {
      // The last parenthesis closes the one that debug_start opens:
      // CannotGetConnection(PgError("pool timed out while waiting for an open connection")).
      EXPECT_EQ(error.debug(), c.debug_start + "PgError(\"" + driver.text + "\"))");
    } else {
      EXPECT_EQ(error.debug(), c.debug_start);
    }
    // The move leaves error unusable for further checks, so the later ones compare with
    // expected_message, computed beforehand.
    qx::QxError e(std::move(error));
    EXPECT_EQ(e.domain(), "ConnectionError");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.api_error(), qx::ApiError::InternalError);
    EXPECT_EQ(e.message(), expected_message);
    const qx::ErrorCause* source = e.qx_error().source();
    if (c.with_driver) {
      // ASSERT leaves the test here, because the next lines dereference source; the remaining
      // cases are then not run.
      ASSERT_NE(source, nullptr);
      ASSERT_NE(source->get_if<PgError>(), nullptr);
      EXPECT_EQ(source->message(), driver.text);
    } else {
      EXPECT_EQ(source, nullptr);
    }
  }
}

TEST(ConnectionError, ProjectScopeUnresolvedIsOneLineEndingInTheRefusal) {
  const std::string text = ConnectionError::of(V::ProjectScopeUnresolved).message();
  // The sentence is long enough to be split over several literals in source, where a stray line
  // break is easily added.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.ends_with("refusing to run unscoped."));
}

} // namespace errors_test
