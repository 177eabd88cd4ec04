#pragma once
// Every agent-store service, built once at start-up and shared by the store's routes, in the order
// of the store's operations. Each route copies its service; copies share the service's composition,
// its pools and its grant source.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "qx/bridge/provider.hpp"
#include "qz/aiagent/services/conn_meta_services.hpp"
#include "qz/aiagent/services/embedding_services.hpp"
#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/services/hydrated_services.hpp"
#include "qz/aiagent/services/message_services.hpp"
#include "qz/aiagent/services/registry_services.hpp"
#include "qz/aiagent/services/session_item_services.hpp"
#include "qz/aiagent/services/skill_event_services.hpp"
#include "qz/aiagent/services/subagent_services.hpp"
#include "qz/aiagent/services/thread_services.hpp"
#include "qz/aiagent/services/transcript_services.hpp"

namespace qz::aiagent {

// A service is one member, built from the resources where it is declared. The hydrated connection
// pieces work on the catalog's pool and the worker runtime's connection store.
struct AgentStoreServices {
  explicit AgentStoreServices(AgentStoreResources store, std::shared_ptr<CatalogPool> catalog_pool = nullptr,
                              qx::bridge::BridgeProviderHandle runtime = nullptr)
      : resources(std::move(store)), catalog(std::move(catalog_pool)), bridge(std::move(runtime)) {}

  AgentStoreResources resources;
  std::shared_ptr<CatalogPool> catalog;
  qx::bridge::BridgeProviderHandle bridge;

  ThreadListService thread_list = thread_list_service(resources);
  ThreadReadService thread_read = thread_read_service(resources);
  ThreadUpsertService thread_upsert = thread_upsert_service(resources);
  ThreadDeleteService thread_delete = thread_delete_service(resources);
  MessageListService message_list = message_list_service(resources);
  MessageInsertService message_insert = message_insert_service(resources);
  SessionItemGetService session_item_get = session_item_get_service(resources);
  SessionItemAddService session_item_add = session_item_add_service(resources);
  SessionItemPopService session_item_pop = session_item_pop_service(resources);
  SessionItemClearService session_item_clear = session_item_clear_service(resources);
  SkillEventInsertService skill_event_insert = skill_event_insert_service(resources);
  SkillEventListService skill_event_list = skill_event_list_service(resources);
  SkillTranscriptSubmitService transcript_submit = skill_transcript_submit_service(resources);
  SkillTranscriptReadService transcript_read = skill_transcript_read_service(resources);
  SubagentHistoryUpsertService subagent_upsert = subagent_history_upsert_service(resources);
  SubagentHistoryReadService subagent_read = subagent_history_read_service(resources);
  SubagentHistoryListService subagent_list = subagent_history_list_service(resources);
  SubagentHistoryDeleteService subagent_delete = subagent_history_delete_service(resources);
  ConnMetaListService conn_meta_list = conn_meta_list_service(resources);
  ConnMetaReadService conn_meta_read = conn_meta_read_service(resources);
  ConnMetaUpsertService conn_meta_upsert = conn_meta_upsert_service(resources);
  ConnEnrichmentService conn_enrichment = conn_enrichment_service(resources);
  ConnMetaCheckedService conn_meta_checked = conn_meta_checked_service(resources);
  ConnMetaRefreshService conn_meta_refresh = conn_meta_refresh_service(resources);
  HydratedTargetService hydrated_target = hydrated_target_service(catalog);
  HydratedCollectionService hydrated_collection = hydrated_collection_service(catalog);
  RegistryListService registry_list = registry_list_service(resources);
  RegistryReadService registry_read = registry_read_service(resources);
  RegistryUpsertService registry_upsert = registry_upsert_service(resources);
  RegistryDeleteService registry_delete = registry_delete_service(resources);
  EmbeddingListService embedding_list = embedding_list_service(resources);
  EmbeddingUpsertService embedding_upsert = embedding_upsert_service(resources);
  EmbeddingDeleteService embedding_delete = embedding_delete_service(resources);

  // The hydrated connection read, put together from its pieces for one request. Without a catalog
  // pool or a worker runtime it answers an internal error and reads nothing.
  HydratedConnectionService hydrated_connection() const;
};

using AgentStorePools = std::map<std::string, std::shared_ptr<AgentStorePool>, std::less<>>;

// The services over the pools by domain: "aiagent" (the store) and "apiserver" (the catalog, whose
// grants the grant source reads). A missing one fails with "service domain pool not configured" or
// "service read_connection pool not configured".
Result<AgentStoreServices> agent_store_services_build(const AgentStorePools& pools,
                                                      std::shared_ptr<qx::authz::SqlRbacSource> rbac,
                                                      qx::bridge::BridgeProviderHandle bridge);

} // namespace qz::aiagent
