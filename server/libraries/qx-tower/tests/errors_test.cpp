// The wiring errors: codes, messages, debug texts, sources and their conversion into QxError.

#include "qx/tower/errors.hpp"

#include <gtest/gtest.h>

namespace errors_test {

using qx::database::PgError;
using qx::tower::ConnectionError;
using qx::tower::FromHandlerError;
using V = ConnectionError::Variant;

TEST(FromHandlerError, NamesTheMissingTypeAndConvertsToAnInternalError) {
  struct Case {
    FromHandlerError error;
    std::string code, message, debug;
  };
  const Case cases[] = {
      {FromHandlerError::not_found(qx::tower::req_ctx_type_name), "FromHandlerError::5000",
       "Fatal error: qx_tower::ctx_service::ReqCtx not found in Service handler",
       R"(NotFound("qx_tower::ctx_service::ReqCtx"))"},
      {FromHandlerError::not_found(qx::tower::domain_connection_type_name), "FromHandlerError::5000",
       "Fatal error: qx_database::domain::DomainConnection<qx_database::domain::Apiserver> not found in Service "
       "handler",
       R"(NotFound("qx_database::domain::DomainConnection<qx_database::domain::Apiserver>"))"},
      {{FromHandlerError::Variant::InternalError, std::string(qx::tower::post_commit_actions_type_name)},
       "FromHandlerError::5001",
       "Fatal error: Multiple references to qx_tower::post_commit::PostCommitActions in Service handler",
       R"(InternalError("qx_tower::post_commit::PostCommitActions"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    qx::QxError e(c.error);
    EXPECT_EQ(e.domain(), "FromHandlerError");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.api_error(), qx::ApiError::InternalError);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.qx_error().source(), nullptr);
  }
}

TEST(ConnectionError, EveryVariantIsInternalAndDriverFailuresAreItsSource) {
  const PgError driver{PgError::Kind::Timeout, "pool timed out while waiting for an open connection", ""};
  struct Case {
    V variant;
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
      EXPECT_EQ(error.debug(), c.debug_start + "PgError(\"" + driver.text + "\"))");
    } else {
      EXPECT_EQ(error.debug(), c.debug_start);
    }
    qx::QxError e(std::move(error));
    EXPECT_EQ(e.domain(), "ConnectionError");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.api_error(), qx::ApiError::InternalError);
    EXPECT_EQ(e.message(), expected_message);
    const qx::ErrorCause* source = e.qx_error().source();
    if (c.with_driver) {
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
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.ends_with("refusing to run unscoped."));
}

} // namespace errors_test
