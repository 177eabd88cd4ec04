// The skill transcript services against a real agent store: the first submission of a session
// wins, each caller reads only their own, a missing transcript is not found.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qz/aiagent/services/transcript_services.hpp"
#include "store_fixture.hpp"

namespace transcript_services_test {

using namespace qz::aiagent;
using store_fixture::new_id;

// Submits and reads skill transcripts as two users who share one session id, which shows that the
// first submission is kept per owner and not per session alone. The helpers build the typed
// requests; the stored columns that the read does not answer are checked with SQL. The steps build
// on each other: Bob's missing transcript must be checked before he submits one.
class Transcripts : public store_fixture::StoreServices {
protected:
  // The parent session is left empty in each submission. The result is returned as it is, since a
  // submission that loses to an earlier one is still a success.
  static Result<SkillTranscriptSubmitService::Response> submit(const qx::objects::UserId& user,
                                                               const std::string& session, const std::string& skill,
                                                               const std::string& payload,
                                                               std::optional<std::int64_t> millis) {
    AtTime at{qx::objects::unique_utc_now()}; // a body that leaves the time out
    if (millis)
      at = AtTime::from_millis(*millis).value();
    records::UpdateRequest<TranscriptParam, TranscriptSubmit> request{
        as(user),
        {text_of<SessionId>(session)},
        {text_of<SkillId>(skill), std::nullopt, at, boost::json::parse(payload)}};
    return call(&skill_transcript_submit_service, std::move(request));
  }
  static Result<SkillTranscriptReadService::Response> read(const qx::objects::UserId& user,
                                                           const std::string& session) {
    records::ReadRequest<TranscriptParam> request{as(user), {text_of<SessionId>(session)}};
    return call(&skill_transcript_read_service, std::move(request));
  }
};

TEST_F(Transcripts, TheFirstSubmissionOfASessionWinsAndIsReadByItsOwnerOnly) {
  const auto alice = user(true), bob = user(true);
  const std::string session = "s-" + new_id();
  ASSERT_TRUE(submit(alice, session, "skill-a", R"({"b":[1],"a":null})", 1000));
  ASSERT_TRUE(submit(alice, session, "skill-b", "[2]", 2000));
  auto got = read(alice, session);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(boost::json::serialize(got->data.payload), R"({"b":[1],"a":null})");
  // The three columns are joined into one text; coalesce is needed because joining with NULL would
  // make the whole text NULL. A single row with skill-a and 1000 shows that the second submission
  // neither changed a column nor added a row.
  EXPECT_EQ(store_rows("SELECT skill_id || ':' || coalesce(parent_session_id, 'NULL') || ':' || "
                       "(extract(epoch FROM ts) * 1000)::bigint FROM skill_transcript WHERE session_id = '" +
                       session + "'"),
            std::vector<std::string>{"skill-a:NULL:1000"});

  auto missing = read(bob, session);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "transcript not found");
  EXPECT_EQ(missing.error().api_error(), qx::ApiError::NotFound);
  // A JSON null is a document like any other: it is stored and read back as "null", unlike a
  // transcript that is missing.
  ASSERT_TRUE(submit(bob, session, "skill-c", "null", std::nullopt));
  EXPECT_EQ(boost::json::serialize(read(bob, session)->data.payload), "null");
  // Bob's submission under the same session leaves Alice's document alone.
  EXPECT_EQ(boost::json::serialize(read(alice, session)->data.payload), R"({"b":[1],"a":null})");
}

} // namespace transcript_services_test
