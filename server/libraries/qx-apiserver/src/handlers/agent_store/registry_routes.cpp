// The instance-global content registry and the embeddings of its documents.
#include "handlers/agent_store/families.hpp"
#include "qx/objects/dxo/query.hpp"

namespace qz::aiagent::routes {

// The query of an embeddings delete, as the description gives it.
struct EmbedModelQuery {
  std::optional<EmbedModel> embed_model;
};
QX_RECORD(EmbedModelQuery, (embed_model))

namespace {

// The embedder model of an embeddings delete: the query's "embed_model", absent or empty for every
// model. Model names hold "/", so they never travel in the path.
std::expected<std::optional<EmbedModel>, qx::apiserver::Response> embed_model_query(const qx::apiserver::Request& r) {
  std::optional<EmbedModel> model;
  bool seen = false;
  for (auto& [key, value] : qx::objects::dxo::parse_query_string(r.query())) {
    if (key != "embed_model")
      continue;
    if (seen)
      return std::unexpected(qx::apiserver::rejection(
          400, "Failed to deserialize query string: embed_model: unsupported value", "FailedToDeserializeQueryString"));
    seen = true;
    if (!value.empty())
      model = text_of<EmbedModel>(std::move(value));
  }
  return model;
}

// The delete of a document's embeddings: the caller, the key from the path, then the model.
struct EmbeddingDelete {
  template <class Service>
  boost::asio::awaitable<qx::apiserver::Response> operator()(Service service, qx::apiserver::Request& request) const {
    QX_CO_TAKE(auto caller, handlers::caller_of<Service>(request));
    QX_CO_TAKE(auto key, store_path<RegistryParam>(request));
    QX_CO_TAKE(auto model, embed_model_query(request));
    EmbeddingDeleteParam param{std::move(key.kind), std::move(key.system), std::move(key.doc_id), std::move(model)};
    auto call =
        handlers::service_request<Service>(caller, records::DeleteRequest<EmbeddingDeleteParam>{caller.context, param});
    auto served = co_await service.call(std::move(call));
    co_return handlers::service_answer(std::move(served), qx::apiserver::Responder::Delete);
  }
};

} // namespace

void registry_routes(RouteGroup& routes, const AgentStoreServices& s) {
  constexpr std::string_view entry = "/ai-agent/store/registry/{kind}/{system}/{doc_id}";
  constexpr std::string_view embeddings = "/ai-agent/store/embeddings/{kind}/{system}/{doc_id}";
  routes.get("/ai-agent/store/registry",
             {"list_registry_25", store_tag,
              "List instance-global registry entries (filter on kind / system; page by doc_id)"},
             s.registry_list, list<>);
  routes.get(entry, {"read_registry_26", store_tag, "Fetch one registry entry"}, s.registry_read, read<RegistryParam>);
  routes.post(entry, {"upsert_registry_27", store_tag, "Create or replace one registry entry"}, s.registry_upsert,
              update<RegistryParam, RegistryUpsert>);
  routes.del(entry, {"delete_registry_28", store_tag, "Delete one registry entry"}, s.registry_delete,
             remove<RegistryParam>);
  routes.get("/ai-agent/store/embeddings",
             {"list_registry_embedding_29", store_tag,
              "List registry embeddings (filter on embed_model / kind / system; page by doc_id)"},
             s.embedding_list, list<>);
  routes.post(
      embeddings,
      {"upsert_registry_embedding_30", store_tag, "Create or replace one embedding row (embed_model in the body)"},
      s.embedding_upsert, update<RegistryParam, EmbeddingUpsert>);
  routes.del(
      embeddings,
      {"delete_registry_embedding_31", store_tag, "Delete a doc's embeddings (one model via ?embed_model=, else all)"},
      s.embedding_delete, EmbeddingDelete{}, qx::apiserver::openapi::io::path<RegistryParam>,
      qx::apiserver::openapi::io::query<EmbedModelQuery>,
      qx::apiserver::openapi::io::envelope<qx::apiserver::Responder::Delete>);
}

} // namespace qz::aiagent::routes
