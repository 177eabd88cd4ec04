/*
 * Checks what callers can see of a DbError: its code, error kind, message text, driver cause and
 * debug form. Errors come from the static factories with a chosen variant and its fields, and are
 * read either directly or after conversion to QxError, which adds the domain and the error kind.
 * One helper counts how often a field's text recurs in a long message, the other makes a statement
 * failure with a chosen text. Several messages are compared whole, so a change of wording has to
 * be made here too.
 */
#include "qx/database/db_error.hpp"

#include <gtest/gtest.h>

namespace db_error_test {

using qx::ApiError;
using qx::QxError;
using qx::database::DbError;
using qx::database::PgError;
using V = DbError::Variant;

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

PgError driver(std::string text) { return {PgError::Kind::Statement, std::move(text), "42501"}; }

TEST(DbError, CodesChooseTheKind) {
  struct Case {
    DbError error;
    std::string code;
    ApiError kind;
  };
  // In these rows the codes 0001 and 0002 go with InputError and those from 5000 up with
  // InternalError.
  Case cases[] = {
      {DbError::with_numbers(V::InvalidMaxConnections, 0), "DbError::0001", ApiError::InputError},
      {DbError::with_numbers(V::InvalidConnections, 4, 5), "DbError::0002", ApiError::InputError},
      {DbError::of(V::DatabaseSchemaDoesNotExist), "DbError::5000", ApiError::InternalError},
      {DbError::app_role_not_switchable("r", "s", driver("x")), "DbError::5019", ApiError::InternalError},
      {DbError::with_driver(V::CannotGetDomainConnection, driver("x")), "DbError::5024", ApiError::InternalError},
  };
  for (auto& c : cases) {
    // The conversion consumes the error, so the loop needs a mutable reference and each row serves
    // once; its code and kind stay readable.
    QxError e = std::move(c.error);
    EXPECT_EQ(e.domain(), "DbError");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.api_error(), c.kind);
  }
}

TEST(DbError, MessagesPutEveryFieldInItsPlaces) {
  auto edition = DbError::with_text(V::InvalidEdition, "opensource", "enterprise").message();
  EXPECT_EQ(count(edition, "opensource"), 3u);
  EXPECT_EQ(count(edition, "enterprise"), 2u);

  auto unknown = DbError::with_text(V::UnknownSchemaEntry, "agent").message();
  EXPECT_EQ(unknown,
            "Unknown database schema entry 'agent'. Add an entry named 'agent' to the database configuration.");

  auto role = DbError::app_role_not_switchable("qx_app", "qx_apiserver", driver("permission denied")).message();
  // The counts cannot disturb each other: "qx_app" and "qx_apiserver" differ at their sixth
  // character, so neither contains the other.
  EXPECT_EQ(count(role, "qx_app"), 5u);
  EXPECT_EQ(count(role, "qx_apiserver"), 2u);
  EXPECT_TRUE(role.ends_with("(Underlying error: permission denied)")) << role;

  EXPECT_EQ(DbError::with_numbers(V::InvalidConnections, 4, 5).message(),
            "Invalid pool configuration: `max_connections` (4) must be greater than or equal to `min_connections` (5). "
            "Raise `max_connections` or lower `min_connections` in the database pool configuration.");
  EXPECT_EQ(DbError::with_text(V::ServerUsernameNotBootable, "admin").message(),
            "The booted server's superuser is always 'postgres' — it cannot be named 'admin'. Set the "
            "`database_server:` `username:` to 'postgres', `${embedded}`, or omit it.");
  EXPECT_EQ(DbError::with_text(V::CreatePreconditionFailed, "the catalog").message(),
            "Cannot create the database: the catalog already present. Create provisions a fresh database; run "
            "'upgrade' to bring an existing one up to date, or 'drop --force' to remove it first.");
}

TEST(DbError, OnlyDriverVariantsExposeTheirCause) {
  QxError connect = DbError::with_driver(V::FailedToConnectToDatabase, driver("refused"));
  // An ASSERT leaves the test on null, before the next line dereferences the pointer.
  ASSERT_NE(connect.qx_error().source(), nullptr);
  EXPECT_EQ(connect.qx_error().source()->message(), "refused");

  QxError check = DbError::with_driver(V::CannotGetDomainConnection, driver("refused"));
  // Being built with a driver failure does not by itself give an error a source: here the driver's
  // text appears only inside the message.
  EXPECT_EQ(check.qx_error().source(), nullptr);
  EXPECT_EQ(check.message(), "Cannot get a connection from the domain's pool: refused");

  EXPECT_EQ(DbError::of(V::MissingSchema).source(), nullptr);
}

TEST(DbError, DebugFormsNameTheVariantAndFields) {
  EXPECT_EQ(DbError::with_text(V::UnexpectedSchemaEntries, "a", "b").debug(),
            "UnexpectedSchemaEntries { expected: \"a\", actual: \"b\" }");
  // The numbers fill the fields in argument order, so 5432 is the running port and 5433 the
  // configured one.
  EXPECT_EQ(DbError::with_numbers(V::ServerPortMismatch, 5432, 5433).debug(),
            "ServerPortMismatch { running: 5432, configured: 5433 }");
  EXPECT_EQ(DbError::of(V::MissingSchema).debug(), "MissingSchema");
  EXPECT_EQ(DbError::with_numbers(V::InvalidMaxConnections, 0).debug(), "InvalidMaxConnections(0)");
}

} // namespace db_error_test
