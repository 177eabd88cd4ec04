#include "qx/records/envelope.hpp"

namespace qx::objects::dxo {

RequestContext RequestContext::for_session(AccessTokenId access_token_id, UserId user_id) {
  return {unique_utc_now(), access_token_id, user_id, false};
}

RequestContext RequestContext::for_internal() { return {unique_utc_now(), AccessTokenId::new_id(), UserId(), true}; }

std::string InternalTokenError::message() const {
  switch (kind) {
  case Kind::Missing: return "Missing internal token";
  case Kind::Invalid: return "Invalid internal token: " + decoder_error;
  case Kind::Mismatch: return "Internal token does not authorize this request";
  }
  return {};
}

} // namespace qx::objects::dxo
