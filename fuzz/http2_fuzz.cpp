// HTTP/2 frames after the client preface, as the server reads them: settings, headers (HPACK),
// continuations, data, window updates, resets, pings and goaway.

#include <string>

#include "fuzz_support.hpp"
#include "http_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(qx::fuzz::text(data, size));
  qx::fuzz::serve_bytes(bytes);
  return 0;
}
