#pragma once
// The workers' log files. Under the local supervisor each worker cast writes its logs below the shared
// workspace folder (QX_URI_WORKSPACE, read on every call):
//   <root>/work/proc/ephemeral/<kind>/work/cast/<worker>_<cast>/work/log/**/<file>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"

namespace qx::bridge {

namespace asio = boost::asio;

struct WorkerLogQuery {
  // The worker's id text.
  std::string worker;
  // File-name glob patterns, such as "*.log" or "err*.log".
  std::vector<std::string> patterns;
  // Cast numbers in decimal; empty means every cast.
  std::vector<std::string> casts;
  // "function", "crontrigger" or "stagetrigger".
  std::string kind;
};

struct LogBridgeError {
  static constexpr std::string_view type_name = "LogBridgeError";

  enum class Kind : std::uint16_t {
    WorkspaceLocation = 5010,
    EmptyPattern = 5011,
    Glob = 5012,
    Read = 5013,
    Backend = 5014,
    TailUnsupported = 6010,
  };

  Kind kind;
  std::string cause;

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
  // Codes of 6000 and above are answered as not implemented.
  ApiError api_error() const;
};

// One item of a log stream: a chunk of bytes, or the failure to read a file.
using LogChunk = std::expected<std::string, LogBridgeError>;

// Items from elsewhere than files (a cluster's pod logs).
class LogSource {
public:
  virtual ~LogSource() = default;
  // The next item; none at the end.
  virtual asio::awaitable<std::optional<LogChunk>> next() = 0;
};

// The matching files one after another, each framed by a header ("<path>\n" and 50 "-" and "\n") and a
// footer (50 "=" and "\n"); content in chunks of at most 65,536 bytes, read on the blocking pool as the
// caller pulls. A file that cannot be read gives one error item in place of the rest of its content.
// No file is read through a link at or below component `private_from` of its path (the worker's own
// folders).
class LogStream {
public:
  LogStream(std::vector<std::filesystem::path> files, asio::any_io_executor blocking, std::size_t private_from = 0);
  // The items of another source, as it gives them.
  explicit LogStream(std::unique_ptr<LogSource> source);
  ~LogStream();
  LogStream(LogStream&&) noexcept;
  LogStream& operator=(LogStream&&) noexcept;

  // The next item; none once the last footer was given.
  asio::awaitable<std::optional<LogChunk>> next();

private:
  struct State;
  std::shared_ptr<State> state_;
};

class WorkerWorkspace {
public:
  virtual ~WorkerWorkspace() = default;
  virtual asio::awaitable<std::expected<std::unique_ptr<LogStream>, LogBridgeError>>
  log_files(const WorkerLogQuery& query) = 0;
  virtual asio::awaitable<std::expected<std::unique_ptr<LogStream>, LogBridgeError>>
  tail(const WorkerLogQuery& query) = 0;
};

// The local workspace: stateless, the root is read from the environment on every call.
class FileWorkerWorkspace final : public WorkerWorkspace {
public:
  explicit FileWorkerWorkspace(asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

  // A stream of the matching files in their order, each once. Links below a worker's cast folder are
  // neither followed nor listed, and "**" descends at most 16 folder levels.
  asio::awaitable<std::expected<std::unique_ptr<LogStream>, LogBridgeError>>
  log_files(const WorkerLogQuery& query) override;
  // Not available locally: TailUnsupported.
  asio::awaitable<std::expected<std::unique_ptr<LogStream>, LogBridgeError>> tail(const WorkerLogQuery& query) override;

private:
  asio::any_io_executor blocking_;
};

} // namespace qx::bridge
