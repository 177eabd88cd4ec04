// The connection metadata services against a real agent store: the enrichment creating and
// rewriting rows, the top-level merge, checked and refresh stamps, the read, the list with its
// filters and orders, and concurrent read-modify-writes of one connection.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>

#include "qz/aiagent/services/conn_meta_services.hpp"
#include "qz/aiagent/store_services.hpp"
#include "store_fixture.hpp"

namespace conn_meta_services_test {

namespace asio = boost::asio;
using namespace qz::aiagent;
using qx::testing::run_async;
using store_fixture::new_id;

// Helpers that send one request each through a service and return its result, plus raw SQL for
// looking at columns the services do not return and for setting states they cannot produce, such
// as an epoch time or a broken payload.
class ConnMeta : public store_fixture::StoreServices {
protected:
  // A new id on each call: the tests share one store, so a fixed id would let them see each
  // other's rows.
  static ConnectionId connection() { return ConnectionId::parse(new_id()).value(); }
  static ConnIdParam key(const ConnectionId& id) { return {id}; }

  // Builds a valid body with schema version 0 and one entity. The optional arguments are JSON
  // texts and stay unset when left out, which the service takes as "remove this member". Text that
  // is not JSON makes the parse throw.
  static ConnEnrichmentUpsert enrichment(std::string name, std::optional<std::string> classification = {},
                                         std::optional<std::string> index_doc = {}) {
    ConnEnrichmentUpsert body{text_of<ConnName>(std::move(name)),
                              ProjectId::parse(new_id()).value(),
                              0,
                              boost::json::parse(R"([{"t":1}])"),
                              std::nullopt,
                              std::nullopt,
                              text_of<SchemaHash>("hash")};
    if (classification)
      body.classification = boost::json::parse(*classification);
    if (index_doc)
      body.index_doc = boost::json::parse(*index_doc);
    return body;
  }
  static Result<ConnEnrichmentService::Response> enrich(const qx::objects::UserId& user, const ConnectionId& id,
                                                        ConnEnrichmentUpsert body) {
    return call(&conn_enrichment_service,
                records::UpdateRequest<ConnIdParam, ConnEnrichmentUpsert>{as(user), key(id), std::move(body)});
  }
  // Without needs_embedding the request carries no flag at all, which differs from false: the
  // stored flag then keeps its value.
  static Result<ConnMetaUpsertService::Response> upsert(const qx::objects::UserId& user, const ConnectionId& id,
                                                        std::string_view patch,
                                                        std::optional<bool> needs_embedding = std::nullopt) {
    std::optional<NeedsEmbedding> flag;
    if (needs_embedding)
      flag = NeedsEmbedding(*needs_embedding);
    return call(&conn_meta_upsert_service,
                records::UpdateRequest<ConnIdParam, DocUpsert>{as(user), key(id), {boost::json::parse(patch), flag}});
  }
  // Takes the factory as a pointer because the checked and the refresh service have the same type
  // and differ only in the function that makes them.
  static Result<ConnMetaStampService::Response> stamp(ConnMetaStampService (*make)(const AgentStoreResources&),
                                                      const qx::objects::UserId& user, const ConnectionId& id) {
    return call(make, records::UpdateRequest<ConnIdParam>{as(user), key(id), {}});
  }
  // Folds a failure into a text starting with "error: ", so one comparison covers both outcomes
  // and a mismatch shows the message.
  static std::string read(const qx::objects::UserId& user, const ConnectionId& id) {
    auto r = call(&conn_meta_read_service, records::ReadRequest<ConnIdParam>{as(user), key(id)});
    return r ? compact_text(r->data.payload) : "error: " + r.error().message();
  }
  static std::string compact_text(const boost::json::value& v) { return boost::json::serialize(v); }
  // payload | needs_embedding | checked_on = updated_on | classified_on set | embedded_on set
  static std::string row(const ConnectionId& id) {
    // In SQL, joining NULL to a text gives NULL for the whole, so the nullable times are first
    // turned into booleans with IS NOT NULL and IS NOT DISTINCT FROM. A boolean joined to text
    // reads "true" or "false", whereas a bare boolean column comes back as "t" or "f" in the tests
    // below.
    auto rows = store_rows("SELECT payload || '|' || needs_embedding || '|' || (checked_on IS NOT DISTINCT FROM "
                           "updated_on) || '|' || (classified_on IS NOT NULL) || '|' || (embedded_on IS NOT NULL) "
                           "FROM conn_meta WHERE connection_id = '" +
                           id.to_text() + "'");
    return rows.empty() ? "none" : rows.at(0);
  }
  // Runs a statement on a separate connection with the owner settings. The search path has to be
  // set first, since the statements name conn_meta without its schema. Each value() call throws on
  // an error, so a failed statement cannot pass unnoticed.
  static void sql(const std::string& statement) {
    run_async([&]() -> asio::awaitable<int> {
      auto c = (co_await database::PgConnection::connect(owner_settings(), std::chrono::seconds(5))).value();
      (co_await c->execute_script("SET search_path TO " + database::quote_identifier(store_.schema) + ";" + statement))
          .value();
      co_return 0;
    });
  }
};

TEST_F(ConnMeta, RequireManageAi) {
  const auto nobody = user(false);
  const auto id = connection();
  EXPECT_EQ(enrich(nobody, id, enrichment("pg")).error().api_error(), qx::ApiError::Forbidden);
  // The refusal has to come before the write, so the row must be absent too.
  EXPECT_EQ(row(id), "none");
}

TEST_F(ConnMeta, EnrichmentCreatesAndRewritesTheRow) {
  const auto alice = user(true);
  const auto id = connection();
  ASSERT_TRUE(enrich(alice, id, enrichment("pg", std::nullopt, R"({"d":1})")));
  // The index_doc raises needs_embedding, the enrichment sets checked_on and updated_on alike, and
  // without a classification classified_on stays unset.
  EXPECT_EQ(row(id),
            R"({"name":"pg","_schema_version":0,"entities":[{"t":1}],"index_doc":{"d":1}}|true|true|false|false)");
  EXPECT_EQ(read(alice, id), R"({"name":"pg","_schema_version":0,"entities":[{"t":1}],"index_doc":{"d":1}})");

  // Members the enrichment does not own stay; a missing classification or index_doc goes.
  ASSERT_TRUE(upsert(alice, id, R"({"own":{"x":1}})"));
  // No service used here sets embedded_on, so it is set by hand to see that the next enrichments
  // keep it.
  sql("UPDATE conn_meta SET embedded_on = now() WHERE connection_id = '" + id.to_text() + "'");
  ConnEnrichmentUpsert again = enrichment("pg2", R"({"c":1})");
  again.schema_version = 3;
  // Erasing from a Boost.JSON object moves the last member into the gap. Before the erase the
  // order is name, _schema_version, entities, index_doc, own, classification; removing index_doc
  // puts classification in fourth place, ahead of own. A comparison of the text therefore depends
  // on the order of these steps.
  ASSERT_TRUE(enrich(alice, id, again));
  // "classification" is appended, then "index_doc" goes and the last member takes its place.
  EXPECT_EQ(
      row(id),
      R"({"name":"pg2","_schema_version":3,"entities":[{"t":1}],"classification":{"c":1},"own":{"x":1}}|false|true|true|true)");
  // Now classification goes and own moves into its place. The classified_on time stays although
  // the classification is gone, and needs_embedding is false because no index_doc was sent.
  ASSERT_TRUE(enrich(alice, id, enrichment("pg2")));
  EXPECT_EQ(row(id), R"({"name":"pg2","_schema_version":0,"entities":[{"t":1}],"own":{"x":1}}|false|true|true|true)");
}

TEST_F(ConnMeta, UpsertMergesTopLevelMembersOfAnExistingRowOnly) {
  const auto alice = user(true);
  const auto id = connection(), missing = connection();
  // An upsert for an unknown connection succeeds but creates nothing; only the enrichment makes
  // rows.
  ASSERT_TRUE(upsert(alice, missing, R"({"a":1})"));
  EXPECT_EQ(row(missing), "none");
  EXPECT_EQ(read(alice, missing), "error: connection metadata not found");

  ASSERT_TRUE(enrich(alice, id, enrichment("pg")));
  // Four known members make the member order predictable, and the epoch as updated_on makes any
  // later stamp visible without comparing clocks.
  sql("UPDATE conn_meta SET payload = '{\"a\":1,\"b\":2,\"c\":3,\"d\":4}', updated_on = 'epoch' WHERE connection_id "
      "= '" +
      id.to_text() + "'");
  // A null member is a removal. Erasing b from a, b, c, d moves d into its place, giving a, d, c,
  // and the new e is then appended.
  ASSERT_TRUE(upsert(alice, id, R"({"b": null, "e": 5})", true));
  EXPECT_EQ(read(alice, id), R"({"a":1,"d":4,"c":3,"e":5})");
  EXPECT_EQ(
      store_rows("SELECT (updated_on > 'epoch') || '|' || needs_embedding FROM conn_meta WHERE connection_id = '" +
                 id.to_text() + "'"),
      std::vector<std::string>{"true|true"});
  // The merge stops at the top level: the second x replaces the first as a whole, so k is lost and
  // {"j":2} remains. The array patch that follows is accepted but has no members to merge, so the
  // document stays as it is.
  ASSERT_TRUE(upsert(alice, id, R"({"x": {"k": 1}})"));
  ASSERT_TRUE(upsert(alice, id, R"({"x": {"j": 2}})"));
  ASSERT_TRUE(upsert(alice, id, "[1]"));
  EXPECT_EQ(read(alice, id), R"({"a":1,"d":4,"c":3,"e":5,"x":{"j":2}})");
  // None of the last three upserts carried a flag, so the true set earlier is still there.
  EXPECT_EQ(store_rows("SELECT needs_embedding FROM conn_meta WHERE connection_id = '" + id.to_text() + "'"),
            std::vector<std::string>{"t"});
  // A null patch leaves the document alone, yet the flag sent with it is still written.
  ASSERT_TRUE(upsert(alice, id, "null", false));
  EXPECT_EQ(store_rows("SELECT needs_embedding FROM conn_meta WHERE connection_id = '" + id.to_text() + "'"),
            std::vector<std::string>{"f"});

  // A stored text that is not JSON fails the read, not the writes.
  sql("UPDATE conn_meta SET payload = 'not json' WHERE connection_id = '" + id.to_text() + "'");
  auto corrupt = call(&conn_meta_read_service, records::ReadRequest<ConnIdParam>{as(alice), key(id)});
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().api_error(), qx::ApiError::InternalError);
  EXPECT_EQ(corrupt.error().code(), "qz_services::ai_agent::services::error::35");
  // The merge into the unreadable text starts from an empty object, so the row becomes readable
  // again with z as its only member.
  ASSERT_TRUE(upsert(alice, id, R"({"z":1})"));
  EXPECT_EQ(read(alice, id), R"({"z":1})");
}

TEST_F(ConnMeta, CheckedStampsAndRefreshClearsTheTimes) {
  const auto alice = user(true);
  const auto id = connection(), missing = connection();
  // Both stamps succeed on a connection without a row and must not create one.
  ASSERT_TRUE(stamp(&conn_meta_checked_service, alice, missing));
  ASSERT_TRUE(stamp(&conn_meta_refresh_service, alice, missing));
  EXPECT_EQ(row(missing), "none");

  ASSERT_TRUE(enrich(alice, id, enrichment("pg", R"("c")")));
  // Old times on both columns show which of them the next stamp moves.
  sql("UPDATE conn_meta SET embedded_on = now(), updated_on = 'epoch', checked_on = 'epoch' WHERE connection_id = '" +
      id.to_text() + "'");
  // Checking moves checked_on only; updated_on stays at the epoch because the document did not
  // change.
  ASSERT_TRUE(stamp(&conn_meta_checked_service, alice, id));
  EXPECT_EQ(store_rows("SELECT (updated_on = 'epoch') || '|' || (checked_on > 'epoch') FROM conn_meta WHERE "
                       "connection_id = '" +
                       id.to_text() + "'"),
            std::vector<std::string>{"true|true"});
  // Sent twice to show that a refresh of an already cleared row succeeds as well. It clears
  // checked_on and classified_on but leaves embedded_on and updated_on.
  ASSERT_TRUE(stamp(&conn_meta_refresh_service, alice, id));
  ASSERT_TRUE(stamp(&conn_meta_refresh_service, alice, id));
  EXPECT_EQ(store_rows("SELECT (checked_on IS NULL) || '|' || (classified_on IS NULL) || '|' || (embedded_on IS NOT "
                       "NULL) || '|' || (updated_on = 'epoch') FROM conn_meta WHERE connection_id = '" +
                       id.to_text() + "'"),
            std::vector<std::string>{"true|true|true|true"});
}

TEST_F(ConnMeta, ListCoversTheWholeStoreWithItsFiltersAndOrders) {
  const auto alice = user(true), bob = user(true);
  // Rows of the other tests are in the same store, so a unique prefix marks the ones made here.
  const std::string name = "n" + new_id();
  const auto a = connection(), b = connection(), c = connection();
  ASSERT_TRUE(enrich(alice, a, enrichment(name + "1", std::nullopt, "{}")));
  // Bob's row has to turn up in Alice's list, as the list is not limited to the caller. It also
  // lacks an index_doc, which sets it apart in the needs_embedding filter.
  ASSERT_TRUE(enrich(bob, b, enrichment(name + "2")));
  ASSERT_TRUE(enrich(alice, c, enrichment(name + "2", std::nullopt, "{}")));

  // The large page length leaves room for rows of other tests. The added filter drops rows whose
  // checked_on was cleared by a refresh; the rows made here have it set by their enrichment.
  auto page = [&](std::vector<std::string> filter, std::optional<std::string> order) {
    qx::objects::ListParams p;
    p.len = 1000;
    p.filter = std::move(filter);
    p.filter.push_back("checked_on:is:not_null");
    p.order_by = std::move(order);
    return call(&conn_meta_list_service, records::ListRequest<>{as(alice), {}, std::move(p)});
  };
  // Gives each row of this test as name and letter, for example the prefix followed by "1/a", and
  // a failed call as a single error text. Any id other than a or b is shown as "c".
  auto names = [&](const Result<ConnMetaListService::Response>& r) {
    std::vector<std::string> out;
    if (!r)
      return std::vector<std::string>{"error: " + r.error().message()};
    for (const auto& row : r->data.data)
      if (row.conn_name.str().starts_with(name))
        out.push_back(row.conn_name.str() + "/" + (row.connection_id == b ? "b" : row.connection_id == a ? "a" : "c"));
    return out;
  };
  auto descending = names(page({}, "conn_name-"));
  ASSERT_EQ(descending.size(), 3u);
  // b and c share a name and their ids are random, so their order is not fixed. Only the two
  // characters after the prefix are compared for them.
  EXPECT_EQ(descending[0].substr(name.size(), 2), "2/");
  EXPECT_EQ(descending[1].substr(name.size(), 2), "2/");
  EXPECT_EQ(descending[2], name + "1/a");
  auto flagged = names(page({"needs_embedding:eq:true"}, "conn_name"));
  EXPECT_EQ(flagged, (std::vector<std::string>{name + "1/a", name + "2/c"}));
  auto plain = page({}, std::nullopt);
  ASSERT_TRUE(plain);
  // Without a requested order the rows come sorted by connection id. The strict comparison also
  // rules out a row listed twice.
  for (std::size_t i = 1; i < plain->data.data.size(); ++i)
    EXPECT_LT(plain->data.data[i - 1].connection_id.to_text(), plain->data.data[i].connection_id.to_text());
  // conn_name can be used for ordering, as above, but not as a filter.
  auto refused = page({"conn_name:eq:x"}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Undefined field: conn_name"), std::string::npos);
}

// The assembled checked and refresh handles are of one type, each with its own pipeline.
TEST_F(ConnMeta, AssembledCheckedAndRefreshRunTheirOwnSteps) {
  const auto alice = user(true);
  const auto id = connection();
  ASSERT_TRUE(enrich(alice, id, enrichment("pg", R"("c")")));
  auto classified = [&] {
    return store_rows("SELECT (checked_on IS NOT NULL) || '|' || (classified_on IS NOT NULL) FROM conn_meta WHERE "
                      "connection_id = '" +
                      id.to_text() + "'");
  };
  // Chooses between two members of one type, where a mix-up would still compile. Only the columns
  // tell them apart: checked leaves both times set, refresh clears both.
  const auto call_one = [&](bool checked) {
    return run_async([&]() -> asio::awaitable<bool> {
      const AgentStoreServices services(co_await resources());
      ConnMetaStampService service = checked ? services.conn_meta_checked : services.conn_meta_refresh;
      auto done = co_await service.call(records::UpdateRequest<ConnIdParam>{as(alice), key(id), {}});
      co_return done.has_value();
    });
  };
  ASSERT_TRUE(call_one(true));
  EXPECT_EQ(classified(), std::vector<std::string>{"true|true"});
  ASSERT_TRUE(call_one(false));
  EXPECT_EQ(classified(), std::vector<std::string>{"false|false"});
}

// Merges of one connection from several connections at once each keep their member: the
// read-modify-writes take their turns.
TEST_F(ConnMeta, ConcurrentMergesOfOneConnectionLoseNoMember) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto alice = user(true);
  const auto id = connection();
  ASSERT_TRUE(enrich(alice, id, enrichment("pg")));
  for (int round = 0; round < 3; ++round) {
    auto done = run_async([&]() -> asio::awaitable<int> {
      const auto pools = co_await four_pools();
      auto one = [&](int i) -> asio::awaitable<bool> {
        // Each of the four requests goes through a pool of its own, so they compete in the
        // database and do not queue for one connection.
        auto service = conn_meta_upsert_service(pools.at(static_cast<std::size_t>(i)));
        // Doubled braces are literal in fmt, so round 1 with i = 2 gives {"k1_2":true}. Every
        // request thus adds a member no other one touches.
        records::UpdateRequest<ConnIdParam, DocUpsert> request{
            as(alice), key(id), {boost::json::parse(fmt::format(R"({{"k{}_{}":true}})", round, i)), std::nullopt}};
        auto r = co_await service.call(std::move(request));
        co_return r.has_value();
      };
      // The && operator runs all four together and yields their results once all are done. The
      // request lambda and what it refers to live in this frame until then.
      auto [a, b, c, d] = co_await (one(0) && one(1) && one(2) && one(3));
      co_return int(a) + int(b) + int(c) + int(d);
    });
    EXPECT_EQ(done, 4);
  }
  // Three rounds of four leave twelve members, k0_0 to k2_3. Had two merges read the same
  // document, the later write would have dropped the member of the earlier one.
  const auto document = boost::json::parse(read(alice, id)).as_object();
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(document.contains(fmt::format("k{}_{}", round, i))) << "lost k" << round << "_" << i;
}

} // namespace conn_meta_services_test
