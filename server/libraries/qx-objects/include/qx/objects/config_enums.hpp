#pragma once
// The enumerations of the server configuration, written exactly as their texts (case matters).

#include "qx/objects/types/basic/typed_enum.hpp"

namespace qx::objects {

// clang-format off
#define QX_TRANSACTION_BY(V) V(Function, "Function") V(Collection, "Collection")
QX_TYPED_ENUM(TransactionBy, QX_TRANSACTION_BY, "How function runs are grouped into transactions.")
#undef QX_TRANSACTION_BY

#define QX_ORCHESTRATOR(V) V(Supervisor, "supervisor") V(Kubernetes, "kubernetes")
QX_TYPED_ENUM(Orchestrator, QX_ORCHESTRATOR, "The worker runtime.")
#undef QX_ORCHESTRATOR

#define QX_SECURITY_MODE(V) V(Simple, "simple") V(Rbac, "rbac")
QX_TYPED_ENUM(SecurityMode, QX_SECURITY_MODE, "The security mode of the instance.")
#undef QX_SECURITY_MODE
// clang-format on

} // namespace qx::objects
