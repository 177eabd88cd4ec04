// The skill event services against a real agent store: manage_ai required, an event id recorded
// once in the whole store, NULL categories, the caller's events only, filters, orders and paging.

#include <boost/json/parse.hpp>

#include "qz/aiagent/services/skill_event_services.hpp"
#include "store_fixture.hpp"

namespace skill_event_services_test {

using namespace qz::aiagent;
using store_fixture::new_id;

// Fixture for the skill event services. insert and list send a request as a given user and return
// the plain result; ids and failure reduce a list's result to what the assertions compare.
class SkillEvents : public store_fixture::StoreServices {
protected:
  // A category of nullopt is stored as NULL, and a time of nullopt takes the current time. The
  // default payload has its keys out of alphabetical order, so a change of key order in storage
  // would show.
  static Result<SkillEventInsertService::Response> insert(const qx::objects::UserId& user, const std::string& id,
                                                          const std::string& session, const std::string& skill,
                                                          std::optional<std::string> category,
                                                          std::optional<std::int64_t> millis,
                                                          std::string_view payload = R"({"b":1,"a":2})") {
    std::optional<Category> cat;
    if (category)
      cat = text_of<Category>(*category);
    AtTime at{qx::objects::unique_utc_now()}; // a body that leaves the time out
    if (millis)
      at = AtTime::from_millis(*millis).value();
    // The request has no path parameter, hence the empty braces. The event's owner is not in the
    // body but comes from the request context.
    records::CreateRequest<std::monostate, SkillEventInsert> request{as(user),
                                                                     {},
                                                                     {text_of<EventId>(id), text_of<SessionId>(session),
                                                                      text_of<SkillId>(skill), std::move(cat), at,
                                                                      boost::json::parse(payload)}};
    return call(&skill_event_insert_service, std::move(request));
  }
  static Result<SkillEventListService::Response> list(const qx::objects::UserId& user, qx::objects::ListParams params) {
    return call(&skill_event_list_service, records::ListRequest<>{as(user), {}, std::move(params)});
  }
  // A failed list gives one element holding the message. It can't be mistaken for an empty list,
  // and the reason appears in the assertion's output.
  static std::vector<std::string> ids(const Result<SkillEventListService::Response>& page) {
    std::vector<std::string> out;
    if (!page)
      return {"error: " + page.error().message()};
    for (const auto& e : page->data.data)
      out.push_back(e.event_id.str());
    return out;
  }
  static qx::objects::ListParams params(std::vector<std::string> filter, std::optional<std::string> order = {}) {
    qx::objects::ListParams p;
    p.filter = std::move(filter);
    p.order_by = std::move(order);
    return p;
  }
  // Gives "no error" for a list that succeeded, so a search for an expected message then fails as
  // it should.
  static std::string failure(const Result<SkillEventListService::Response>& page) {
    return page ? std::string("no error") : page.error().message();
  }
};

TEST_F(SkillEvents, RequireManageAi) {
  const auto nobody = user(false);
  const std::string id = "e-" + new_id();
  auto refused = insert(nobody, id, "s", "k", std::nullopt, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_error(), qx::ApiError::Forbidden);
  // The refusal comes before the write: no row has the id.
  EXPECT_TRUE(store_rows("SELECT event_id FROM skill_event WHERE event_id = '" + id + "'").empty());
  EXPECT_EQ(list(nobody, {}).error().api_error(), qx::ApiError::Forbidden);
}

TEST_F(SkillEvents, InsertStoresTheRowOnceInTheWholeStore) {
  const auto alice = user(true), bob = user(true);
  // A new id in both event ids keeps them from colliding with events of other tests, as an event
  // id may occur once in the store.
  const std::string p = new_id(), first = "e1-" + p, second = "e2-" + p;
  ASSERT_TRUE(insert(alice, first, "s1", "k1", std::nullopt, 0));
  ASSERT_TRUE(insert(alice, second, "s1", "k1", "cat", std::nullopt));
  // coalesce is needed because a NULL category would turn the whole joined string into NULL. The
  // epoch test matches the 0 milliseconds given above.
  EXPECT_EQ(store_rows("SELECT owner || '|' || session_id || '|' || skill_id || '|' || coalesce(category, 'NULL') || "
                       "'|' || (ts = 'epoch') || '|' || payload FROM skill_event WHERE event_id = '" +
                       first + "'"),
            std::vector<std::string>{alice.to_text() + R"(|s1|k1|NULL|true|{"b":1,"a":2})"});
  // This event was sent without a time, so its ts must lie close to the present; an hour leaves
  // ample room for a slow run.
  EXPECT_EQ(store_rows("SELECT ts > now() - interval '1 hour' FROM skill_event WHERE event_id = '" + second + "'"),
            std::vector<std::string>{"t"});

  // The same id again, by its owner or by another: the unique violation, the first row unchanged.
  for (const auto& who : {alice, bob}) {
    // Session, skill, category, time and payload all differ from the first insert, so an overwrite
    // by either user would show in the owner and session read below.
    auto again = insert(who, first, "s9", "k9", "x", 5000, "[]");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().api_error(), qx::ApiError::InputError) << again.error().message();
    EXPECT_EQ(again.error().code(), "SqlError::0002");
  }
  EXPECT_EQ(store_rows("SELECT owner || session_id FROM skill_event WHERE event_id = '" + first + "'"),
            std::vector<std::string>{alice.to_text() + "s1"});
}

TEST_F(SkillEvents, ListIsTheCallersOwnWithFiltersOrdersAndPages) {
  const auto alice = user(true), bob = user(true), carol = user(true);
  // The events share this prefix, so their last letter decides the order by id. They are inserted
  // as c, a, b, which keeps insertion order from passing for id order.
  const std::string p = new_id();
  ASSERT_TRUE(insert(alice, p + "-c", "s1", "k1", std::nullopt, 3000));
  ASSERT_TRUE(insert(alice, p + "-a", "s1", "k2", "x", 1000, R"({"b":1,"a":2})"));
  ASSERT_TRUE(insert(alice, p + "-b", "s2", "k1", "y", 2000));
  // Bob's event would match several of the filters below, such as skill k1 or ts above 1500, so
  // its absence shows that the owner is applied along with them.
  ASSERT_TRUE(insert(bob, p + "-d", "s1", "k1", std::nullopt, 4000));

  // Natural order: event id, whatever the time; the payload is the stored text.
  auto all = list(alice, {});
  EXPECT_EQ(ids(all), (std::vector<std::string>{p + "-a", p + "-b", p + "-c"}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->data.data[0].payload.str(), R"({"b":1,"a":2})");
  // Position 2 is the event ending in c, stored without a category: NULL comes back as an absent
  // value and not as empty text.
  EXPECT_FALSE(all->data.data[2].category);
  EXPECT_TRUE(ids(list(carol, {})).empty());

  EXPECT_EQ(ids(list(alice, params({}, "ts-"))), (std::vector<std::string>{p + "-c", p + "-b", p + "-a"}));
  EXPECT_EQ(ids(list(alice, params({"skill_id:eq:k1"}))), (std::vector<std::string>{p + "-b", p + "-c"}));
  // A missing category is asked for with "is:null". The two filters must both hold, which leaves
  // c, as a has the category x.
  EXPECT_EQ(ids(list(alice, params({"session_id:eq:s1", "category:is:null"}))), std::vector<std::string>{p + "-c"});
  // The time filter takes milliseconds: above 1500 are b at 2000 and c at 3000, but not a at 1000.
  EXPECT_EQ(ids(list(alice, params({"ts:gt:1500"}))), (std::vector<std::string>{p + "-b", p + "-c"}));
  EXPECT_EQ(ids(list(alice, params({"category:eq:y"}))), std::vector<std::string>{p + "-b"});

  EXPECT_NE(failure(list(alice, params({}, "session_id"))).find("Undefined order by: session_id"), std::string::npos);
  // A field that may be filtered by equality need not allow a like filter: skill_id accepts eq
  // above and is refused here.
  EXPECT_NE(failure(list(alice, params({"skill_id:lk:k%"}))).find("Undefined like filter"), std::string::npos);
  EXPECT_NE(failure(list(alice, params({"payload:eq:x"}))).find("Undefined field: payload"), std::string::npos);

  // Two pages of one and the rest, by the keyset cursor.
  qx::objects::ListParams first;
  // A length of 1 stops the page after the first of three events, so a cursor for the rest must
  // come back.
  first.len = 1;
  auto page1 = list(alice, first);
  ASSERT_EQ(ids(page1), std::vector<std::string>{p + "-a"});
  ASSERT_TRUE(page1->data.next);
  qx::objects::ListParams rest;
  rest.len = 5;
  // The cursor and the pagination id of the first page both go into the next request. The length
  // of 5 exceeds the two events left, so the page ends with the data.
  rest.next = page1->data.next;
  rest.pagination_id = page1->data.next_pagination_id;
  EXPECT_EQ(ids(list(alice, rest)), (std::vector<std::string>{p + "-b", p + "-c"}));
}

} // namespace skill_event_services_test
