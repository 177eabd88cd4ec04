// The sub-agent history services against a real agent store: upsert replacing a record whole, the
// owner's records only, the parent-run filter, not found, delete.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qz/aiagent/services/subagent_services.hpp"
#include "store_fixture.hpp"

namespace subagent_services_test {

using namespace qz::aiagent;
using store_fixture::new_id;

// Runs the sub-agent history services end to end and checks what one caller sees after another has
// written. The helpers turn plain strings into typed requests made as a given user, and flatten a
// listed page into short texts that compare in one go. The test is a single story: later checks
// rest on the upserts before them, so the order of its steps matters.
class SubagentHistory : public store_fixture::StoreServices {
protected:
  // With no parent given, the request carries an empty parent run, and that is what clears a
  // stored one. The thread is "t" in each record. Malformed JSON throws here, before the service
  // runs.
  static Result<SubagentHistoryUpsertService::Response> upsert(const qx::objects::UserId& user,
                                                               const std::string& session,
                                                               std::optional<std::string> parent, std::int64_t millis,
                                                               const std::string& payload) {
    std::optional<ParentRunId> run;
    if (parent)
      run = text_of<ParentRunId>(*parent);
    records::UpdateRequest<SubagentParam, SubagentUpsert> request{
        as(user),
        {text_of<SessionId>(session)},
        {text_of<ThreadId>("t"), run, AtTime::from_millis(millis).value(), boost::json::parse(payload)}};
    return call(&subagent_history_upsert_service, std::move(request));
  }
  // A failed list comes back as one "error: ..." text, so a mismatch prints the service's message
  // and a refused filter can be checked through the same helper.
  static std::vector<std::string> listed(const qx::objects::UserId& user, qx::objects::ListParams params) {
    records::ListRequest<> request{as(user), {}, std::move(params)};
    auto page = call(&subagent_history_list_service, std::move(request));
    if (!page)
      return {"error: " + page.error().message()};
    std::vector<std::string> out;
    for (const auto& r : page->data.data)
      out.push_back(r.session_id.str() + ":" + (r.parent_run_id ? r.parent_run_id->str() : "null"));
    return out;
  }
};

TEST_F(SubagentHistory, UpsertReplacesTheRecordAndTheListFiltersByParentRun) {
  const auto alice = user(true), bob = user(true);
  const std::string a = "a-" + new_id(), b = "b-" + new_id();
  ASSERT_TRUE(upsert(alice, a, "run1", 1000, "[1]"));
  ASSERT_TRUE(upsert(alice, b, "run1", 2000, "[2]"));
  // Bob uses Alice's session id on purpose: owner and session together identify a record, so this
  // must not touch hers.
  ASSERT_TRUE(upsert(bob, a, "run1", 3000, "[3]"));
  EXPECT_EQ(listed(alice, {}), (std::vector<std::string>{a + ":run1", b + ":run1"}));

  // The second upsert of a session clears its parent run and replaces its document.
  ASSERT_TRUE(upsert(alice, a, std::nullopt, 500, R"({"x":1})"));
  // The upsert just made carries 500, older than the stored 1000, and still replaces the record:
  // the time does not decide which write wins.
  records::ReadRequest<SubagentParam> read{as(alice), {text_of<SessionId>(a)}};
  auto got = call(&subagent_history_read_service, read);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(boost::json::serialize(got->data.payload), R"({"x":1})");
  qx::objects::ListParams parent;
  parent.filter = {"parent_run_id:eq:run1"};
  EXPECT_EQ(listed(alice, parent), std::vector<std::string>{b + ":run1"});
  qx::objects::ListParams newest;
  newest.order_by = "updated_at-";
  // The trailing minus asks for descending order, so 2000 comes before 500.
  EXPECT_EQ(listed(alice, newest), (std::vector<std::string>{b + ":run1", a + ":null"}));
  qx::objects::ListParams by_thread;
  by_thread.filter = {"thread_id:eq:t"};
  EXPECT_NE(listed(alice, by_thread).at(0).find("Undefined field: thread_id"), std::string::npos);

  // Delete: the caller's record only; a second delete still succeeds; then it is not found.
  records::DeleteRequest<SubagentParam> remove{as(alice), {text_of<SessionId>(a)}};
  ASSERT_TRUE(call(&subagent_history_delete_service, remove));
  ASSERT_TRUE(call(&subagent_history_delete_service, remove));
  auto gone = call(&subagent_history_read_service, read);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "subagent history not found");
  // Bob's record under the deleted session id is still there with its parent run.
  EXPECT_EQ(listed(bob, {}), std::vector<std::string>{a + ":run1"});
}

} // namespace subagent_services_test
