// The supervisor's file queue. Lock files are written whole to a temporary file, owner-only, and then
// renamed, so a failed put leaves nothing behind and a listing never reads half a message: the
// messages carry internal tokens.

#include "qx/bridge/queue.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/common/blocking.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/utf8.hpp"
#include "whole_file.hpp"

namespace qx::bridge {

namespace fs = std::filesystem;

namespace {

spdlog::logger& queue_log() {
  static spdlog::logger& logger = common::log_target("qx_bridge::messaging::file_queue");
  return logger;
}

std::string queue_errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// "<n>.yaml" or "<n>.lock", n a positive decimal without a leading zero.
bool numbered_entry_suffix(std::string_view rest) {
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || rest[0] == '0')
    return false;
  if (!std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dot),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const std::string_view extension = rest.substr(dot + 1);
  return extension == "yaml" || extension == "lock";
}

// The id of a numbered entry's file name ("<id>_<n>.yaml" or "<id>_<n>.lock"): what comes before its
// last "_", the number and extension holding none; nothing for any other name.
std::optional<std::string_view> numbered_entry_id(std::string_view name) {
  const auto underscore = name.rfind('_');
  if (underscore == std::string_view::npos || !numbered_entry_suffix(name.substr(underscore + 1)))
    return std::nullopt;
  return name.substr(0, underscore);
}

const RequestMessagePayload* request_of(const OrchestratorMessage& message) {
  if (const auto* request = std::get_if<OrchestratorRequestMessagePayload>(&message))
    return &request->payload;
  return nullptr;
}

// Writes the whole text into a new owner-only file, left open for the flush that makes it durable.
std::expected<int, int> write_new_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(errno);
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  for (std::size_t written = 0; error == 0 && written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      error = errno;
    else if (n == 0)
      error = EIO; // no progress
    else
      written += static_cast<std::size_t>(n);
  }
  if (error != 0) {
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

// Flushes a written file to the disk and closes it.
std::expected<void, int> flush_and_close(int fd) {
  int error = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && error == 0)
    error = errno;
  if (error != 0)
    return std::unexpected(error);
  return {};
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto text = detail::read_whole_file(path);
  if (!text)
    return std::unexpected(queue_errno_text(text.error()));
  if (!*text)
    return std::unexpected(queue_errno_text(ENOENT));
  return std::move(**text);
}

} // namespace

std::string QueueError::message() const {
  switch (kind) {
  case Kind::QueueRootCreationError: return fmt::format("Error creating the queue folder '{}': {}", subject, cause);
  case Kind::QueuePlannedCreationError:
    return fmt::format("Error creating the queue planned subfolder '{}': {}", subject, cause);
  case Kind::MessageAlreadyExisting: return fmt::format("Message already exists: {}", subject);
  case Kind::MessageNonExisting: return fmt::format("Message does no exist: {}", subject);
  case Kind::SerdeError: return fmt::format("An IO error occurred serializing the message file: {}", cause);
  case Kind::IOError: return fmt::format("An IO error occurred generating the message file: {}", cause);
  case Kind::BackendError: return fmt::format("Orchestrator backend error: {}", cause);
  }
  return {};
}

std::string QueueError::debug() const {
  switch (kind) {
  case Kind::QueueRootCreationError: return fmt::format("QueueRootCreationError({:?}, {:?})", subject, cause);
  case Kind::QueuePlannedCreationError: return fmt::format("QueuePlannedCreationError({:?}, {:?})", subject, cause);
  case Kind::MessageAlreadyExisting: return fmt::format("MessageAlreadyExisting({:?})", subject);
  case Kind::MessageNonExisting: return fmt::format("MessageNonExisting({:?})", subject);
  case Kind::SerdeError: return fmt::format("SerdeError({:?})", cause);
  case Kind::IOError: return fmt::format("IOError({:?})", cause);
  case Kind::BackendError: return fmt::format("BackendError({:?})", cause);
  }
  return {};
}

void PutMessages::remember(std::string name, const RequestMessagePayload& message, std::string text) {
  const std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(name), Entry{message, std::move(text)});
}

void PutMessages::forget(const std::string& name) {
  const std::lock_guard lock(mutex_);
  entries_.erase(name);
}

std::optional<RequestMessagePayload> PutMessages::find(const std::string& name, std::string_view text) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(name);
  if (found == entries_.end() || found->second.text != text)
    return std::nullopt;
  return found->second.message;
}

void PutMessages::forget_missing(const fs::path& planned) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) {
    std::error_code ec;
    return !fs::exists(planned / (entry.first + ".lock"), ec) && !ec;
  });
}

std::size_t PutMessages::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {
// The ids of the numbered entries of the folder; nothing when it cannot be read.
std::unordered_set<std::string> entry_ids(const fs::path& planned) {
  std::unordered_set<std::string> ids;
  std::error_code ec;
  fs::directory_iterator entries(planned, ec);
  if (ec)
    return ids;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec)
      return ids;
    const std::string name = entries->path().filename().string();
    if (!objects::is_valid_utf8(name))
      continue;
    if (auto id = numbered_entry_id(name))
      ids.emplace(*id);
  }
  return ids;
}
} // namespace

bool SupervisorFileQueue::exists(std::string_view id) const { return entry_ids(planned_).contains(std::string(id)); }

PutOutcome SupervisorFileQueue::put_now(std::string id, OrchestratorMessage message) const {
  std::vector<MessageToPut> one;
  one.push_back({std::move(id), std::move(message)});
  return std::move(put_all_now(std::move(one)).front());
}

// The files of a group are all written before the first is flushed: the flushes after the first find
// the journal already committed with the others' data.
std::vector<PutOutcome> SupervisorFileQueue::put_all_now(std::vector<MessageToPut> messages) const {
  struct Written {
    std::size_t index;
    int fd;
    fs::path temporary;
    fs::path lock;
    std::string name;
    std::string text;
    std::string shown; // the body for the trace line, when traced
  };
  std::vector<PutOutcome> out(messages.size(), std::unexpected(QueueError::io("not put")));
  std::vector<Written> written;
  written.reserve(messages.size());
  // The ids in the folder, read once for the batch, and the batch's own as they are put.
  std::unordered_set<std::string> ids = entry_ids(planned_);
  const bool traced = queue_log().should_log(spdlog::level::trace);
  // At most this many files are open at once; each group is flushed and renamed before the next.
  constexpr std::size_t open_at_most = 64;
  auto settle = [&] {
    // Every file's data goes to the disk at once, and each flush below then waits for its own write
    // already under way, not for one started in turn (a third less time for 50 files on a virtual
    // disk). A file this hint misses is written by its flush all the same.
    for (const Written& file : written)
      (void)::sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (Written& file : written) {
      MessageToPut& put = messages[file.index];
      auto flushed = flush_and_close(file.fd);
      int error = flushed ? 0 : flushed.error();
      if (error == 0 && ::rename(file.temporary.c_str(), file.lock.c_str()) != 0)
        error = errno;
      if (error != 0) {
        ::unlink(file.temporary.c_str());
        out[file.index] = std::unexpected(QueueError::io(queue_errno_text(error)));
        continue;
      }
      const RequestMessagePayload& request = *request_of(put.message);
      queue_log().debug("queue.put id={} class={} worker={} worker_id={} action={} payload_bytes={}", put.id,
                        worker_class_log(request.klass), request.worker, request.worker_id,
                        message_action_text(request.action), file.text.size());
      if (traced)
        queue_log().trace("queue.put: body id={} body={}", put.id, file.shown);
      put_->remember(file.name, request, std::move(file.text));
      out[file.index] = QueuedMessage{std::move(put.message), std::move(put.id), std::move(file.name), file.lock};
    }
    written.clear();
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& id = messages[i].id;
    if (ids.contains(id)) {
      out[i] = std::unexpected(QueueError::already_existing(id));
      continue;
    }
    const RequestMessagePayload* request = request_of(messages[i].message);
    if (request == nullptr) {
      out[i] = std::unexpected(QueueError::backend("supervisor file queue only supports request messages, got: " +
                                                   message_debug(messages[i].message)));
      continue;
    }
    std::string name = id + "_1";
    fs::path lock = planned_ / (name + ".lock");
    fs::path temporary = planned_ / (name + ".lock.tmp");
    std::string text;
    try {
      text = request_message_yaml(*request);
    } catch (const std::exception& e) {
      out[i] = std::unexpected(QueueError::serde(e.what()));
      continue;
    }
    auto fd = write_new_file(temporary, text);
    if (!fd) {
      ::unlink(temporary.c_str());
      out[i] = std::unexpected(QueueError::io(queue_errno_text(fd.error())));
      continue;
    }
    std::string shown;
    if (traced) {
      try {
        shown = request_message_yaml_redacted(*request);
      } catch (const std::exception&) {
      }
    }
    ids.insert(id);
    written.push_back(
        {i, *fd, std::move(temporary), std::move(lock), std::move(name), std::move(text), std::move(shown)});
    if (written.size() == open_at_most)
      settle();
  }
  settle();

  return out;
}

// The change is tried first; only a failed one looks at the folder, to tell a message that is not
// there from one that is and could not be changed.
std::expected<void, QueueError> SupervisorFileQueue::commit_now(const QueuedMessage& queued) const {
  const fs::path lock = planned_ / (queued.id + "_1.lock");
  const fs::path yaml = planned_ / (queued.id + "_1.yaml");
  if (::rename(lock.c_str(), yaml.c_str()) != 0) {
    const int error = errno;
    if (!exists(queued.id))
      return std::unexpected(QueueError::non_existing(queued.id));
    return std::unexpected(QueueError::io(queue_errno_text(error)));
  }
  put_->forget(queued.id + "_1");
  return {};
}

std::expected<void, QueueError> SupervisorFileQueue::rollback_now(const QueuedMessage& queued) const {
  const fs::path lock = planned_ / (queued.id + "_1.lock");
  if (::unlink(lock.c_str()) != 0) {
    const int error = errno;
    if (!exists(queued.id))
      return std::unexpected(QueueError::non_existing(queued.id));
    return std::unexpected(QueueError::io(queue_errno_text(error)));
  }
  put_->forget(queued.id + "_1");
  return {};
}

std::vector<QueuedMessage> SupervisorFileQueue::locked_messages_now() const {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator entries(planned_, ec);
  if (ec)
    return {};
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec)
      break;
    std::error_code type_error;
    if (entries->is_regular_file(type_error) && !type_error && entries->path().extension() == ".lock")
      paths.push_back(entries->path());
  }
  std::ranges::sort(paths, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  std::vector<QueuedMessage> out;
  for (const fs::path& path : paths) {
    auto failed = [&](std::string_view error) {
      queue_log().error("Failed to extract message from file {:?}: {}", path.string(), error);
    };
    auto text = read_whole(path);
    if (!text) {
      failed(text.error());
      continue;
    }
    const std::string stem = path.stem().string();
    std::optional<RequestMessagePayload> payload = put_->find(stem, *text);
    if (!payload) {
      auto read = read_request_message(*text);
      if (!read) {
        failed(fmt::format("Error deserializing request message {:?}: {}", path.string(), read.error().text));
        continue;
      }
      payload = std::move(*read);
    }
    queue_log().debug("queue.get variant=Request class={} worker={} worker_id={} action={}",
                      worker_class_log(payload->klass), payload->worker, payload->worker_id,
                      message_action_text(payload->action));
    if (stem.empty()) {
      failed("Invalid file name");
      continue;
    }
    std::string id = stem.substr(0, stem.find('_'));
    out.push_back(QueuedMessage{OrchestratorRequestMessagePayload{std::move(*payload)}, std::move(id), stem, path});
  }
  if (put_->size() > out.size())
    put_->forget_missing(planned_);
  return out;
}

asio::awaitable<std::vector<PutOutcome>> MessageQueue::put_all(std::vector<MessageToPut> messages) {
  std::vector<PutOutcome> out;
  out.reserve(messages.size());
  for (MessageToPut& message : messages) {
    auto put_one = put(std::move(message.id), std::move(message.message));
    out.push_back(co_await std::move(put_one));
  }
  co_return out;
}

// A put and a listing run on the blocking pool. The queue is its folder, and every change to it is one
// rename or unlink, so calls that overlap there see each other's files whole or not at all. A caller
// that gives up resumes at once; the file work it started ends on the pool.
asio::awaitable<PutOutcome> SupervisorFileQueue::put(std::string id, OrchestratorMessage message) {
  auto work = [queue = *this, id = std::move(id), message = std::move(message)]() mutable {
    return queue.put_now(std::move(id), std::move(message));
  };
  co_return co_await common::run_blocking(blocking_, std::move(work));
}

asio::awaitable<std::vector<PutOutcome>> SupervisorFileQueue::put_all(std::vector<MessageToPut> messages) {
  auto work = [queue = *this, messages = std::move(messages)]() mutable {
    return queue.put_all_now(std::move(messages));
  };
  co_return co_await common::run_blocking(blocking_, std::move(work));
}

// A commit or a rollback is one rename or unlink of a small file, without a flush: it stays on the
// calling thread, where a hop to the pool and back would cost more than the call (about 0.2 ms a
// message inside the dispatch tick's turn of the writer).
asio::awaitable<std::expected<void, QueueError>> SupervisorFileQueue::commit(const QueuedMessage& queued) {
  co_return commit_now(queued);
}

asio::awaitable<std::expected<void, QueueError>> SupervisorFileQueue::rollback(const QueuedMessage& queued) {
  co_return rollback_now(queued);
}

asio::awaitable<std::vector<QueuedMessage>> SupervisorFileQueue::locked_messages() {
  auto work = [queue = *this] { return queue.locked_messages_now(); };
  co_return co_await common::run_blocking(blocking_, std::move(work));
}

} // namespace qx::bridge
