/*
 * Appends the schema components of a registry read's ten value types to the caller's list, keeping
 * what is already there and filtering no duplicates.
 */
#include "qz/aiagent/type_schemas.hpp"

namespace qz::aiagent {

void registry_read_components(std::vector<SchemaComponent>& out) {
  out.insert(out.end(), {schema_component<Kind>(), schema_component<System>(), schema_component<DocId>(),
                         schema_component<Payload>(), schema_component<Tombstone>(), schema_component<AtTime>(),
                         schema_component<NeedsEmbedding>(), schema_component<std::optional<AtTime>>(),
                         schema_component<Enabled>(), schema_component<RegistryRowId>()});
}

} // namespace qz::aiagent
