#pragma once
// The public and internal API servers as the server runner runs them.

#include <memory>
#include <string_view>

#include "qx/common/server_runner.hpp"
#include "qx/http/server.hpp"

namespace qx::http {

// A shutdown wait on a copy of the runner's receiver for each waiting task.
ShutdownWait shutdown_wait(common::ShutdownReceiver receiver);

// Serves the public router until shutdown.
class ApiServer final : public common::Server {
public:
  explicit ApiServer(HttpServer server) : server_(std::move(server)) {}
  std::string_view type_name() const override { return "qx_apiserver::apiserver::ApiServer"; }
  boost::asio::awaitable<common::ServerOutcome> run(common::ShutdownReceiver shutdown) override;
  const HttpServer& http() const { return server_; }

private:
  HttpServer server_;
};

// Serves the internal router (plain HTTP) until shutdown.
class InternalServer final : public common::Server {
public:
  explicit InternalServer(HttpServer server) : server_(std::move(server)) {}
  std::string_view type_name() const override { return "qx_apiserver::apiserver::internal::InternalServer"; }
  boost::asio::awaitable<common::ServerOutcome> run(common::ShutdownReceiver shutdown) override;
  const HttpServer& http() const { return server_; }

private:
  HttpServer server_;
};

} // namespace qx::http
