#pragma once
// The success envelope of every JSON answer, the list answer inside it, the caller's context and
// the five request forms that services take.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/lists/request.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// The API version every envelope carries.
inline constexpr std::string_view api_version = "1";

// One entry of a context list.
struct Message {
  std::string code;
  std::string group;
  std::string message;
  std::optional<std::string> template_;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> link;

  friend bool operator==(const Message&, const Message&) = default;
};
QX_RECORD(Message, (code, group, message, template_, args, link))

// The request's context lists; a request starts with three empty ones.
struct ReqCtx {
  std::vector<Message> errors;
  std::vector<Message> warnings;
  std::vector<Message> notifications;

  friend bool operator==(const ReqCtx&, const ReqCtx&) = default;
};
QX_RECORD(ReqCtx, (errors, warnings, notifications))

// The success envelope. Data of std::monostate is written as null (services that return nothing).
template <class T> struct CtxResponse {
  std::string version;
  ReqCtx context;
  T data;

  BOOST_DESCRIBE_CLASS(CtxResponse, (), (version, context, data), (), ())
};

template <class T> CtxResponse<T> ctx_response(T data, ReqCtx context = {}) {
  return CtxResponse<T>{std::string(api_version), std::move(context), std::move(data)};
}

// The list parameters and the list answer are the list module's; their JSON forms are its own.
using objects::ListParams;
using objects::ListResponse;

// The caller of a request, as the token layers admitted it. It is never written to JSON.
struct RequestContext {
  UtcDateTime time;
  AccessTokenId access_token_id;
  UserId user_id;
  // Internal-API requests: authorization steps pass without consulting grants.
  bool internal = false;

  // A bearer-token request of the session's access token and user, timed by the record clock.
  static RequestContext for_session(AccessTokenId access_token_id, UserId user_id);
  // An internal-API request: a fresh time-ordered id in the token's place and the nil user.
  static RequestContext for_internal();

  friend bool operator==(const RequestContext&, const RequestContext&) = default;
};

// The request forms. "Nothing" in a place is std::monostate.
template <class Params = std::monostate, class Body = std::monostate> struct CreateRequest {
  RequestContext context;
  Params params;
  Body body;
};

template <class Params = std::monostate> struct ReadRequest {
  RequestContext context;
  Params params;
};

template <class Params = std::monostate, class Body = std::monostate> struct UpdateRequest {
  RequestContext context;
  Params params;
  Body body;
};

template <class Params = std::monostate> struct DeleteRequest {
  RequestContext context;
  Params params;
};

template <class Params = std::monostate> struct ListRequest {
  RequestContext context;
  Params params;
  ListParams list_params;
};

// The failure of the internal token check; the codes are of the not-authorized kind.
struct InternalTokenError {
  static constexpr std::string_view type_name = "InternalTokenError";

  enum class Kind : std::uint16_t { Missing = 4010, Invalid = 4011, Mismatch = 4012 };

  Kind kind;
  std::string decoder_error; // Invalid: the decoder's text

  static InternalTokenError missing() { return {Kind::Missing, {}}; }
  static InternalTokenError invalid(std::string decoder_error) { return {Kind::Invalid, std::move(decoder_error)}; }
  static InternalTokenError mismatch() { return {Kind::Mismatch, {}}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
};

} // namespace qx::records

namespace qx::objects {
inline void json_write(boost::json::value& out, const ListParams& params) { out = to_json(params); }
// Written straight into the text: the list's parameters, its length, its items, then where the pages
// before and after it start.
template <class T> void json_write(dxo::JsonText& out, const ListResponse<T>& list) {
  out.put('{');
  out.plain_key("list_params");
  dxo::write(out, list.list_params);
  out.put(',');
  out.plain_key("len");
  out.integer(static_cast<std::uint64_t>(list.data.size()));
  out.put(',');
  out.plain_key("data");
  dxo::write(out, list.data);
  out.put(',');
  out.plain_key("previous");
  dxo::write(out, list.previous);
  out.put(',');
  out.plain_key("previous_pagination_id");
  dxo::write(out, list.previous_pagination_id);
  out.put(',');
  out.plain_key("next");
  dxo::write(out, list.next);
  out.put(',');
  out.plain_key("next_pagination_id");
  dxo::write(out, list.next_pagination_id);
  out.put('}');
}
} // namespace qx::objects
