// The authentication area: sessions (login, refresh, logout), password change, the server's
// certificate and the caller's own user.
#include "handlers/handler_support.hpp"
#include "qx/services/auth/auth_services.hpp"
#include "qx/services/system/user_info_service.hpp"

namespace qx::apiserver {

struct AuthServices {
  services::LoginService login;
  services::RefreshService refresh;
  services::LogoutService logout;
  services::UserInfoService user_info;
  services::PasswordChangeService password_change;
  services::CertDownloadService cert_download;
};

std::shared_ptr<const AuthServices> auth_services(const ApiServerResources& r) {
  const services::AuthResources auth{r.db, r.jwt, r.sessions, r.password, r.hashing, r.certificate};
  return std::make_shared<const AuthServices>(
      AuthServices{services::login_service(auth), services::refresh_service(auth), services::logout_service(auth),
                   services::user_info_service(r.db), services::password_change_service(auth),
                   services::cert_download_service(auth)});
}

namespace handlers {
namespace {

// Token answers are the bare token object, without the envelope.
template <class Service>
asio::awaitable<Response> token_answer(const Service& service, typename Service::Request request) {
  auto outcome = co_await service.call(std::move(request));
  if (!outcome)
    co_return error_response(std::move(outcome).error());
  co_return json_success(Responder::Raw, objects::dxo::to_json_text(outcome->data));
}

asio::awaitable<Response> login(AreaHandle<AuthServices> area, Request request) {
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::Login>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  co_return co_await token_answer(area->login, std::move(*body));
}

// The refresh form: its content type first, then the whole body, then its fields.
asio::awaitable<std::expected<dxo::RefreshRequestX, Response>> refresh_form(const Request& request) {
  auto content_type = request.headers.get("content-type");
  if (!content_type || !dxo::is_form_content_type(*content_type))
    co_return std::unexpected(rejection(
        415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`", "InvalidFormContentType"));
  auto body = co_await request.body.read_all(json_body_limit);
  if (!body && body.error().too_long)
    co_return std::unexpected(
        rejection(413, "Failed to buffer the request body: length limit exceeded", "BytesRejection"));
  if (!body)
    co_return std::unexpected(
        rejection(400, "Failed to buffer the request body: " + body.error().message, "BytesRejection"));
  auto form = dxo::read_form_body<dxo::RefreshRequestX>(*content_type, *body);
  if (!form)
    co_return std::unexpected(
        rejection(422, "Failed to deserialize form body: " + form.error().message(), "FailedToDeserializeForm"));
  co_return std::move(*form);
}

asio::awaitable<Response> refresh(AreaHandle<AuthServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto form = co_await refresh_form(request);
  if (!form)
    co_return std::move(form).error();
  dxo::UpdateRequest<std::monostate, objects::RefreshToken> update{*context, {}, std::move(form->refresh_token)};
  co_return co_await token_answer(area->refresh, std::move(update));
}

asio::awaitable<Response> logout(AreaHandle<AuthServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  // Requests are named before the co_await: this compiler mishandles temporaries inside one.
  dxo::UpdateRequest<> update{*context, {}, {}};
  auto served = co_await area->logout.call(std::move(update));
  co_return service_answer(std::move(served), Responder::Update);
}

asio::awaitable<Response> password_change(AreaHandle<AuthServices> area, Request request) {
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::PasswordChange>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  auto served = co_await area->password_change.call(std::move(*body));
  co_return service_answer(std::move(served), Responder::Update);
}

asio::awaitable<Response> cert_download(AreaHandle<AuthServices> area) {
  auto outcome = co_await area->cert_download.call(std::monostate{});
  if (!outcome)
    co_return error_response(std::move(outcome).error());
  Response answer{.status = 200, .headers = {}, .body = std::move(outcome->data.bytes)};
  answer.headers.set("content-type", "application/x-pem-file");
  answer.headers.set("content-disposition", "attachment; filename=\"quorilex.pem\"");
  co_return answer;
}

} // namespace

// POST /auth/login
Handler login_3(AreaHandle<AuthServices> area) {
  return [area = std::move(area)](Request request) { return login(area, std::move(request)); };
}

// POST /auth/refresh
Handler refresh_1(AreaHandle<AuthServices> area) {
  return [area = std::move(area)](Request request) { return refresh(area, std::move(request)); };
}

// POST /auth/logout
Handler logout_0(AreaHandle<AuthServices> area) {
  return [area = std::move(area)](Request request) { return logout(area, std::move(request)); };
}

// GET /auth/info
Handler user_info_2(AreaHandle<AuthServices> area) {
  return [area = std::move(area)](Request request) { return context_read(area, area->user_info, std::move(request)); };
}

// POST /auth/password_change
Handler password_change_4(AreaHandle<AuthServices> area) {
  return [area = std::move(area)](Request request) { return password_change(area, std::move(request)); };
}

// GET /ssl-cert
Handler cert_download_5(AreaHandle<AuthServices> area) {
  return [area = std::move(area)](Request) { return cert_download(area); };
}

} // namespace handlers

void auth_routes(RouteGroups& routes, std::shared_ptr<const AuthServices> area) {
  // Only login, password change and the certificate are answered without a bearer token.
  routes.unauthenticated.route(Method::Post, "/auth/login", handlers::login_3(area));
  routes.unauthenticated.route(Method::Post, "/auth/password_change", handlers::password_change_4(area));
  routes.unauthenticated.route(Method::Get, "/ssl-cert", handlers::cert_download_5(area));
  routes.main.route(Method::Post, "/auth/logout", handlers::logout_0(area));
  routes.main.route(Method::Post, "/auth/refresh", handlers::refresh_1(area));
  routes.main.route(Method::Get, "/auth/info", handlers::user_info_2(std::move(area)));
}

} // namespace qx::apiserver
