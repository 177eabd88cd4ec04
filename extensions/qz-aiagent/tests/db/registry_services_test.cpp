// The registry and embeddings services against a real agent store: custom documents upserted, read,
// listed and disabled, baseline keys refused, embeddings checked, replaced and deleted per model,
// and the source document stamped as embedded (a registry row or a connection's metadata).

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qz/aiagent/services/conn_meta_services.hpp"
#include "qz/aiagent/services/embedding_services.hpp"
#include "qz/aiagent/services/registry_services.hpp"
#include "store_fixture.hpp"

namespace registry_services_test {

using namespace qz::aiagent;
using store_fixture::new_id;

// Fixture for the registry, embedding and connection-metadata services. The helpers build a typed
// request and send it through the fixture's call, while registry_row and embeddings read the
// tables by SQL, so a test compares what a service answered with what was stored. The tests of the
// suite share one store, which is why documents are keyed by a new id.
class Registry : public store_fixture::StoreServices {
protected:
  static RegistryParam key(const std::string& kind, bool system, const std::string& doc) {
    return {text_of<Kind>(kind), System(system), text_of<DocId>(doc)};
  }
  // Flags left as nullopt are not set on the body, so the service sees the body's own defaults.
  // The tests below show those end up false in the row, whatever it held before.
  static Result<RegistryUpsertService::Response> upsert(const qx::objects::UserId& user, const RegistryParam& k,
                                                        std::string_view payload, std::optional<bool> tombstone = {},
                                                        std::optional<bool> needs = {}) {
    // The payload is parsed before the request is made, so it must be valid JSON: malformed text
    // throws here and does not reach the service.
    RegistryUpsert body{boost::json::parse(payload)};
    if (tombstone)
      body.tombstone = Tombstone(*tombstone);
    if (needs)
      body.needs_embedding = NeedsEmbedding(*needs);
    return call(&registry_upsert_service, records::UpdateRequest<RegistryParam, RegistryUpsert>{as(user), k, body});
  }
  static Result<RegistryReadService::Response> read(const qx::objects::UserId& user, const RegistryParam& k) {
    return call(&registry_read_service, records::ReadRequest<RegistryParam>{as(user), k});
  }
  static Result<RegistryDeleteService::Response> remove(const qx::objects::UserId& user, const RegistryParam& k) {
    return call(&registry_delete_service, records::DeleteRequest<RegistryParam>{as(user), k});
  }
  // The dimension and the vector text are passed separately, so a test can send a pair that
  // doesn't agree. The content hash is the same for each call, so no assertion can tell two
  // embeddings apart by it.
  static Result<EmbeddingUpsertService::Response> embed(const qx::objects::UserId& user, const RegistryParam& k,
                                                        const std::string& model, std::int64_t dim,
                                                        const std::string& vector) {
    EmbeddingUpsert body{text_of<EmbedModel>(model), Dim(dim), text_of<Vector>(vector), text_of<ContentHash>("sha")};
    return call(&embedding_upsert_service, records::UpdateRequest<RegistryParam, EmbeddingUpsert>{as(user), k, body});
  }
  // A model of nullopt asks for the document's embeddings of whatever model to be deleted, a given
  // model for that one alone.
  static Result<EmbeddingDeleteService::Response> unembed(const qx::objects::UserId& user, const RegistryParam& k,
                                                          std::optional<std::string> model) {
    std::optional<EmbedModel> m;
    if (model)
      m = text_of<EmbedModel>(*model);
    EmbeddingDeleteParam p{k.kind, k.system, k.doc_id, m};
    return call(&embedding_delete_service, records::DeleteRequest<EmbeddingDeleteParam>{as(user), p});
  }
  // payload|tombstone|needs_embedding|embedded_on set|enabled
  static std::string registry_row(const RegistryParam& k) {
    // A boolean joined with || becomes "true" or "false", unlike a boolean selected alone, which
    // reads "t" or "f". One NULL operand would make the whole string NULL, so embedded_on goes in
    // as IS NOT NULL.
    auto rows =
        store_rows("SELECT payload || '|' || tombstone || '|' || needs_embedding || '|' || (embedded_on IS "
                   "NOT NULL) || '|' || enabled FROM registry WHERE kind = '" +
                   k.kind.str() + "' AND system = " + k.system.to_string() + " AND doc_id = '" + k.doc_id.str() + "'");
    // "none" means there is no row. A deleted document still has one, with enabled false, so the
    // two outcomes stay apart.
    return rows.empty() ? "none" : rows.at(0);
  }
  static std::vector<std::string> embeddings(const RegistryParam& k) {
    // The id comes last so that a test can cut the string at its last colon and compare the id
    // apart from the rest. The system flag is not part of the condition.
    return store_rows("SELECT embed_model || ':' || dim || ':' || vector || ':' || id FROM embeddings WHERE kind = '" +
                      k.kind.str() + "' AND doc_id = '" + k.doc_id.str() + "' ORDER BY embed_model");
  }
};

TEST_F(Registry, RequireManageAi) {
  const auto nobody = user(false);
  const auto k = key("doc", false, new_id());
  EXPECT_EQ(upsert(nobody, k, "{}").error().api_error(), qx::ApiError::Forbidden);
  // The vector text is 4 bytes long once decoded, one float32, which agrees with dim 1. The
  // refusal therefore comes from the missing grant and not from the vector check.
  EXPECT_EQ(embed(nobody, k, "m", 1, "AAAAAA==").error().api_error(), qx::ApiError::Forbidden);
  EXPECT_EQ(registry_row(k), "none");
}

TEST_F(Registry, UpsertReadDeleteAndReviveACustomDocument) {
  const auto alice = user(true);
  const auto k = key("doc", false, new_id());
  ASSERT_TRUE(upsert(alice, k, R"({"b":1,"a":[1, 2]})"));
  // The stored text keeps the keys in the order sent, b before a, and loses the blank after the
  // comma, because it is the parsed value serialized again.
  EXPECT_EQ(registry_row(k), R"({"b":1,"a":[1,2]}|false|false|false|true)");
  auto first = read(alice, k);
  ASSERT_TRUE(first) << first.error().message();
  // Kept to show that the later update, delete and revival work on this same row and do not
  // replace it with a new one.
  const auto id = first->data.id;
  EXPECT_TRUE(first->data.enabled.value());

  // A payload need not be an object: a bare JSON string is stored with its quotes. Both flags are
  // set here so that the next upsert has something to reset.
  ASSERT_TRUE(upsert(alice, k, R"("text")", true, true));
  EXPECT_EQ(registry_row(k), R"("text"|true|true|false|true)");
  EXPECT_EQ(read(alice, k)->data.id, id);
  // An upsert replaces the whole document and does not merge: leaving both flags out turns them
  // from true back to false.
  ASSERT_TRUE(upsert(alice, k, "[1,2]"));
  EXPECT_EQ(registry_row(k), "[1,2]|false|false|false|true");

  ASSERT_TRUE(remove(alice, k));
  // Delete is soft. The row stays, its payload is emptied to {} and enabled turns false, so a read
  // still finds it afterwards.
  EXPECT_EQ(registry_row(k), "{}|false|false|false|false");
  auto deleted = read(alice, k);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->data.enabled.value());
  // Deleting a disabled document succeeds again, so a caller may repeat the request.
  ASSERT_TRUE(remove(alice, k));
  ASSERT_TRUE(upsert(alice, k, "{}"));
  // The upsert after the delete enables the old row again, so references to its id stay good.
  EXPECT_EQ(read(alice, k)->data.id, id);
  EXPECT_TRUE(read(alice, k)->data.enabled.value());

  const auto missing = key("doc", false, new_id());
  // Deleting a key that was not stored succeeds as well and leaves no disabled row behind, whereas
  // reading that key is a NotFound error.
  ASSERT_TRUE(remove(alice, missing));
  EXPECT_EQ(registry_row(missing), "none");
  auto absent = read(alice, missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "registry entry not found");
  EXPECT_EQ(absent.error().api_error(), qx::ApiError::NotFound);
}

TEST_F(Registry, BaselineKeysAreRefusedForWrites) {
  const auto alice = user(true);
  const auto k = key("doc", true, new_id());
  // Both calls finish before the loop starts. Alice holds manage_ai, so the refusal is about
  // system=true in the key and not about her grants.
  for (const auto& refused : {upsert(alice, k, "{}"), remove(alice, k)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().api_error(), qx::ApiError::Forbidden);
    EXPECT_EQ(refused.error().message(),
              "system=true registry entries are provisioning-owned and cannot be modified via the API");
    EXPECT_EQ(refused.error().code(), "qz_services::ai_agent::services::registry::90");
  }
  // Dim 0 and the text "bad" do not describe a usable vector, yet the expected message is about
  // who owns the entry: the key is judged before the vector.
  for (const auto& refused : {embed(alice, k, "m", 0, "bad"), unembed(alice, k, std::nullopt)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "system=true registry embeddings are provisioning-owned and cannot be modified via the API");
  }
  EXPECT_EQ(registry_row(k), "none");
}

TEST_F(Registry, ListPagesEveryDocumentByIdWithItsFilters) {
  const auto alice = user(true);
  // A kind of its own keeps this list free of documents that other tests left in the shared store,
  // so the exact results below hold.
  const std::string kind = "k" + new_id();
  const auto a = key(kind, false, "a"), b = key(kind, false, "b");
  ASSERT_TRUE(upsert(alice, a, "{}"));
  ASSERT_TRUE(upsert(alice, b, "{}", std::nullopt, true));
  // The disabled document stays in the list, where docs marks it with a dash.
  ASSERT_TRUE(remove(alice, a));
  // The kind filter is added to those of the case, and a row has to pass them all.
  auto list = [&](std::vector<std::string> filter, std::optional<std::string> order) {
    qx::objects::ListParams p;
    p.filter = std::move(filter);
    p.filter.push_back("kind:eq:" + kind);
    p.order_by = std::move(order);
    return call(&registry_list_service, records::ListRequest<>{as(alice), {}, std::move(p)});
  };
  // An error becomes part of the returned string, so one helper serves both the exact lists and
  // the searches for a message. For a disabled "a" and an enabled "b" it gives "a- b ".
  auto docs = [](const Result<RegistryListService::Response>& r) {
    std::string out;
    if (!r)
      return "error: " + r.error().message();
    for (const auto& row : r->data.data)
      out += row.doc_id.str() + (row.enabled.value() ? "" : "-") + " ";
    return out;
  };
  // The order follows the row ids, and "a" was created first; the trailing minus in "id-" turns it
  // round.
  EXPECT_EQ(docs(list({}, std::nullopt)), "a- b ");
  EXPECT_EQ(docs(list({}, "id-")), "b a- ");
  EXPECT_EQ(docs(list({"needs_embedding:eq:true", "system:eq:false"}, std::nullopt)), "b ");
  // An order or filter on a field that the list doesn't offer is an error and is not silently
  // ignored.
  EXPECT_NE(docs(list({}, "doc_id")).find("Undefined order by: doc_id"), std::string::npos);
  EXPECT_NE(docs(list({"payload:eq:x"}, std::nullopt)).find("Undefined field: payload"), std::string::npos);
}

TEST_F(Registry, EmbeddingsAreReplacedPerModelAndStampTheirDocument) {
  const auto alice = user(true);
  const auto k = key("doc", false, new_id());
  ASSERT_TRUE(upsert(alice, k, R"({"p":1})", std::nullopt, true));
  // Setting updated_on to the epoch makes a later change of it visible, since a service writing
  // the current time would move it. RETURNING 1 gives store_rows a row to read.
  store_rows("UPDATE registry SET updated_on = 'epoch' WHERE doc_id = '" + k.doc_id.str() + "' RETURNING 1");

  ASSERT_TRUE(embed(alice, k, "org/m1", 1, "AAAAAA=="));
  EXPECT_EQ(registry_row(k), R"({"p":1}|false|false|true|true)");
  // The stamp leaves updated_on alone, so embedding a document doesn't count as editing it, and
  // embedded_on equals the embedding's own time. The inner SELECT may return one row at most, so
  // this has to run before the second model is added.
  EXPECT_EQ(store_rows("SELECT (updated_on = 'epoch') || '|' || (embedded_on = (SELECT updated_on FROM embeddings "
                       "WHERE doc_id = registry.doc_id)) FROM registry WHERE doc_id = '" +
                       k.doc_id.str() + "'"),
            std::vector<std::string>{"true|true"});
  const auto first = embeddings(k).at(0);
  // The same model again, now with 8 bytes for two float32 values, replaces its row; the other
  // model then adds a second one.
  ASSERT_TRUE(embed(alice, k, "org/m1", 2, "AAAAAAAAAAA="));
  ASSERT_TRUE(embed(alice, k, "m2", 1, "AAAAAA=="));
  const auto both = embeddings(k);
  ASSERT_EQ(both.size(), 2u);
  // "m2" sorts before "org/m1". The id is copied from the row itself, so this line checks the
  // model, dim and vector and leaves the id open.
  EXPECT_EQ(both[0], "m2:1:AAAAAA==:" + both[0].substr(both[0].rfind(':') + 1));
  EXPECT_EQ(both[1].substr(0, both[1].rfind(':')), "org/m1:2:AAAAAAAAAAA=");
  // The replaced embedding keeps the id of the first one, compared from the last colon on.
  EXPECT_EQ(both[1].substr(both[1].rfind(':')), first.substr(first.rfind(':')));

  // A failed check writes nothing.
  auto bad = embed(alice, k, "m3", 1, "AAA=");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "embedding vector decodes to 2 bytes (0 float32) but dim is 1");
  EXPECT_EQ(embeddings(k).size(), 2u);

  // Deletion narrows to one model first, then takes the rest, then succeeds once more with nothing
  // left.
  ASSERT_TRUE(unembed(alice, k, "org/m1"));
  EXPECT_EQ(embeddings(k).size(), 1u);
  ASSERT_TRUE(unembed(alice, k, std::nullopt));
  EXPECT_TRUE(embeddings(k).empty());
  ASSERT_TRUE(unembed(alice, k, std::nullopt));
  // Deleting the embeddings does not undo the stamp: embedded_on stays set and needs_embedding
  // stays false.
  EXPECT_EQ(registry_row(k), R"({"p":1}|false|false|true|true)");

  // No document row: the embedding is stored all the same.
  const auto lone = key("doc", false, new_id());
  ASSERT_TRUE(embed(alice, lone, "m", 1, "AAAAAA=="));
  EXPECT_EQ(embeddings(lone).size(), 1u);
  EXPECT_EQ(registry_row(lone), "none");

  // The list by model, in id order either way.
  qx::objects::ListParams p;
  // Other tests store embeddings for the model "m" too, so the doc id is needed to get exactly one
  // row.
  p.filter = {"embed_model:eq:m", "doc_id:eq:" + lone.doc_id.str()};
  auto page = call(&embedding_list_service, records::ListRequest<>{as(alice), {}, p});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->data.data.size(), 1u);
  EXPECT_EQ(page->data.data[0].vector.str(), "AAAAAA==");
  p.order_by = "kind";
  EXPECT_NE(call(&embedding_list_service, records::ListRequest<>{as(alice), {}, p})
                .error()
                .message()
                .find("Undefined order by: kind"),
            std::string::npos);
}

TEST_F(Registry, ConnectionEmbeddingsStampTheConnectionsMetadata) {
  const auto alice = user(true);
  const std::string connection = new_id();
  // A registry document of the kind "connection" with that id is never the one stamped.
  const auto k = key("connection", false, connection);
  // needs_embedding is true here so that a stamp put on this row by mistake would show as a change
  // in the last check.
  ASSERT_TRUE(upsert(alice, k, "{}", std::nullopt, true));
  ConnEnrichmentUpsert body{text_of<ConnName>("pg"),
                            ProjectId::parse(new_id()).value(),
                            0,
                            boost::json::parse("[]"),
                            std::nullopt,
                            boost::json::parse("{}"),
                            text_of<SchemaHash>("h")};
  // This creates the conn_meta row that the embedding then stamps.
  ASSERT_TRUE(call(&conn_enrichment_service, records::UpdateRequest<ConnIdParam, ConnEnrichmentUpsert>{
                                                 as(alice), {ConnectionId::parse(connection).value()}, body}));
  // The kind "connection" sends the stamp to conn_meta, with the doc id read as the connection id.
  ASSERT_TRUE(embed(alice, k, "m", 1, "AAAAAA=="));
  EXPECT_EQ(store_rows("SELECT needs_embedding || '|' || (embedded_on IS NOT NULL) || '|' || (checked_on = "
                       "updated_on) FROM conn_meta WHERE connection_id = '" +
                       connection + "'"),
            std::vector<std::string>{"false|true|true"});
  // The registry document still asks for an embedding and has no embedded_on.
  EXPECT_EQ(registry_row(k), "{}|false|true|false|true");

  // A doc id that is no connection id: the identifier error, and the embedding rolled back.
  const auto bad = key("connection", false, connection.substr(1));
  auto refused = embed(alice, bad, "m", 1, "AAAAAA==");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_error(), qx::ApiError::InputError);
  EXPECT_NE(refused.error().message().find("It is: 25"), std::string::npos) << refused.error().message();
  EXPECT_TRUE(embeddings(bad).empty());
}

// An embedding's stamp on a connection's metadata and merges of the same row, each on connections of
// their own: the merges rewrite whole rows from what they read, so the stamp takes its turn with
// them and is never written over.
TEST_F(Registry, ConnectionStampsAreNotLostToConcurrentMerges) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  const auto alice = user(true);
  const std::string connection = new_id();
  const ConnIdParam id{ConnectionId::parse(connection).value()};
  ConnEnrichmentUpsert body{text_of<ConnName>("pg"),
                            ProjectId::parse(new_id()).value(),
                            0,
                            boost::json::parse("[]"),
                            std::nullopt,
                            boost::json::parse("{}"),
                            text_of<SchemaHash>("h")};
  // The row must exist before the rounds start, because the reset in each round is a plain UPDATE.
  ASSERT_TRUE(
      call(&conn_enrichment_service, records::UpdateRequest<ConnIdParam, ConnEnrichmentUpsert>{as(alice), id, body}));
  int lost = 0;
  for (int round = 0; round < 6; ++round) {
    // Taking the stamp off again keeps the success of an earlier round from hiding a loss in this
    // one.
    store_rows("UPDATE conn_meta SET embedded_on = NULL, needs_embedding = true WHERE connection_id = '" + connection +
               "' RETURNING 1");
    qx::testing::run_async([&]() -> asio::awaitable<int> {
      const auto pools = co_await four_pools();
      // The number picks both the pool and the key merged: merge(1) uses pool 1 and sends
      // {"m1":1}. The doubled braces are how fmt writes a literal brace. The service is a local so
      // that it outlives the awaited call.
      auto merge = [&](std::size_t i) -> asio::awaitable<bool> {
        auto service = conn_meta_upsert_service(pools.at(i));
        records::UpdateRequest<ConnIdParam, DocUpsert> request{
            as(alice), id, {boost::json::parse(fmt::format(R"({{"m{}":1}})", i)), std::nullopt}};
        auto r = co_await service.call(std::move(request));
        co_return r.has_value();
      };
      auto stamp = [&]() -> asio::awaitable<bool> {
        auto service = embedding_upsert_service(pools.at(3));
        records::UpdateRequest<RegistryParam, EmbeddingUpsert> request{
            as(alice),
            {text_of<Kind>("connection"), System(false), text_of<DocId>(connection)},
            {text_of<EmbedModel>("m"), Dim(1), text_of<Vector>("AAAAAA=="), text_of<ContentHash>("h")}};
        auto r = co_await service.call(std::move(request));
        co_return r.has_value();
      };
      // This && starts the four operations together and waits for them all; a false result does
      // not cut the others short. Merges take pools 0 to 2 and the stamp takes pool 3, so they
      // meet in the database and not in a shared pool.
      auto [a, b, c, d] = co_await (merge(0) && merge(1) && stamp() && merge(2));
      co_return int(a) + int(b) + int(c) + int(d);
    });
    // A lone boolean reads "t". A round counts as lost if either half of the stamp, the time or
    // the cleared flag, is gone.
    if (store_rows("SELECT (embedded_on IS NOT NULL AND NOT needs_embedding) FROM conn_meta WHERE connection_id = '" +
                   connection + "'") != std::vector<std::string>{"t"})
      ++lost;
  }
  EXPECT_EQ(lost, 0) << "the embedding's stamp was written over";
}

} // namespace registry_services_test
