/*
 * Expands the decoder macro once for each record in the catalog's list.
 */
#include "qx/schema/row_decoders.hpp"

namespace qx::database {
#define QX_DEFINE_CATALOG_ROW_DECODER(Record) QX_CATALOG_ROW_DECODER(, Record)
QX_CATALOG_ROW_RECORDS(QX_DEFINE_CATALOG_ROW_DECODER)
#undef QX_DEFINE_CATALOG_ROW_DECODER
} // namespace qx::database
