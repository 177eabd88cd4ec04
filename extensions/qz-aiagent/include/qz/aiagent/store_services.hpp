#pragma once
// Every agent-store service, built once at start-up from the store's resources and shared by the
// store's routes. Each route copies its service; copies share the service's composition.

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
// read works on the catalog and the worker runtime's connection store instead of the agent store.
struct AgentStoreServices {
  AgentStoreServices(AgentStoreResources store, std::shared_ptr<qx::database::ServingPool> catalog_pool,
                     qx::bridge::BridgeProviderHandle bridge_provider)
      : resources(std::move(store)), catalog(std::move(catalog_pool)), bridge(std::move(bridge_provider)) {}

  AgentStoreResources resources;
  std::shared_ptr<qx::database::ServingPool> catalog;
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
  HydratedConnectionService hydrated_conn{hydrated_target_service(catalog), hydrated_collection_service(catalog),
                                          bridge};
  ConnMetaUpsertService conn_meta_upsert = conn_meta_upsert_service(resources);
  ConnEnrichmentService conn_enrichment = conn_enrichment_service(resources);
  ConnMetaCheckedService conn_meta_checked = conn_meta_checked_service(resources);
  ConnMetaRefreshService conn_meta_refresh = conn_meta_refresh_service(resources);
  RegistryListService registry_list = registry_list_service(resources);
  RegistryReadService registry_read = registry_read_service(resources);
  RegistryUpsertService registry_upsert = registry_upsert_service(resources);
  RegistryDeleteService registry_delete = registry_delete_service(resources);
  EmbeddingListService embedding_list = embedding_list_service(resources);
  EmbeddingUpsertService embedding_upsert = embedding_upsert_service(resources);
  EmbeddingDeleteService embedding_delete = embedding_delete_service(resources);
};

} // namespace qz::aiagent
