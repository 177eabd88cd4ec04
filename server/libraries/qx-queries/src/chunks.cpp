/*
 * Logs a warning when a query has more values than MAX_QUERY_PARAMS, and stays silent at or below
 * it.
 */
#include "qx/queries/chunks.hpp"

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"

namespace qx::queries {

void warn_chunked_query(std::string_view entity, std::size_t values) {
  if (values <= MAX_QUERY_PARAMS)
    return;
  // Rounds up: with a maximum of 100, 250 values give 2 + 1 = 3 chunks.
  const std::size_t chunks = values / MAX_QUERY_PARAMS + (values % MAX_QUERY_PARAMS != 0 ? 1 : 0);
  static spdlog::logger& log = common::log_target("qx_queries::primitives::chunked");
  log.warn("Chunked query exceeded MAX_QUERY_PARAMS entity={} values={} max={} chunks={}", entity, values,
           MAX_QUERY_PARAMS, chunks);
}

} // namespace qx::queries
