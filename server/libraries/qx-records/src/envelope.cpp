#include "qx/records/envelope.hpp"

#include "qx/objects/record_clock.hpp"

namespace qx::records {

// Timed by the wall clock: a request that writes takes a record clock reading once it holds the writer
// (the transaction service), so requests that write nothing never move the clock.
RequestContext RequestContext::for_session(AccessTokenId access_token_id, UserId user_id) {
  return {utc_now(), access_token_id, user_id, false};
}

RequestContext RequestContext::for_internal() { return {utc_now(), AccessTokenId::new_id(), UserId(), true}; }

std::string InternalTokenError::message() const {
  switch (kind) {
  case Kind::Missing: return "Missing internal token";
  case Kind::Invalid: return "Invalid internal token: " + decoder_error;
  case Kind::Mismatch: return "Internal token does not authorize this request";
  }
  return {};
}

} // namespace qx::records
