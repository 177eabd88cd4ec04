/*
 * Stores a patch of an existing function version. The handler resolves the collection, checks the
 * right to develop the project, loads the version the body names as parent and confirms that it
 * belongs to the function in the URL. It then builds the patch row from the body and the parent,
 * inserts it and marks its bundle as registered.
 */
#include "qx/functions/patch.hpp"

#include <utility>

#include "qx/authz/rbac/layers.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/function_reads.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

namespace asio = boost::asio;

namespace {
using PatchCtx = FunctionPatchService::Ctx;
using PatchDb = queries::CatalogConnection;
using PatchError = records::CreateFunctionPatchError;

// The parent must be a version of the function the URL names, in its collection, and that function
// must not be deleted.
asio::awaitable<Result<void>> check_patch_parent(PatchDb& db, const records::FunctionDB& parent,
                                                 const objects::CollectionId& collection,
                                                 const objects::FunctionIdName& function) {
  // The order of the checks decides which error a parent with several problems gets: collection
  // first, then function, then deletion. The first two need no further database read.
  if (parent.collection_id != collection)
    co_return fail(PatchError{PatchError::Kind::WrongCollection, parent.id});
  // A reference by id is compared with the function's id. A reference by name is compared with the
  // name this parent version has, which may be an older name of the function.
  const bool same =
      function.is_id() ? *function.id() == parent.function_id : function.name()->str() == parent.name.str();
  if (!same)
    co_return fail(PatchError{PatchError::Kind::WrongFunction, parent.id});
  const objects::FunctionId function_id = parent.function_id;
  // The parent can be an old version whose own status does not show a later deletion, so the
  // current version is asked.
  QX_CO_TRY(auto current, co_await queries::current_function_version(db, function_id));
  if (current.status == objects::FunctionStatus::Deleted)
    co_return fail(PatchError{PatchError::Kind::DeletedParent, parent.id});
  co_return Result<void>{};
}

Result<records::FunctionPatchDB> patch_row(const records::FunctionDB& parent, const records::FunctionPatch& body,
                                           const records::RequestContext& context) {
  // Snippet and bundle come from the body, while runtime values and description fall back to the
  // parent's. A body without a description, sent for a parent described as "daily load", stores
  // "daily load".
  auto snippet = QX_TRY(stored_snippet("FunctionPatch", body.snippet));
  return records::FunctionPatchDB{
      .id = objects::FunctionVersionId::new_id(),
      .parent_function_version_id = parent.id,
      .function_id = parent.function_id,
      .collection_id = parent.collection_id,
      .snippet = std::move(snippet),
      .bundle_id = body.bundle_id,
      .runtime_values = body.runtime_values.value_or(parent.runtime_values),
      .description = body.description.value_or(parent.description),
      .defined_on = objects::AtTime(context.time),
      .defined_by_id = context.user_id,
      .status = objects::FunctionStatus::Active,
  };
}

asio::awaitable<Result<records::FunctionPatchRecord>> patch_function(PatchCtx& ctx) {
  const records::RequestContext& context = ctx.request.context;
  const records::FunctionParam& params = ctx.request.params;
  const records::FunctionPatch& body = ctx.request.body;
  PatchDb& db = *ctx.connection;

  QX_CO_TRY(auto collection, co_await projects::find_active_collection(db, params.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id)));
  const objects::FunctionVersionId parent_id = body.patch_of;
  // The parent is found by its id alone, without regard to the URL, so the check that follows has
  // to pass before anything is written.
  QX_CO_TRY(auto parent, co_await queries::function_version_of_id(db, parent_id));
  QX_CO_CHECK(co_await check_patch_parent(db, parent, collection.id, params.function));
  QX_CO_TRY(auto patch, patch_row(parent, body, context));
  QX_CO_CHECK(co_await queries::insert_function_patch(db, patch));
  // The collection id was copied from the parent, which has been checked to lie in the URL's
  // collection.
  QX_CO_CHECK(co_await queries::mark_bundle_registered(db, patch.bundle_id, patch.collection_id));
  co_return records::function_patch_from_row(patch).build();
}
} // namespace

FunctionPatchService function_patch_service(std::shared_ptr<database::ServingPool> pool,
                                            std::shared_ptr<authz::SqlRbacSource> rbac) {
  return FunctionPatchService(std::move(pool), std::move(rbac), patch_function);
}

} // namespace qx::functions

QX_SERVICE_ENVELOPE(qx::functions::FunctionPatchService);
