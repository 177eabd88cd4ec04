// Worker messages: the YAML request messages of the queue folder, read back as the dispatcher does
// (and a message that reads must read again from the text written for it), and the JSON response
// messages that workers post to the internal API.

#include <cstdlib>
#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "qx/bridge/messages.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/dxo/debug_form.hpp"
#include "qx/records/worker_messages.hpp"

namespace dxo = qx::objects::dxo;
namespace records = qx::records;
namespace bridge = qx::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [index, input] = qx::fuzz::choose(qx::fuzz::text(data, size), 2);
  if (index == 0) {
    auto message = bridge::read_request_message(input);
    if (!message)
      return 0;
    std::string written;
    try {
      written = bridge::request_message_yaml(*message);
      (void)bridge::request_message_yaml_redacted(*message);
    } catch (const std::exception&) {
      return 0; // the emitter's refusal is the writer's documented failure
    }
    if (!bridge::read_request_message(written))
      std::abort();
    return 0;
  }
  auto response = dxo::from_json_text<records::ResponseMessagePayload>(input);
  if (response)
    (void)dxo::debug_form(*response);
  return 0;
}
