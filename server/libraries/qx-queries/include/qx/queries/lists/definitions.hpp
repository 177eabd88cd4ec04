/*
 * Declares, without defining, one shared constant per listing, for ListQueryParams::build to take
 * by reference when it turns a list request into a keyset statement.
 */
#pragma once
// The list definition of every listing of the catalog.

#include "qx/objects/lists/definition.hpp"

namespace qx::objects {

// Runs, projects and identities.
extern const ListDefinition kelvane_list_definition;
// ListQueryParams refers to its definition through a plain pointer, which the static storage of
// these objects keeps valid.
extern const ListDefinition transaction_list_definition;
extern const ListDefinition execution_list_definition;
extern const ListDefinition worker_list_definition;
extern const ListDefinition project_list_definition;
extern const ListDefinition collection_list_definition;
extern const ListDefinition user_list_definition;
extern const ListDefinition user_role_list_definition;
extern const ListDefinition group_list_definition;

// Catalog entities.
extern const ListDefinition role_list_definition;
// A const at namespace scope has internal linkage by default, so the source defining one must see
// its extern declaration, or users fail to link.
extern const ListDefinition permission_list_definition;
extern const ListDefinition function_list_definition;
extern const ListDefinition function_version_list_definition;
extern const ListDefinition function_patch_list_definition;
extern const ListDefinition table_list_definition;
extern const ListDefinition table_data_version_list_definition;
extern const ListDefinition function_run_list_definition;

} // namespace qx::objects
