#pragma once
// Memory that a burst of work took, given back to the system once the burst is over. The program
// may link mimalloc (the server does) or run on the C library's allocator; both keep what was freed
// for reuse, and neither gives it back on its own from a thread that has gone quiet.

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

} // namespace qx::common
