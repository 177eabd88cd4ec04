#include <string_view>

#include "apiserver.hpp"
#include "qx/tables/sample_process.hpp"

int main(int argc, char** argv) {
  // The server starts its own program under this name for each table sample's engine.
  if (argc > 0 && std::string_view(argv[0]) == qx::tables::sample_engine_name)
    return qx::tables::sample_engine_main(argc, argv);
  return qx::server::apiserver_main(argc, argv);
}
