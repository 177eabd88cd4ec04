#pragma once
// Table samples run their engine in processes of their own, each under a memory limit that covers
// whatever a query builds: the engine's own limit holds only for its buffers, not for the values a
// query makes, and a value of a gigabyte took the server's memory with it. A sample's process runs
// one sample and ends; what it costs the machine ends with it.

#include <cstdint>
#include <memory>
#include <string_view>

namespace qx::tables {

// The program name a sample's process is started under: the server's own program, started under
// this name, runs one sample (`sample_engine_main`) instead of the server.
inline constexpr std::string_view sample_engine_name = "qx-sample-engine";

// The body of a sample's process: its arguments are the name above and its memory limit in bytes.
// It reads one sample's request on standard input and answers on standard output. Its exit status.
int sample_engine_main(int argc, char** argv);

// The most memory of one sample's process, and its text in answers.
inline constexpr std::uint64_t sample_process_memory = std::uint64_t{1} << 30;
inline constexpr std::string_view sample_process_memory_text = "1GiB";

// The processes of samples, started ahead of need from the server's own program.
class SampleProcesses;
std::shared_ptr<SampleProcesses> sample_processes();

} // namespace qx::tables
