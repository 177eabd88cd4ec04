#pragma once
// The per-request context of a service: everything its steps may use, as plain members. Which
// members exist follows from the service's envelope, so a step that asks for something its envelope
// does not give (the post-commit list of a reading service, the project of a system service, a value
// no layer provides) does not compile.
//
// It is a record, not a map by type: storing a value is assigning its member and taking it is moving
// it out (handler_ctx_insert, handler_ctx_remove), and a step reads its inputs as members or as the
// arguments the service's coroutine hands it (ctx_extract_ with the value's type: ctx_extract_user_id,
// ctx_extract_role_id, ctx_extract_access_token_id, ctx_extract_collection_id,
// ctx_extract_collection_id_name, ctx_extract_function_id_name, ctx_extract_function_version_id,
// ctx_extract_trigger_type), so no look-up can miss at run time.

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qx/database/serving.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/tower/ctx_service.hpp"
#include "qx/tower/post_commit.hpp"

namespace qx::tower {

using ApiConnection = database::DomainConnection<database::Apiserver>;

// The envelope layers a service is composed of, named as the layers they stand for.
template <class... T> struct ProvideService {};
struct NoDatabase {};         // only provided values: the steps reach no database
struct ConnectionService {};  // a read-only transaction that is never committed
struct TransactionService {}; // a transaction committed when every step succeeded
struct NoScope {};            // with NoDatabase only
struct ProjectScopeService {};
struct SystemScopeService {};

// The request connection: holds the request's transaction for its steps. A step that takes it out
// and does not put it back leaves it empty, which a writing service reports as a lost connection.
class ConnectionHolder {
public:
  // Empty until the envelope puts the request's connection in.
  ConnectionHolder() = default;
  explicit ConnectionHolder(ApiConnection connection) : held_(std::move(connection)) {}
  ConnectionHolder(ConnectionHolder&& other) noexcept : held_(std::exchange(other.held_, std::nullopt)) {}
  ConnectionHolder& operator=(ConnectionHolder&& other) noexcept {
    held_ = std::exchange(other.held_, std::nullopt);
    return *this;
  }

  // The connection, used in place by one step after the other, so there is nothing to open before a
  // step or to give back after it (ctx_open_domain_connection, ctx_release_domain_connection). Using
  // it after it was taken out is a programming error that ends the process.
  ApiConnection& operator*();
  ApiConnection* operator->() { return &**this; }

  bool has_value() const { return held_.has_value(); }
  std::optional<ApiConnection> take() { return std::exchange(held_, std::nullopt); }

  // The open transaction still held, or null when it was taken out, ended, or never was one.
  database::PgTransaction* open_transaction();

private:
  std::optional<ApiConnection> held_;
};

namespace detail {
template <class Database> struct DatabasePart {};
// The request connection, put in by the envelope once its connection or transaction is there
// (ctx_insert_connection) and taken back to be committed (ctx_take_transaction).
template <> struct DatabasePart<ConnectionService> { ConnectionHolder connection; };
template <> struct DatabasePart<TransactionService> {
  ConnectionHolder connection;
  // Empty from the start (ctx_insert_tx_value); the envelope runs it after the commit
  // (ctx_take_tx_value).
  PostCommitActions post_commit{};
};

template <class Scope> struct ScopePart {};
// The project the request addresses (ctx_insert_scope_project_id, ctx_extract_project_id).
template <> struct ScopePart<ProjectScopeService> { objects::ProjectId project_id; };

template <class... P> constexpr bool distinct_types() {
  if constexpr (sizeof...(P) < 2)
    return true;
  else
    return []<class First, class... Rest>(std::type_identity<First>, std::type_identity<Rest>...) {
      return !(std::is_same_v<First, Rest> || ...) && distinct_types<Rest...>();
    }(std::type_identity<P>{}...);
}
} // namespace detail

template <class R, class Provide, class Database, class Scope> struct HandlerCtx;

template <class R, class... P, class Database, class Scope>
struct HandlerCtx<R, ProvideService<P...>, Database, Scope> : detail::DatabasePart<Database>, detail::ScopePart<Scope> {
  static_assert(detail::distinct_types<P...>(), "a service provides at most one value of each type");

  // The request form; its RequestContext is read and replaced as `request.context`
  // (ctx_extract_request_context, ctx_insert_request_context).
  R request;
  ReqCtx req_ctx;
  std::tuple<std::shared_ptr<P>...> provided_values;

  // A value given by a providing layer; shared by every request of the service.
  template <class V> V& provided() const { return *provided_handle<V>(); }
  template <class V> const std::shared_ptr<V>& provided_handle() const {
    static_assert((std::is_same_v<V, P> || ...), "the service's envelope provides no value of this type");
    return std::get<std::shared_ptr<V>>(provided_values);
  }
};

} // namespace qx::tower
