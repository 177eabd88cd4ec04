#include "qx/common/memory.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dlfcn.h>
#include <malloc.h>
#include <mimalloc.h>

namespace qx::common {

namespace {

// The allocators under the process. mimalloc is looked up rather than linked: the libraries and
// their tests run on the C library's allocator, the server on mimalloc, and a server started with
// the C library's malloc preloaded (bench/memory_bench.sh) on both when operator new stays
// mimalloc's, or on the C library's alone.
struct Allocators {
  // Set when mimalloc serves malloc or operator new.
  decltype(&mi_collect) collect = nullptr;
  decltype(&mi_thread_done) thread_done = nullptr;
  bool c_library_malloc = true;
};

const Allocators& allocators() {
  static const Allocators found = [] {
    Allocators a;
    auto collect = reinterpret_cast<decltype(&mi_collect)>(::dlsym(RTLD_DEFAULT, "mi_collect"));
    auto thread_done = reinterpret_cast<decltype(&mi_thread_done)>(::dlsym(RTLD_DEFAULT, "mi_thread_done"));
    auto in_heap = reinterpret_cast<decltype(&mi_is_in_heap_region)>(::dlsym(RTLD_DEFAULT, "mi_is_in_heap_region"));
    if (collect == nullptr || thread_done == nullptr || in_heap == nullptr)
      return a;
    void* c_block = std::malloc(64);
    auto cpp_block = std::make_unique<char[]>(64);
    a.c_library_malloc = !in_heap(c_block);
    std::free(c_block);
    if (!a.c_library_malloc || in_heap(cpp_block.get())) {
      a.collect = collect;
      a.thread_done = thread_done;
    }
    return a;
  }();
  return found;
}

} // namespace

void tune_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (allocators().c_library_malloc) {
      // Blocks of 128 KiB and more (request bodies, streaming buffers) are mapped on their own and
      // unmapped when freed. The default threshold rises with every such block freed, until bodies of
      // megabytes stay in arenas that bursts fragment: four rounds of 2 MiB bodies of
      // bench/memory_bench.sh left 1.7 GB resident, 64 MB with the arenas trimmed after each burst,
      // 41 MB with this too (31 MB idle).
      ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    }
  });
}

void release_free_memory() {
  const Allocators& a = allocators();
  if (a.collect != nullptr) {
    // mimalloc decommits the pages freed inside a segment 25 ms later, but only when the thread
    // allocates there again: a thread gone quiet keeps them. Collecting frees its cached pages and
    // segments; handing its heap over as a thread's that ended (its segments abandoned, their free
    // parts decommitted at once, their live blocks freed as usual by whoever frees them, the segments
    // reclaimed by the next thread that needs one) returns the rest, and the thread's next allocation
    // starts a new heap. Deciding at every free instead (a delay of 0) costs a system call and a
    // page fault per page reused: three times the system time per request under load.
    a.collect(true);
    a.thread_done();
  }
  if (!a.c_library_malloc)
    return;
  // Every arena at once: once is enough when several quiet threads ask together.
  static std::atomic<std::int64_t> last_trim{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = last_trim.load(std::memory_order_relaxed);
  if (now - last < 1 || !last_trim.compare_exchange_strong(last, now, std::memory_order_relaxed))
    return;
  ::malloc_trim(0);
}

boost::asio::awaitable<void> release_after_bursts(std::function<std::uint64_t()> work_done) {
  namespace asio = boost::asio;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::uint64_t seen = work_done();
  bool busy = false;
  while (true) {
    tick.expires_after(std::chrono::seconds(1));
    if (auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable)); ec)
      co_return;
    const std::uint64_t now = work_done();
    if (now != seen) {
      seen = now;
      busy = true;
    } else if (busy) {
      busy = false;
      release_free_memory();
    }
  }
}

} // namespace qx::common
