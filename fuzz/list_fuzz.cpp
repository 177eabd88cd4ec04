// The list grammar of every listing: a query string's filters, order-by, cursors and length, checked
// against the listing and rendered into its keyset statement. Whatever the client wrote, the
// statement's text names only the listing's own columns and binds every value as a parameter.

#include <cstdlib>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "qx/objects/dxo/query.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/filter.hpp"
#include "qx/queries/lists/params.hpp"

namespace objects = qx::objects;

namespace {

const objects::ListDefinition* const definitions[] = {
    &objects::kelvane_list_definition,
    &objects::transaction_list_definition,
    &objects::execution_list_definition,
    &objects::worker_list_definition,
    &objects::project_list_definition,
    &objects::collection_list_definition,
    &objects::user_list_definition,
    &objects::user_role_list_definition,
    &objects::group_list_definition,
    &objects::role_list_definition,
    &objects::permission_list_definition,
    &objects::function_list_definition,
    &objects::function_version_list_definition,
    &objects::function_patch_list_definition,
    &objects::table_list_definition,
    &objects::table_data_version_list_definition,
    &objects::function_run_list_definition,
};

void erase_all(std::string& text, std::string_view part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, part.size());
}

// Fails the run when the statement holds anything of the client's: a quoted text other than the
// fixed ones, a comment or statement break, or an identifier that is not the listing's.
void check_statement(const objects::ListDefinition& definition, const objects::SqlStatement& statement) {
  std::set<std::string, std::less<>> names{std::string(definition.source), std::string(definition.natural_id)};
  for (const auto& field : definition.fields)
    names.emplace(field.column);
  std::string text = statement.text;
  erase_all(text, "ESCAPE '\\'");
  erase_all(text, "'milliseconds'");
  if (text.find_first_of("';") != std::string::npos || text.find("--") != std::string::npos ||
      text.find("/*") != std::string::npos)
    std::abort();
  for (auto open = text.find('"'); open != std::string::npos; open = text.find('"', open)) {
    const auto close = text.find('"', open + 1);
    if (close == std::string::npos || !names.contains(std::string_view(text).substr(open + 1, close - open - 1)))
      std::abort();
    open = close + 1;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [index, rest] = qx::fuzz::choose(qx::fuzz::text(data, size), 2 * std::size(definitions));
  const objects::ListDefinition& definition = *definitions[index / 2];
  const auto natural = index % 2 == 0 ? objects::ListDirection::Asc : objects::ListDirection::Desc;
  auto params = objects::ListParams::from_query(objects::dxo::parse_query_string(rest));
  if (!params)
    return 0;
  auto query = objects::ListQueryParams::build(*params, definition, natural);
  if (!query) {
    (void)query.error().message();
    return 0;
  }
  check_statement(definition, query->select());
  (void)query->select().param_texts();
  (void)query->limit();
  return 0;
}
