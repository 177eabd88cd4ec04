#pragma once
// The calling user: their user row and every role assigned to them. Any authenticated caller may
// read their own record; the enabled, system and must-change flags are reported, not enforced.

#include <memory>

#include "qx/database/serving.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/system_payloads.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access {

using UserInfoService = tower::ContextService<records::ReadRequest<>, records::UserInfo, tower::ProvideService<>,
                                              tower::ConnectionService, tower::SystemScopeService>;

UserInfoService user_info_service(std::shared_ptr<database::ServingPool> pool);

} // namespace qx::access

QX_SERVICE_ENVELOPE(extern, qx::access::UserInfoService);
