/*
 * Guards access to a held connection: dereferencing an emptied holder panics, while asking it for
 * a transaction answers null instead.
 */
#include "qx/tower/handler_ctx.hpp"

#include "qx/common/panic.hpp"

namespace qx::tower {

ApiConnection& ConnectionHolder::operator*() {
  if (!held_)
    common::panic("MutRef value already consumed");
  return *held_;
}

database::PgTransaction* ConnectionHolder::open_transaction() {
  if (!held_)
    return nullptr;
  database::PgTransaction* tx = held_->transaction();
  // A transaction that is no longer open counts as none.
  return tx != nullptr && tx->is_open() ? tx : nullptr;
}

} // namespace qx::tower
