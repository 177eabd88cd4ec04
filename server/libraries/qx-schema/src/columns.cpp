#include "qx/schema/columns.hpp"

#include "qx/records/access_rows.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/permissions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"

namespace qx::objects {

// Every form's columns are derived and checked once, when the library compiles (with every record's
// description in sight): a part form naming a
// member its record lacks, an empty or a repeated identifier fails the build here.
static_assert([]<class... F>(CatalogFormList<F...>) { return (detail::valid_form<F>() && ...); }(AllCatalogForms{}));

} // namespace qx::objects
