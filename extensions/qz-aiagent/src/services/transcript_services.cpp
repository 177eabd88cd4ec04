/*
 * Stores and reads the transcript of a skill session for the calling user. Submit turns the body
 * into a row and inserts it; read fetches the payload by user id and session id. Both await
 * require_manage_ai before using the connection, and the two factories bind these handlers to the
 * shared store and rbac handles.
 */
#include "qz/aiagent/services/transcript_services.hpp"

#include "qz/aiagent/json_rules.hpp"

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/records.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result<std::monostate>> submit_transcript(SkillTranscriptSubmitService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const TranscriptSubmit& body = ctx.request.body;
  // User and session come from the request context and params, the rest from the body. The values
  // are positional and must keep the order of SkillTranscriptDao.
  const SkillTranscriptDao row{ctx.request.context.user_id,
                               ctx.request.params.session_id,
                               body.skill_id,
                               body.parent_session_id,
                               body.ts,
                               text_of<Payload>(compact_json(body.payload))};
  // The first submission of a session stays as it is.
  QX_CO_CHECK(co_await skill_transcript_row_insert(*ctx.connection, row));
  co_return std::monostate{};
}

asio::awaitable<Result<PayloadRead>> read_transcript(SkillTranscriptReadService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto row,
            co_await skill_transcript_row(*ctx.connection, ctx.request.context.user_id, ctx.request.params.session_id));
  // An empty row is a plain not found, apart from a query failure, which has returned before this
  // point.
  if (!row)
    co_return std::unexpected(not_found("transcript"));
  co_return payload_read(row->payload.view());
}

} // namespace

SkillTranscriptSubmitService skill_transcript_submit_service(const AgentStoreResources& r) {
  return SkillTranscriptSubmitService(r.store, r.rbac, submit_transcript);
}
SkillTranscriptReadService skill_transcript_read_service(const AgentStoreResources& r) {
  return SkillTranscriptReadService(r.store, r.rbac, read_transcript);
}

} // namespace qz::aiagent

QX_SERVICE_ENVELOPE(qz::aiagent::SkillTranscriptSubmitService);
QX_SERVICE_ENVELOPE(qz::aiagent::SkillTranscriptReadService);
