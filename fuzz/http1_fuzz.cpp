// HTTP/1.1 request heads and bodies, pipelined on one connection, as the server reads them.

#include "fuzz_support.hpp"
#include "http_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::serve_bytes(qx::fuzz::text(data, size));
  return 0;
}
