#pragma once
// The transcript of one of the caller's skill sessions: written once (the first submission of a
// session wins, later ones change nothing) and read back as its document.

#include <optional>
#include <variant>

#include <boost/json/value.hpp>

#include "qz/aiagent/services/frame.hpp"

namespace qz::aiagent {

struct TranscriptParam {
  SessionId session_id;
};
QX_RECORD(TranscriptParam, (session_id))

struct TranscriptSubmit {
  SkillId skill_id;
  std::optional<ParentSessionId> parent_session_id;
  // When absent, the record clock's next time.
  AtTime ts{qx::objects::unique_utc_now()};
  boost::json::value payload;
};
QX_RECORD(TranscriptSubmit, (skill_id, parent_session_id, ts, payload))
QX_RECORD_DEFAULTS(TranscriptSubmit, "ts")

using SkillTranscriptSubmitService =
    AgentWriteService<records::UpdateRequest<TranscriptParam, TranscriptSubmit>, std::monostate>;
using SkillTranscriptReadService = AgentReadService<records::ReadRequest<TranscriptParam>, PayloadRead>;

SkillTranscriptSubmitService skill_transcript_submit_service(const AgentStoreResources& resources);
SkillTranscriptReadService skill_transcript_read_service(const AgentStoreResources& resources);

} // namespace qz::aiagent
