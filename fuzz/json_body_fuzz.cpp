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
namespace records = qx::records;

namespace {

// Both outcomes are followed to their diagnostics: a record that reads is rendered in its debug
// form, and a failure has its detail built. Neither result is compared with anything, so only a
// crash or a sanitizer report fails the run.
template <class T> void read_body(std::string_view body) {
  auto value = dxo::from_json_text<T>(body);
  if (value)
    (void)dxo::debug_form(*value);
  else
    (void)value.error().detail();
}

using Reader = void (*)(std::string_view);
// The function pointers give every record type the same signature, so one byte can choose among
// the 23. A seed must start with a selector byte before its JSON: a bare `{` (123) would be
// consumed as 123 % 23 = 8, leaving `GroupCreate` a body without its opening brace.
constexpr Reader readers[] = {
    &read_body<records::Login>,
    &read_body<records::PasswordChange>,
    &read_body<records::UserCreate>,
    &read_body<records::UserUpdate>,
    &read_body<records::RoleCreate>,
    &read_body<records::RoleUpdate>,
    &read_body<records::PermissionCreate>,
    &read_body<records::SimplePermissionGrant>,
    &read_body<records::GroupCreate>,
    &read_body<records::GroupUpdate>,
    &read_body<records::ProjectCreate>,
    &read_body<records::ProjectUpdate>,
    &read_body<records::CollectionCreate>,
    &read_body<records::CollectionUpdate>,
    &read_body<records::ConnectionUpsert>,
    &read_body<records::FunctionRegister>,
    &read_body<records::FunctionUpdate>,
    &read_body<records::FunctionPatch>,
    &read_body<records::FunctionEnable>,
    &read_body<records::ExecutionRequest>,
    &read_body<records::ExecutionRequestInternal>,
    &read_body<records::UserRoleCreate>,
    &read_body<records::ResponseMessagePayload>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // `body` is a view into the fuzzer's buffer, which stays valid until this function returns, so
  // the typed read and the tree parse below can share it without a copy.
  auto [index, body] = qx::fuzz::choose(qx::fuzz::text(data, size), std::size(readers));
  readers[index](body);
  // The tree alone, as every JSON reader starts.
  (void)dxo::parse_json(body);
  return 0;
}
