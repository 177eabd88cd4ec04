#pragma once
// The agent store's request bodies in their array form: members with a default may be left off
// anywhere before a required one, so an array that ends early is refused at the position of the
// first required member it lacks, not at its own length.

#include <cstddef>
#include <expected>
#include <optional>
#include <type_traits>

#include <boost/mp11/algorithm.hpp>

#include "qx/objects/dxo/codec.hpp"
#include "qz/aiagent/services/conn_meta_services.hpp"
#include "qz/aiagent/services/embedding_services.hpp"
#include "qz/aiagent/services/message_services.hpp"
#include "qz/aiagent/services/registry_services.hpp"
#include "qz/aiagent/services/session_item_services.hpp"
#include "qz/aiagent/services/skill_event_services.hpp"
#include "qz/aiagent/services/subagent_services.hpp"
#include "qz/aiagent/services/thread_services.hpp"
#include "qz/aiagent/services/transcript_services.hpp"

namespace qz::aiagent {

template <class T> inline constexpr bool store_body = false;
template <> inline constexpr bool store_body<ThreadUpsert> = true;
template <> inline constexpr bool store_body<MessageInsert> = true;
template <> inline constexpr bool store_body<SessionAddItems> = true;
template <> inline constexpr bool store_body<TranscriptSubmit> = true;
template <> inline constexpr bool store_body<SubagentUpsert> = true;
template <> inline constexpr bool store_body<SkillEventInsert> = true;
template <> inline constexpr bool store_body<DocUpsert> = true;
template <> inline constexpr bool store_body<ConnEnrichmentUpsert> = true;
template <> inline constexpr bool store_body<RegistryUpsert> = true;
template <> inline constexpr bool store_body<EmbeddingUpsert> = true;

// The position of the first member without a default at or after `from`, or none.
template <class T> std::optional<std::size_t> first_required_from(std::size_t from) {
  namespace dxo = qx::objects::dxo;
  std::optional<std::size_t> found;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<boost::mp11::mp_size<dxo::members_of<T>>::value>>([&](auto I) {
    using M = dxo::member_type<T, boost::mp11::mp_at_c<dxo::members_of<T>, I>>;
    if (!found && I >= from && !dxo::is_optional<M>::value && !dxo::record_key_defaulted<T>(dxo::keys_of<T>[I]))
      found = I;
  });
  return found;
}

// Found by the codec for the bodies above; every other check is the codec's own. An array longer than
// the record is a decoding failure here, where the other bodies take it for a syntax error.
template <class T>
requires store_body<T> std::expected<T, qx::objects::dxo::ReadError> read_node(const qx::objects::dxo::Node& node,
                                                                               std::type_identity<T>) {
  namespace dxo = qx::objects::dxo;
  constexpr std::size_t n = boost::mp11::mp_size<dxo::members_of<T>>::value;
  if (node.kind == dxo::Node::Kind::Array && node.items.size() > n)
    return std::unexpected(dxo::invalid_length(node.items.size(), dxo::fewer_elements, node.items[n].pos));
  if (node.kind == dxo::Node::Kind::Array && node.items.size() < n)
    if (auto required = first_required_from<T>(node.items.size()))
      return std::unexpected(dxo::invalid_length(*required, dxo::detail::length_expectation<T>(n), node.end));
  return dxo::detail::read_record<T>(node);
}

} // namespace qz::aiagent
