#include "qz/aiagent/lists.hpp"

#include "qx/objects/lists/value_type.hpp"
#include "qx/objects/types/basic/optional_text.hpp"
#include "qx/queries/lists/filter.hpp"
#include "qx/queries/lists/params.hpp"

namespace qz::aiagent {

namespace {

using objects::ListField;
using objects::ListValueType;
using objects::TypedSqlValue;
namespace cap = objects::list_capability;

template <class T> Result<std::unique_ptr<TypedSqlValue>> parse_value(std::string_view text) {
  auto value = T::from_text(text);
  if (!value)
    return std::unexpected(std::move(value).error());
  return std::make_unique<AgentSqlValue<T>>(std::move(*value), false);
}

// "" and "~" are none; "~~x" reads "~x"; any other text is taken whole.
template <class T> Result<std::unique_ptr<TypedSqlValue>> parse_optional_value(std::string_view text) {
  std::optional<std::string_view> present = objects::optional_from_text(text);
  if (!present)
    return std::make_unique<AgentSqlValue<T>>(std::nullopt, true);
  auto value = T::from_text(*present);
  if (!value)
    return std::unexpected(std::move(value).error());
  return std::make_unique<AgentSqlValue<T>>(std::move(*value), true);
}

template <class T> constexpr ListValueType value_type{T::type_name, false, T::sql_kind, &parse_value<T>};
template <class T>
constexpr ListValueType optional_value_type{T::type_name, true, T::sql_kind, &parse_optional_value<T>};
constexpr ListValueType at_time = objects::list_value_type<AtTime>;
constexpr ListValueType optional_at_time = objects::optional_list_value_type<AtTime>;

constexpr ListField thread_fields[] = {
    {"thread_id", "thread_id", value_type<ThreadId>, cap::pagination_by},
    {"last_updated", "last_updated", at_time, cap::order_by},
};
constexpr ListField message_fields[] = {
    {"message_id", "message_id", value_type<MessageId>, cap::pagination_by},
    {"ts", "ts", at_time, cap::order_by},
};
constexpr ListField session_item_fields[] = {
    {"seq", "seq", value_type<Seq>, cap::pagination_by},
};
constexpr ListField skill_event_fields[] = {
    {"event_id", "event_id", value_type<EventId>, cap::pagination_by},
    {"session_id", "session_id", value_type<SessionId>, cap::filter},
    {"skill_id", "skill_id", value_type<SkillId>, cap::filter},
    {"category", "category", optional_value_type<Category>, cap::filter},
    {"ts", "ts", at_time, cap::filter | cap::order_by},
};
constexpr ListField subagent_history_fields[] = {
    {"session_id", "session_id", value_type<SessionId>, cap::pagination_by},
    {"updated_at", "updated_at", at_time, cap::order_by},
    {"parent_run_id", "parent_run_id", optional_value_type<ParentRunId>, cap::filter},
};
constexpr ListField conn_meta_fields[] = {
    {"connection_id", "connection_id", objects::list_value_type<ConnectionId>, cap::pagination_by},
    {"conn_name", "conn_name", value_type<ConnName>, cap::order_by},
    {"needs_embedding", "needs_embedding", value_type<NeedsEmbedding>, cap::filter},
    {"checked_on", "checked_on", optional_at_time, cap::filter},
    {"classified_on", "classified_on", optional_at_time, cap::filter},
    {"embedded_on", "embedded_on", optional_at_time, cap::filter},
};
constexpr ListField registry_fields[] = {
    {"id", "id", value_type<RegistryRowId>, cap::pagination_by},
    {"kind", "kind", value_type<Kind>, cap::filter},
    {"system", "system", value_type<System>, cap::filter},
    {"doc_id", "doc_id", value_type<DocId>, cap::filter},
    {"updated_on", "updated_on", at_time, cap::filter},
    {"needs_embedding", "needs_embedding", value_type<NeedsEmbedding>, cap::filter},
    {"embedded_on", "embedded_on", optional_at_time, cap::filter},
};
constexpr ListField embedding_fields[] = {
    {"id", "id", value_type<EmbeddingRowId>, cap::pagination_by},
    {"kind", "kind", value_type<Kind>, cap::filter},
    {"system", "system", value_type<System>, cap::filter},
    {"doc_id", "doc_id", value_type<DocId>, cap::filter},
    {"embed_model", "embed_model", value_type<EmbedModel>, cap::filter},
    {"updated_on", "updated_on", at_time, cap::filter},
};

constexpr objects::ListDefinition definitions[] = {
    {"qz_services::ai_agent::dao::thread::definitions::ThreadRead", "thread", "thread_id", thread_fields},
    {"qz_services::ai_agent::dao::message::definitions::MessageRead", "message", "message_id", message_fields},
    {"qz_services::ai_agent::dao::session::definitions::SessionItemRead", "llm_session_item", "seq",
     session_item_fields},
    {"qz_services::ai_agent::dao::skill_event::definitions::SkillEventRead", "skill_event", "event_id",
     skill_event_fields},
    {"qz_services::ai_agent::dao::subagent::definitions::SubagentHistoryRead", "subagent_history", "session_id",
     subagent_history_fields},
    {"qz_services::ai_agent::dao::conn_meta::definitions::ConnMetaRead", "conn_meta", "connection_id",
     conn_meta_fields},
    {"qz_services::ai_agent::dao::registry::definitions::RegistryRead", "registry", "id", registry_fields},
    {"qz_services::ai_agent::dao::registry::definitions::EmbeddingRead", "embeddings", "id", embedding_fields},
};

} // namespace

const objects::ListDefinition& list_definition(AgentList list) { return definitions[static_cast<std::size_t>(list)]; }

Result<std::vector<FilterCondition>> list_filters_to_condition(AgentList list, std::span<const std::string> filters) {
  const auto& definition = list_definition(list);
  std::vector<FilterCondition> out;
  out.reserve(filters.size());
  for (const std::string& filter : filters) {
    auto condition = QX_TRY(objects::list_filter_to_condition(definition, filter));
    std::string_view column = condition.column;
    out.push_back({column, std::move(condition)});
  }
  return out;
}

Result<std::string_view> order_by_column(AgentList list, std::string_view field) {
  return list_definition(list).order_column(field);
}

Result<objects::ListQueryParams> list_query_params(AgentList list, const objects::ListParams& params) {
  const objects::ListReaders readers{
      [list](std::span<const std::string> filters) -> Result<std::vector<objects::ListCondition>> {
        auto pairs = QX_TRY(list_filters_to_condition(list, filters));
        std::vector<objects::ListCondition> conditions;
        conditions.reserve(pairs.size());
        for (FilterCondition& pair : pairs)
          conditions.push_back(std::move(pair.condition));
        return conditions;
      },
      [list](std::string_view field) { return order_by_column(list, field); }};
  return objects::ListQueryParams::build(params, list_definition(list), readers);
}

} // namespace qz::aiagent
