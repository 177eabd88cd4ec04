#include <cstddef>
#include <new>
#include <string_view>

#include <mimalloc.h>

#include "apiserver.hpp"
#include "qx/tables/sample_process.hpp"

// The program's operator new is mimalloc's, with the standard failure: mimalloc's own ends the
// process when memory cannot be had. A table sample's engine runs under a memory limit, and there a
// value of a few hundred megabytes that could not be copied killed the engine (signal 6) where the
// engine reports std::bad_alloc as running out of memory. A sanitizer's runtime has an operator new
// of its own, which stays.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
void* allocate(std::size_t size, std::size_t alignment) {
  while (true) {
    void* block = alignment == 0 ? mi_new_nothrow(size) : mi_new_aligned_nothrow(size, alignment);
    if (block != nullptr)
      return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr)
      throw std::bad_alloc();
    handler();
  }
}
} // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
#endif

int main(int argc, char** argv) {
  // The server starts its own program under this name for each table sample's engine.
  if (argc > 0 && std::string_view(argv[0]) == qx::tables::sample_engine_name)
    return qx::tables::sample_engine_main(argc, argv);
  return qx::server::apiserver_main(argc, argv);
}
