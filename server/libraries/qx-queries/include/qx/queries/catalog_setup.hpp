#pragma once
// The statements of the catalog's set-up outside its schema scripts: whether a schema holds a catalog,
// and a setting that lasts as long as the set-up's transaction.

#include <string>

#include "qx/queries/text_statements.hpp"

namespace qx::queries {

// One row when the schema has the catalog's system table.
TextStatement catalog_system_table_in(std::string schema);

// Sets the named setting to the value until the transaction ends.
TextStatement transaction_setting(std::string name, std::string value);

} // namespace qx::queries
