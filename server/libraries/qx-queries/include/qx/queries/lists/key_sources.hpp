#pragma once
// Where the pages of the run listings are found for less than their views cost to read whole: the
// listing's own table, then its view without the columns computed from every run, cheapest first. A
// list whose statement reads a column of neither reads its whole view.

#include <span>

#include "qx/queries/lists/params.hpp"

namespace qx::objects {

std::span<const ListKeySource> execution_key_sources();
std::span<const ListKeySource> transaction_key_sources();
std::span<const ListKeySource> function_run_key_sources();
std::span<const ListKeySource> worker_key_sources();

} // namespace qx::objects
