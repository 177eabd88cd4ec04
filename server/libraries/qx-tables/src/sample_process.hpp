#pragma once
// The server's side of the samples' processes: a few started ahead of need, each handed out once,
// its request written and its answer read while the sample's watch is asked whether to stop; a
// process stopped, given up or no longer needed is killed and reaped.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "qx/tables/sample_process.hpp"
#include "sample_engine.hpp"

namespace qx::tables {

// One started sample process and the socket that is its standard input and output. Killed and
// reaped with the object unless it ended first.
class EngineProcess {
public:
  EngineProcess(pid_t pid, int socket) : pid_(pid), socket_(socket) {}
  EngineProcess(EngineProcess&& other) noexcept;
  EngineProcess& operator=(EngineProcess&&) = delete;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess();

  int socket() const { return socket_; }
  // Whether it ended already (a spare that could not start its engine).
  bool ended();
  // Waits for its end; the status as waitpid gives it.
  int reap();

private:
  pid_t pid_;
  int socket_;
  bool reaped_ = false;
};

class SampleProcesses {
public:
  explicit SampleProcesses(std::size_t spares) : count_(spares) {}
  // Waits for the starts on their way; the spares are killed.
  ~SampleProcesses();
  SampleProcesses(const SampleProcesses&) = delete;
  SampleProcesses& operator=(const SampleProcesses&) = delete;

  // A process of its own for one sample: a spare if one is ready, else one started now. None are
  // started before the first is asked for.
  std::expected<EngineProcess, std::string> take();

private:
  void refill();

  const std::size_t count_;
  std::mutex mutex_;
  std::vector<EngineProcess> ready_;
  std::size_t starting_ = 0;
  boost::asio::thread_pool work_{1}; // last: its work, which uses the members above, ends first
};

// Blocking: the engine's part of the sample in a process of its own, under its memory limit. Once the
// watch stops (time limit, given up) the process is killed and the outcome is a failure without
// words, which the watch explains.
EngineOutcome run_sample_in_process(SampleProcesses& processes, const std::string& data, const std::string& output,
                                    const SampleSpec& spec, std::int64_t offset, const EngineBounds& bounds,
                                    const StatementWatch& watch);

} // namespace qx::tables
