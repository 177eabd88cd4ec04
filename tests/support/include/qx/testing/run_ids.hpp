#pragma once
// Logical run ids for tests that need a few distinct ones, and the texts of a list of ids.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "qx/objects/types/basic/id.hpp"

namespace qx::testing {

// The dated run id of counter `n` (from 1).
inline objects::LogicalFunctionRunId dated_run_id(int n) {
  return objects::LogicalFunctionRunId::parse(fmt::format("fr20270102-{:010}", n)).value();
}

template <class Id> std::vector<std::string> id_texts(const std::vector<Id>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const Id& id : ids)
    out.emplace_back(id.text());
  return out;
}

} // namespace qx::testing
