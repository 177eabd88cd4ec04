/*
 * Reads and writes roles, permissions, user roles and sessions through text statements, whose
 * parameters and results are text. A public call turns its ids and times into text, has a
 * statement built and passes it to a private helper that runs it and names a failure after the
 * entity. Rows are decoded through one reader that remembers its first error, so a loop reads a
 * whole row and then checks once before using it. Transactions are begun here, but committing them
 * is left to the caller.
 */
#include "qx/queries/daos/grants.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "qx/database/db_error.hpp"
#include "qx/database/pg.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/authz_reads.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {

// A failed read or decode, named after the entity being read.
QxError text_read_failure(std::string_view entity, database::PgError error) {
  return QxError::from_sql_error(database::SqlError::from_driver_error(std::string(entity), std::move(error)));
}

// Builds a decode error in the shape the driver's own errors have, so both kinds take the same way
// out through text_read_failure. A bad role kind `x` reads: error decoding column `kind` as
// RoleKind: x.
database::PgError text_decode_error(std::string_view column, std::string_view expected, std::string_view detail) {
  return {database::PgError::Kind::Decode,
          fmt::format("error decoding column `{}` as {}: {}", column, expected, detail),
          {}};
}

// Reads the columns of one text row by name; the first failure is kept. Moved from row to row (at), a
// reader looks each name up in the result once: the grant cache's loads read hundreds of thousands
// of rows.
class TextRowReader {
public:
  // Keeps a reference to the result, which must outlive the reader and the views that text()
  // returns.
  TextRowReader(const database::PgRows& rows, int row) : rows_(rows), row_(row) {}

  // Moves to another row while keeping the column positions and any error already noted. The row
  // number is not checked, so callers stay below rows.rows().
  void at(int row) { row_ = row; }

  // Gives a view into the result, not a copy. An absent column is always an error, while a NULL is
  // one only when the column is not nullable; both return nothing, so error() is what tells an
  // allowed NULL from a failure.
  std::optional<std::string_view> text(std::string_view column, bool nullable = false) {
    int c = position(column);
    if (c < 0) {
      fail(text_decode_error(column, "a column", "no such column"));
      return std::nullopt;
    }
    if (rows_.is_null(row_, c)) {
      if (!nullable)
        fail(text_decode_error(column, "a value", "unexpected NULL"));
      return std::nullopt;
    }
    return rows_.value(row_, c);
  }

  // Returns a default id when the column is missing, NULL or malformed. That id is a mere
  // placeholder, so error() has to be checked before the row is used.
  template <class Id> Id id(std::string_view column) {
    auto t = text(column);
    if (!t)
      return Id{};
    auto parsed = Id::parse(*t);
    if (!parsed) {
      fail(text_decode_error(column, Id::type_name, parsed.error().message()));
      return Id{};
    }
    return *parsed;
  }

  // NULL gives an empty optional without an error, but a text that does not parse is still a
  // failure and is not taken for NULL.
  template <class Id> std::optional<Id> optional_id(std::string_view column) {
    auto t = text(column, true);
    if (!t)
      return std::nullopt;
    auto parsed = Id::parse(*t);
    if (!parsed) {
      fail(text_decode_error(column, Id::type_name, parsed.error().message()));
      return std::nullopt;
    }
    return *parsed;
  }

  // An empty string may be a real empty value or a failed read, and again error() tells which.
  std::string string(std::string_view column) {
    auto t = text(column);
    return t ? std::string(*t) : std::string();
  }
  // The same into `out`, whose room is reused.
  void string_into(std::string_view column, std::string& out) {
    // Assigning also on failure clears what the previous row left in the string, so an old value
    // cannot pass for this row's.
    auto t = text(column);
    out.assign(t ? *t : std::string_view());
  }

  std::int64_t integer(std::string_view column) {
    auto t = text(column);
    if (!t)
      return 0;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    if (ec != std::errc{} || p != t->data() + t->size())
      fail(text_decode_error(column, "bigint", *t));
    return v;
  }

  // Keeps the first error, since later ones in the same row are often mere consequences of it.
  // There is no way to clear it: a reader that has failed stays failed.
  void fail(database::PgError e) {
    if (!error_)
      error_ = std::move(e);
  }
  const std::optional<database::PgError>& error() const { return error_; }

private:
  // Searches the remembered names before asking the result. The search is linear, which is cheap
  // for the handful of columns a statement here reads. A column that is not there is remembered
  // too, with its negative position.
  int position(std::string_view column) {
    for (std::size_t i = 0; i < known_; ++i)
      if (positions_[i].first == column)
        return positions_[i].second;
    const int c = rows_.column(column);
    // Once the array is full, further columns still work but are looked up in the result on each
    // read.
    if (known_ < positions_.size())
      positions_[known_++] = {std::string(column), c};
    return c;
  }

  const database::PgRows& rows_;
  int row_;
  std::optional<database::PgError> error_;
  // Room for twelve names; the widest reader below, for sessions, uses eight.
  std::array<std::pair<std::string, int>, 12> positions_;
  std::size_t known_ = 0;
};

// The rows of the statement, or its failure naming the entity.
asio::awaitable<Result<database::PgRows>> text_rows(GrantConnection& conn, std::string_view entity,
                                                    const TextStatement& statement) {
  // The statement is taken by reference across this wait. The callers below await within the
  // expression that builds the statement, which keeps the temporary alive until the rows are
  // there.
  auto rows = co_await run_text(conn, statement);
  if (!rows)
    co_return std::unexpected(text_read_failure(entity, std::move(rows).error()));
  co_return std::move(*rows);
}

// The columns of a permission row that make its grant, and its id when the statement reads it, into
// `row`, whose strings keep their room from row to row.
void read_grant_columns(TextRowReader& r, PermissionRow& row, bool with_id) {
  // Asking for an id the statement does not select would fail the row with a missing column, so
  // the flag has to agree with the statement.
  if (with_id)
    row.id = r.id<objects::PermissionId>("id");
  row.role_id = r.id<objects::RoleId>("role_id");
  r.string_into("permission_type", row.permission_type);
  r.string_into("entity_type", row.entity_type);
  // A NULL entity id is a legal value here and reaches the visitor as an empty optional.
  row.entity_id = r.optional_id<objects::EntityId>("entity_id");
}

// Calls the visitor once per decoded row, in the order of the result. Rows before a bad one have
// already been visited when the error comes back, so a visitor that fills a structure must be
// ready to throw it away.
asio::awaitable<Result<void>> visit_permissions(GrantConnection& conn, const TextStatement& statement,
                                                const PermissionRowVisit& each, bool with_id = false) {
  QX_CO_TRY(auto rows, co_await text_rows(conn, "Permission", statement));
  TextRowReader r(rows, 0);
  // One row object serves the whole loop and is overwritten each time; a visitor that wants to
  // keep something has to copy it. Without with_id its id stays at the default.
  PermissionRow row;
  for (int i = 0; i < rows.rows(); ++i) {
    r.at(i);
    read_grant_columns(r, row, with_id);
    if (r.error())
      co_return std::unexpected(text_read_failure("Permission", *r.error()));
    each(row);
  }
  co_return Result<void>{};
}

// Collects user and role pairs, all or nothing: one undecodable row discards the rows read before
// it.
asio::awaitable<Result<std::vector<UserRoleRow>>> user_roles(GrantConnection& conn, const TextStatement& statement) {
  QX_CO_TRY(auto rows, co_await text_rows(conn, "User Role", statement));
  std::vector<UserRoleRow> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  TextRowReader r(rows, 0);
  for (int i = 0; i < rows.rows(); ++i) {
    r.at(i);
    UserRoleRow row;
    row.user_id = r.id<objects::UserId>("user_id");
    row.role_id = r.id<objects::RoleId>("role_id");
    if (r.error())
      co_return std::unexpected(text_read_failure("User Role", *r.error()));
    out.push_back(std::move(row));
  }
  co_return out;
}

// Only the number of rows counts, so the columns the statement selects do not matter.
asio::awaitable<Result<bool>> has_row(GrantConnection& conn, std::string_view entity, const TextStatement& statement) {
  QX_CO_TRY(auto rows, co_await text_rows(conn, entity, statement));
  co_return rows.rows() > 0;
}

// Drops the rows and does not look at how many were written. Success means the statement ran, not
// that it changed something.
asio::awaitable<Result<void>> write(GrantConnection& conn, std::string_view entity, const TextStatement& statement) {
  QX_CO_CHECK(co_await text_rows(conn, entity, statement));
  co_return Result<void>{};
}

} // namespace

// Makes a second serving pool for loading grants, so that a long load holds a connection of its
// own instead of one the requests share. Only the read side is new; the write side is the one of
// the given pool.
asio::awaitable<database::PgResultOf<std::shared_ptr<database::ServingPool>>>
open_grant_loads(database::ServingPoolSettings settings, const database::ServingPool& serving) {
  // The settings came by value, so narrowing them to a single connection leaves the caller's
  // untouched.
  settings.pool.max_connections = 1;
  // The minimum must not exceed the maximum of one just set: 5 becomes 1, while 0 stays 0.
  settings.pool.min_connections = std::min(settings.pool.min_connections, 1u);
  QX_CO_TRY(auto ro, co_await database::open_pool(settings, settings.schema, true, true));
  co_return std::make_shared<database::ServingPool>(database::ServingPool{std::move(ro), serving.rw, serving.writes});
}

// Reports a failure as a missing domain connection with the driver's error inside, whereas
// begin_grant_write passes the driver's error on as it is.
asio::awaitable<Result<GrantTransaction>> begin_grant_read(const database::ServingPool& pool) {
  auto tx = co_await database::begin_read(pool);
  if (!tx)
    co_return fail(
        database::DbError::with_driver(database::DbError::Variant::CannotGetDomainConnection, std::move(tx).error()));
  co_return std::move(*tx);
}

asio::awaitable<database::PgResultOf<GrantTransaction>> begin_grant_write(const database::ServingPool& pool) {
  co_return co_await database::begin_write(pool);
}

// ---- the permission cache ------------------------------------------------------------------------

asio::awaitable<Result<void>> visit_permission_rows(GrantConnection& conn, const PermissionRowVisit& each) {
  co_return co_await visit_permissions(conn, every_permission_row(), each);
}

// The statements by project, by role and by list of roles also read the permission's id, which is
// why they pass true; in the others the visited row's id is not set and must not be used.
asio::awaitable<Result<void>> visit_project_permission_rows(GrantConnection& conn, const objects::ProjectId& project,
                                                            const PermissionRowVisit& each) {
  co_return co_await visit_permissions(conn, permission_rows_of_project(project.to_text()), each, true);
}

asio::awaitable<Result<void>> visit_user_permission_rows(GrantConnection& conn, const objects::UserId& user,
                                                         const PermissionRowVisit& each) {
  co_return co_await visit_permissions(conn, permission_rows_of_user(user.to_text()), each);
}

asio::awaitable<Result<void>> visit_role_permission_rows(GrantConnection& conn, const objects::RoleId& role,
                                                         const PermissionRowVisit& each) {
  co_return co_await visit_permissions(conn, permission_rows_of_role(role.to_text()), each, true);
}

// The roles travel as one array literal, so the statement has one parameter however many roles
// there are.
asio::awaitable<Result<void>> visit_roles_permission_rows(GrantConnection& conn,
                                                          const std::vector<objects::RoleId>& roles,
                                                          const PermissionRowVisit& each) {
  co_return co_await visit_permissions(conn, permission_rows_of_roles(id_array_literal(roles)), each, true);
}

// Both the user and the list of entities narrow the rows; the entities go as one text array.
asio::awaitable<Result<void>> visit_user_permission_rows_on(GrantConnection& conn, const objects::UserId& user,
                                                            const std::vector<std::string>& entities,
                                                            const PermissionRowVisit& each) {
  co_return co_await visit_permissions(conn, permission_rows_of_user_on(user.to_text(), text_array_literal(entities)),
                                       each);
}

asio::awaitable<Result<bool>> user_holds_permission_rows(GrantConnection& conn, const objects::UserId& user) {
  QX_CO_TRY(auto rows, co_await text_rows(conn, "Permission", permission_rows_held_by(user.to_text())));
  // The statement answers with a boolean, and PostgreSQL writes true as the text t. No row at all
  // counts as false.
  co_return rows.rows() > 0 && rows.value(0, 0) == std::string_view("t");
}

asio::awaitable<Result<std::vector<UserRoleRow>>> read_user_roles(GrantConnection& conn) {
  co_return co_await user_roles(conn, every_user_role_row());
}

asio::awaitable<Result<std::vector<UserRoleRow>>>
read_project_user_roles(GrantConnection& conn, const objects::ProjectId& project, const objects::UserId& user) {
  co_return co_await user_roles(conn, user_roles_of_project(project.to_text(), user.to_text()));
}

asio::awaitable<Result<std::vector<UserRoleRow>>> read_user_roles_of(GrantConnection& conn,
                                                                     const objects::UserId& user) {
  co_return co_await user_roles(conn, user_roles_of_user(user.to_text()));
}

asio::awaitable<Result<std::vector<UserRoleRow>>> read_role_members(GrantConnection& conn,
                                                                    const objects::RoleId& role) {
  co_return co_await user_roles(conn, user_roles_of_role(role.to_text()));
}

// Returns those of the given roles that exist. The result may be shorter than the input, and its
// order is the statement's, so match by id and not by position.
asio::awaitable<Result<std::vector<objects::RoleId>>> read_existing_roles(GrantConnection& conn,
                                                                          const std::vector<objects::RoleId>& roles) {
  QX_CO_TRY(auto rows, co_await text_rows(conn, "Role", roles_among(id_array_literal(roles))));
  std::vector<objects::RoleId> out;
  TextRowReader r(rows, 0);
  for (int i = 0; i < rows.rows(); ++i) {
    r.at(i);
    out.push_back(r.id<objects::RoleId>("id"));
    if (r.error())
      co_return std::unexpected(text_read_failure("Role", *r.error()));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<RoleSummary>>> read_role_summaries(GrantConnection& conn) {
  QX_CO_TRY(auto rows, co_await text_rows(conn, "Role", every_role_summary()));
  std::vector<RoleSummary> out;
  TextRowReader r(rows, 0);
  for (int i = 0; i < rows.rows(); ++i) {
    r.at(i);
    RoleSummary role;
    role.id = r.id<objects::RoleId>("id");
    role.name = r.string("name");
    auto kind = r.string("kind");
    // An unknown code fails the whole read instead of leaving the role with a default kind. When
    // the text itself could not be read, the error is already noted and no second one is built.
    if (auto parsed = objects::from_code<objects::RoleKind>(kind))
      role.kind = *parsed;
    else if (!r.error())
      r.fail(text_decode_error("kind", "RoleKind", kind));
    if (r.error())
      co_return std::unexpected(text_read_failure("Role", *r.error()));
    out.push_back(std::move(role));
  }
  co_return out;
}

// ---- sessions ------------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<SessionRow>>> read_sessions_of_enabled_users(GrantConnection& conn,
                                                                                objects::SessionStatus status) {
  QX_CO_TRY(auto rows,
            co_await text_rows(conn, "Session", sessions_of_enabled_users(std::string(objects::code(status)))));
  std::vector<SessionRow> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  TextRowReader r(rows, 0);
  for (int i = 0; i < rows.rows(); ++i) {
    r.at(i);
    SessionRow s;
    s.access_token_id = r.id<objects::AccessTokenId>("access_token_id");
    s.refresh_token_id = r.id<objects::RefreshTokenId>("refresh_token_id");
    s.user_id = r.id<objects::UserId>("user_id");
    s.created_on = r.string("created_on");
    s.expires_on = r.string("expires_on");
    s.status_change_on = r.string("status_change_on");
    auto read_status = r.string("status");
    // As with a role's kind, a status code that does not parse fails the read, so no session is
    // returned with a status it does not have.
    if (auto parsed = objects::from_code<objects::SessionStatus>(read_status))
      s.status = *parsed;
    else if (!r.error())
      r.fail(text_decode_error("status", "SessionStatus", read_status));
    s.user_name = r.string("user_name");
    if (r.error())
      co_return std::unexpected(text_read_failure("Session", *r.error()));
    out.push_back(std::move(s));
  }
  co_return out;
}

// ---- start-up ------------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>>
read_role_grant_pairs(GrantConnection& conn, const objects::RoleId& role) {
  QX_CO_TRY(auto rows, co_await text_rows(conn, "Permission", grant_pairs_of_role(role.to_text())));
  std::vector<std::pair<std::string, std::string>> out;
  // These columns are read by position, so the order in the statement's select list decides what
  // is first and second in a pair. Swapping them there would swap the pairs without an error.
  for (int i = 0; i < rows.rows(); ++i)
    out.emplace_back(std::string(rows.value(i, 0)), std::string(rows.value(i, 1)));
  co_return out;
}

// The id comes from the caller and the time is in milliseconds, sent as decimal text because all
// parameters of these statements are text. A caller that must know whether the grant was there
// before has to look first.
asio::awaitable<Result<void>> write_fixed_grant(GrantConnection& conn, const objects::PermissionId& id,
                                                const objects::RoleId& role, std::string permission_type,
                                                std::string entity_type, std::string any_entity_id,
                                                const objects::UserId& granted_by, std::int64_t at_ms) {
  co_return co_await write(conn, "Permission",
                           insert_fixed_grant(id.to_text(), role.to_text(), std::move(permission_type),
                                              std::move(entity_type), std::move(any_entity_id), granted_by.to_text(),
                                              std::to_string(at_ms)));
}

// This and the three checks after it answer at the moment of their statement. They hold on to
// nothing, so a later write relies on the transaction both run in.
asio::awaitable<Result<bool>> has_role(GrantConnection& conn, const objects::RoleId& role) {
  co_return co_await has_row(conn, "Role", role_of_id(role.to_text()));
}

asio::awaitable<Result<bool>> has_user(GrantConnection& conn, const objects::UserId& user) {
  co_return co_await has_row(conn, "User", user_of_id(user.to_text()));
}

asio::awaitable<Result<bool>> has_user_role(GrantConnection& conn, const objects::UserId& user,
                                            const objects::RoleId& role) {
  co_return co_await has_row(conn, "User Role", user_role_of(user.to_text(), role.to_text()));
}

asio::awaitable<Result<bool>> has_session(GrantConnection& conn, const objects::AccessTokenId& access_token) {
  co_return co_await has_row(conn, "Session", session_of_access_token(access_token.to_text()));
}

asio::awaitable<Result<void>> write_fixed_system_role(GrantConnection& conn, const objects::RoleId& id,
                                                      std::string name, std::string description, std::int64_t at_ms,
                                                      const objects::UserId& by) {
  co_return co_await write(conn, "Role",
                           insert_fixed_system_role(id.to_text(), std::move(name), std::move(description),
                                                    std::to_string(at_ms), by.to_text()));
}

// The hash is passed through as given: nothing here computes it, so a plain password must never be
// put in its place. The time of the password is separate from the time of the row.
asio::awaitable<Result<void>> write_system_user(GrantConnection& conn, const objects::UserId& id, std::string name,
                                                std::string full_name, std::int64_t at_ms, const objects::UserId& by,
                                                std::string password_hash, std::int64_t password_at_ms) {
  co_return co_await write(conn, "User",
                           insert_system_user(id.to_text(), std::move(name), std::move(full_name),
                                              std::to_string(at_ms), by.to_text(), std::move(password_hash),
                                              std::to_string(password_at_ms)));
}

asio::awaitable<Result<void>> write_fixed_user_role(GrantConnection& conn, const objects::UserRoleId& id,
                                                    const objects::UserId& user, const objects::RoleId& role,
                                                    std::int64_t at_ms, const objects::UserId& by) {
  co_return co_await write(
      conn, "User Role",
      insert_fixed_user_role(id.to_text(), user.to_text(), role.to_text(), std::to_string(at_ms), by.to_text()));
}

// The three times are milliseconds of the same type standing side by side, so the compiler will
// not notice an exchange: creation, expiry, then change of status.
asio::awaitable<Result<void>> write_active_session(GrantConnection& conn, const objects::AccessTokenId& access_token,
                                                   const objects::RefreshTokenId& refresh_token,
                                                   const objects::UserId& user, std::int64_t created_ms,
                                                   std::int64_t expires_ms, std::int64_t status_change_ms) {
  co_return co_await write(conn, "Session",
                           insert_active_session(access_token.to_text(), refresh_token.to_text(), user.to_text(),
                                                 std::to_string(created_ms), std::to_string(expires_ms),
                                                 std::to_string(status_change_ms)));
}

} // namespace qx::queries
