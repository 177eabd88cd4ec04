#pragma once
// The service handles that route handlers call: one shared, immutable record per service area, built
// once at start-up. A handler keeps a copy of the context; copying it only shares the areas.

#include <memory>

#include "qx/bridge/provider.hpp"
#include "qx/services/collections/collection_read.hpp"
#include "qx/services/collections/connection_read.hpp"
#include "qx/services/functions/bundle_upload.hpp"
#include "qx/services/functions/enable.hpp"
#include "qx/services/system/runtime_info_service.hpp"
#include "qx/services/system/server_status_service.hpp"
#include "qx/services/system/user_info_service.hpp"
#include "qx/services/tables/table_schema.hpp"

namespace qx::apiserver {

struct AuthServices {
  services::UserInfoService user_info;
};

struct CollectionServices {
  services::CollectionReadService read;
  struct ConnectionRead {
    services::ConnectionReadService service;
    bridge::BridgeProviderHandle bridge;
  } connection_read;
};

struct ExecutionServices {
  services::RuntimeInfoService runtime_info;
};

struct FunctionServices {
  services::FunctionEnableService enable;
  services::BundleUploadService upload;
};

struct SystemServices {
  services::ServerStatusService status;
};

struct TableServices {
  services::TableSchemaService schema;
};

// The areas in their fixed order; the areas of services not built here come with their services.
struct ApiServerContext {
  std::shared_ptr<const AuthServices> auth;
  std::shared_ptr<const CollectionServices> collection;
  std::shared_ptr<const ExecutionServices> execution;
  std::shared_ptr<const FunctionServices> function;
  std::shared_ptr<const SystemServices> system;
  std::shared_ptr<const TableServices> table;
};

} // namespace qx::apiserver
