#pragma once
// The writes of the access tables: a whole user, role, session or user role inserted as one row of
// every column in table order, the changed fields of a role updated, and the targets of deletes.
// Every value is bound: identifiers, names and hashes as text, enumerations as their code, absent
// values as NULL, times as UTC timestamps, flags as booleans.

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/statement.hpp"

namespace qx::queries {

namespace detail {
template <class T> struct IsTimestamp : std::false_type {};
template <class Tag> struct IsTimestamp<objects::TypedTimestamp<Tag>> : std::true_type {};

template <class T> constexpr objects::SqlKind sql_kind_of() {
  if constexpr (IsTimestamp<T>::value)
    return objects::SqlKind::DateTime;
  else if constexpr (requires { T::sql_kind; })
    return T::sql_kind;
  else
    return objects::SqlKind::Text;
}
} // namespace detail

// A field's value as a statement binds it.
template <class T> objects::SqlValue field_sql_value(const T& value) {
  if constexpr (detail::IsTimestamp<T>::value)
    return objects::SqlValue(objects::SqlDateTime(value.value()));
  else
    return key_sql_value(value);
}
template <class T> objects::SqlValue field_sql_value(const std::optional<T>& value) {
  return value ? field_sql_value(*value) : objects::SqlValue(objects::SqlNull{detail::sql_kind_of<T>()});
}

// Every field of a record, in declaration order (the table's column order).
template <class R> ValueRow record_values(const R& record) {
  ValueRow row;
  row.reserve(boost::mp11::mp_size<detail::described<R>>::value);
  boost::mp11::mp_for_each<detail::described<R>>(
      [&](auto member) { row.push_back(field_sql_value(record.*member.pointer)); });
  return row;
}

// INSERT INTO the relation (every column) VALUES (each record's fields), a row per record in order.
template <class R>
Result<SqlStatement> insert_records(const Relation<R>& relation, std::type_identity_t<std::span<const R>> records) {
  Insert insert(relation.name);
  insert.columns(relation.columns);
  for (const R& record : records)
    insert.values(record_values(record));
  return insert.statement();
}

// INSERT INTO the relation (every column) VALUES (the record's fields).
template <class R> Result<SqlStatement> insert_record(const Relation<R>& relation, const R& record) {
  return insert_records(relation, {&record, 1});
}

// Runs an insert into the relation; a failure is the relation's statement failure (a taken key is
// the entity's uniqueness error).
template <class R, class Domain>
boost::asio::awaitable<Result<void>> run_insert(database::DomainConnection<Domain>& db, const Relation<R>& relation,
                                                Result<SqlStatement> statement) {
  if (!statement)
    co_return std::unexpected(std::move(statement).error());
  QX_CO_CHECK(co_await database::execute_of(db, relation.entity, *statement));
  co_return Result<void>{};
}

// Inserts the record as one row of the relation.
template <class R, class Domain>
boost::asio::awaitable<Result<void>> insert_one(database::DomainConnection<Domain>& db, const Relation<R>& relation,
                                                const R& record) {
  co_return co_await run_insert(db, relation, insert_record(relation, record));
}

// Inserts the records as rows of the relation, as many statements as the parameter limit asks; no
// record runs no statement.
template <class R, class Domain>
boost::asio::awaitable<Result<void>> insert_chunked(database::DomainConnection<Domain>& db, const Relation<R>& relation,
                                                    std::type_identity_t<std::span<const R>> records) {
  if (records.empty())
    co_return Result<void>{};
  std::vector<ValueRow> values;
  values.reserve(records.size());
  for (const R& record : records)
    values.push_back(record_values(record));
  QX_CO_CHECK(
      co_await chunked_insert(db, relation.entity, relation.name, relation.columns, std::span<const ValueRow>(values)));
  co_return Result<void>{};
}

// The whole rows of the access tables (defined out of line: the record's values are rendered once),
// as statements and run.
Result<SqlStatement> insert_user(const records::UserDB& user);
Result<SqlStatement> insert_role(const records::RoleDB& role);
Result<SqlStatement> insert_session(const records::SessionDB& session);
Result<SqlStatement> insert_user_role(const records::UserRoleDB& user_role);
// The session's row, inserted only while the row of its user still holds what a login checked
// outside the write: the same id, name and password hash, enabled, no password change due. No row
// inserted: the user changed meanwhile.
Result<SqlStatement> insert_session_of_unchanged_user(const records::SessionDB& session, const records::UserDB& user);

template <class Domain>
boost::asio::awaitable<Result<void>> insert_user(database::DomainConnection<Domain>& db, const records::UserDB& user) {
  co_return co_await run_insert(db, relations::users, insert_user(user));
}
template <class Domain>
boost::asio::awaitable<Result<void>> insert_role(database::DomainConnection<Domain>& db, const records::RoleDB& role) {
  co_return co_await run_insert(db, relations::roles, insert_role(role));
}
template <class Domain>
boost::asio::awaitable<Result<void>> insert_session(database::DomainConnection<Domain>& db,
                                                    const records::SessionDB& session) {
  co_return co_await run_insert(db, relations::sessions, insert_session(session));
}
template <class Domain>
boost::asio::awaitable<Result<void>> insert_user_role(database::DomainConnection<Domain>& db,
                                                      const records::UserRoleDB& user_role) {
  co_return co_await run_insert(db, relations::users_roles, insert_user_role(user_role));
}

// The columns of a role that an update may change, in this order.
enum class RoleUpdateColumn : std::uint8_t { Name, Description, ModifiedOn, ModifiedById };

struct RoleChange {
  RoleUpdateColumn column;
  objects::SqlValue value;
};

// UPDATE "roles" SET the changes, in their order; the caller adds the condition that picks the role.
Update role_update(std::span<const RoleChange> changes);

// The targets of deletes; the caller adds the condition.
inline Delete delete_permissions() { return Delete(relations::permissions.name); }
inline Delete delete_users_roles() { return Delete(relations::users_roles.name); }
inline Delete delete_roles() { return Delete(relations::roles.name); }

} // namespace qx::queries
