// The authentication area: sessions (login, refresh, logout), password change, the server's
// certificate and the caller's own user.
#include "handlers/handler_support.hpp"
#include "qx/access/auth_services.hpp"
#include "qx/access/user_info_service.hpp"

namespace qx::apiserver::handlers {

namespace {

// Token answers are the bare token object, without the envelope.
template <class Outcome> Response token_answer(Outcome outcome) {
  if (!outcome)
    return error_response(std::move(outcome).error());
  return json_success(Responder::Raw, objects::dxo::to_json_text(outcome->data));
}

// The answers of the routes that hand out tokens go uncompressed, whatever the request accepts: a
// compressed secret beside text a client chose leaks through the answer's size.
template <class Service, asio::awaitable<Response> (*Answer)(Service, Request&)>
asio::awaitable<Response> uncompressed(Service service, Request& request) {
  Response answer = co_await Answer(std::move(service), request);
  answer.may_compress = false;
  co_return answer;
}

asio::awaitable<Response> login(access::LoginService service, Request& request) {
  auto text = co_await json_body(request);
  QX_CO_TAKE(auto body, json_decode<records::Login>(std::move(text)));
  auto served = co_await service.call(std::move(body));
  co_return token_answer(std::move(served));
}

// The refresh form: its content type first, then the whole body, then its fields.
asio::awaitable<std::expected<records::RefreshRequestX, Response>> refresh_form(const Request& request) {
  auto content_type = request.headers.get("content-type");
  if (!content_type || !objects::dxo::is_form_content_type(*content_type))
    co_return std::unexpected(rejection(
        415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`", "InvalidFormContentType"));
  auto body = co_await body_extract(request, json_body_limit);
  if (!body)
    co_return std::unexpected(std::move(body).error());
  auto form = objects::dxo::read_form_body<records::RefreshRequestX>(*content_type, *body);
  if (!form)
    co_return std::unexpected(
        rejection(422, "Failed to deserialize form body: " + form.error().message(), "FailedToDeserializeForm"));
  co_return std::move(*form);
}

asio::awaitable<Response> refresh(access::RefreshService service, Request& request) {
  QX_CO_TAKE(auto context, request_context_extract(request));
  QX_CO_TAKE(auto form, co_await refresh_form(request));
  records::UpdateRequest<std::monostate, objects::RefreshToken> update{context, {}, std::move(form.refresh_token)};
  auto served = co_await service.call(std::move(update));
  co_return token_answer(std::move(served));
}

asio::awaitable<Response> password_change(access::PasswordChangeService service, Request& request) {
  auto text = co_await json_body(request);
  QX_CO_TAKE(auto body, json_decode<records::PasswordChange>(std::move(text)));
  auto served = co_await service.call(std::move(body));
  co_return service_answer(std::move(served), Responder::Update);
}

// The certificate reads nothing from the request.
asio::awaitable<Response> cert_download(access::CertDownloadService service, Request&) {
  std::monostate nothing;
  QX_CO_TAKE(auto outcome, co_await service.call(nothing));
  Response answer{.status = 200, .headers = {}, .body = std::move(outcome.data.bytes)};
  answer.headers.set("content-type", "application/x-pem-file");
  answer.headers.set("content-disposition", "attachment; filename=\"quorilex.pem\"");
  co_return answer;
}

} // namespace

void auth_routes(RouteTable& routes, const ApiServerResources& r) {
  const access::AuthResources auth{r.db, r.jwt, r.sessions, r.password, r.hashing, r.certificate, r.blocking};
  // Only login, password change and the certificate are answered without a bearer token.
  routes.unauthenticated.post("/auth/login", {"login_3", "Authentication", "User Login"}, access::login_service(auth),
                              uncompressed<access::LoginService, login>, io::json_body<records::Login>,
                              io::bare<records::TokenResponseX>);
  routes.unauthenticated.post("/auth/password_change", {"password_change_4", "Authentication", "Password change"},
                              access::password_change_service(auth),
                              uncompressed<access::PasswordChangeService, password_change>,
                              io::json_body<records::PasswordChange>, io::envelope<Responder::Update>);
  routes.unauthenticated.get("/ssl-cert", {"cert_download_5", "Authentication", "PEM certificate download"},
                             access::cert_download_service(auth), cert_download,
                             io::file("200", {"application/x-pem-file"}));
  routes.main.post("/auth/logout", {"logout_0", "Authentication", "User Logout"}, access::logout_service(auth),
                   update<>);
  routes.main.post("/auth/refresh", {"refresh_1", "Authentication", "Refresh Access Token"},
                   access::refresh_service(auth), uncompressed<access::RefreshService, refresh>,
                   io::form_body<records::RefreshRequestX>, io::bare<records::TokenResponseX>);
  routes.main.get("/auth/info", {"user_info_2", "Authentication", "User Info"}, access::user_info_service(r.db),
                  read<>);
}

} // namespace qx::apiserver::handlers
