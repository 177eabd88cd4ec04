// JSON request bodies read into the records the routes take: the text, then the record, then the
// record's diagnostic form that the trace writes.

#include <string>

#include "fuzz_support.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/dxo/debug_form.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/function_bodies.hpp"
#include "qx/records/worker_messages.hpp"

namespace dxo = qx::objects::dxo;

namespace {

template <class T> void read_body(std::string_view body) {
  auto value = dxo::read_json_body<T>("application/json", body);
  if (value)
    (void)dxo::debug_form(*value);
  else
    (void)value.error().message();
}

using Reader = void (*)(std::string_view);
constexpr Reader readers[] = {
    &read_body<dxo::Login>,
    &read_body<dxo::PasswordChange>,
    &read_body<dxo::UserCreate>,
    &read_body<dxo::UserUpdate>,
    &read_body<dxo::RoleCreate>,
    &read_body<dxo::RoleUpdate>,
    &read_body<dxo::PermissionCreate>,
    &read_body<dxo::SimplePermissionGrant>,
    &read_body<dxo::GroupCreate>,
    &read_body<dxo::GroupUpdate>,
    &read_body<dxo::ProjectCreate>,
    &read_body<dxo::ProjectUpdate>,
    &read_body<dxo::CollectionCreate>,
    &read_body<dxo::CollectionUpdate>,
    &read_body<dxo::ConnectionUpsert>,
    &read_body<dxo::FunctionRegister>,
    &read_body<dxo::FunctionUpdate>,
    &read_body<dxo::FunctionPatch>,
    &read_body<dxo::FunctionEnable>,
    &read_body<dxo::ExecutionRequest>,
    &read_body<dxo::ExecutionRequestInternal>,
    &read_body<dxo::UserRoleCreate>,
    &read_body<dxo::ResponseMessagePayload>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [index, body] = qx::fuzz::choose(qx::fuzz::text(data, size), std::size(readers));
  readers[index](body);
  // The tree alone, as every JSON reader starts.
  (void)dxo::parse_json(body);
  return 0;
}
