#pragma once
// Memory that a burst of work took, given back to the system once the burst is over. The program
// may link mimalloc (the server does) or run on the C library's allocator; both keep what was freed
// for reuse, and neither gives it back on its own from a thread that has gone quiet.

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace qx::common {

// Sets the C library's allocator, when it serves malloc, to map large blocks on their own, so that
// freeing them returns them. Once per process.
void tune_allocator();

// Gives back to the system what the allocator holds free for the calling thread: under mimalloc the
// thread's own heap (each thread has one, so every thread that took part in a burst calls this; the
// thread's next allocation starts a new one), under the C library's allocator the free memory of
// every arena (at most once a second, whoever asks). Takes a few milliseconds after a burst: call it
// when a thread has gone quiet.
void release_free_memory();

// Runs on an event loop's own thread for as long as the loop runs: once a burst of its work is over
// (`work_done`, the count of what the thread has done, moved, then stayed put for a second), the
// thread gives back what its allocator holds free of it (release_free_memory). Ends when the loop
// stops.
boost::asio::awaitable<void> release_after_bursts(std::function<std::uint64_t()> work_done);

} // namespace qx::common
