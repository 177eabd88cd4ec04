#include "qz/aiagent/services/transcript_services.hpp"

#include "qz/aiagent/json_rules.hpp"

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/records.hpp"
#include "qz/aiagent/rows.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;
using qx::database::PgParam;

constexpr std::string_view skill_transcript_dao = "Skill Transcript Dao";

asio::awaitable<Result<std::monostate>> submit_transcript(SkillTranscriptSubmitService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  const TranscriptSubmit& body = ctx.request.body;
  const AtTime ts = body.ts;
  std::optional<std::string> parent;
  if (body.parent_session_id)
    parent = body.parent_session_id->str();
  const std::vector<PgParam> row{ctx.request.context.user_id.to_text(),
                                 ctx.request.params.session_id.str(),
                                 body.skill_id.str(),
                                 parent,
                                 std::to_string(ts.value().time_since_epoch().count()),
                                 compact_json(body.payload)};
  // The first submission of a session stays as it is.
  QX_CO_CHECK(co_await store_run(*conn, skill_transcript_dao, skill_transcript_insert(row)));
  co_return std::monostate{};
}

asio::awaitable<Result<PayloadRead>> read_transcript(SkillTranscriptReadService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  const std::vector<PgParam> key{ctx.request.context.user_id.to_text(), ctx.request.params.session_id.str()};
  const TextStatement statement = skill_transcript_of(key);
  QX_CO_TRY(auto row, co_await fetch_optional_dao<SkillTranscriptDao>(*conn, skill_transcript_dao, statement.text,
                                                                      statement.params));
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
