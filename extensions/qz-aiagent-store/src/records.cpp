#include "qz/aiagent/records.hpp"

namespace qz::aiagent {

namespace {
std::atomic<const DaoDescriptorRegistry::Node*> registry_head{nullptr};

// Registers its kind's builder while the program starts.
template <class Dao> struct Registration {
  DaoDescriptorRegistry::Node node{&dao_descriptor<Dao>};
  Registration() { DaoDescriptorRegistry::add(node); }
};

// In this order; the registry lists them the other way round.
Registration<SkillTranscriptDao> skill_transcript;
Registration<SkillEventDao> skill_event;
Registration<ThreadDao> thread;
Registration<MessageDao> message;
Registration<LlmSessionItemDao> llm_session_item;
Registration<EmbeddingDao> embedding;
Registration<EmbeddingRowDao> embedding_row;
Registration<RegistryDao> registry;
Registration<RegistryRowDao> registry_row;
Registration<SubagentHistoryDao> subagent_history;
Registration<ConnMetaDao> conn_meta;
} // namespace

void DaoDescriptorRegistry::add(Node& node) {
  const Node* head = registry_head.load(std::memory_order_relaxed);
  do
    node.next = head;
  while (!registry_head.compare_exchange_weak(head, &node, std::memory_order_release, std::memory_order_relaxed));
}

std::vector<DaoDescriptorRegistry::Builder> DaoDescriptorRegistry::builders() {
  std::vector<Builder> out;
  for (const Node* n = registry_head.load(std::memory_order_acquire); n != nullptr; n = n->next)
    out.push_back(n->build);
  return out;
}

} // namespace qz::aiagent
