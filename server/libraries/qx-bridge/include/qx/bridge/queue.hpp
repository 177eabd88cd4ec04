#pragma once
// The queue of worker messages, and its local form: the "planned" folder of the message folder, one
// YAML file per message. A put message is a lock file ("<id>_1.lock"); committing renames it to
// "<id>_1.yaml", which is the supervisor's from then on; rolling back deletes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/bridge/messages.hpp"
#include "qx/error.hpp"

namespace qx::bridge {

namespace asio = boost::asio;

// A message held by a queue.
struct QueuedMessage {
  OrchestratorMessage message;
  // The identifier it was put under.
  std::string id;
  // The queue's name of the entry: the file name without its extension ("<id>_1").
  std::string name;
  // The lock file.
  std::filesystem::path path;
};

// The error of every queue operation and of the creation of the queue folders.
struct QueueError {
  static constexpr std::string_view type_name = "QueueError";

  enum class Kind : std::uint16_t {
    QueueRootCreationError = 0,
    QueuePlannedCreationError = 1,
    MessageAlreadyExisting = 2,
    MessageNonExisting = 3,
    SerdeError = 4,
    IOError = 5,
    BackendError = 6,
  };

  Kind kind;
  // The folder of codes 0 and 1, the id of codes 2 and 3; empty otherwise.
  std::string subject;
  // The cause of codes 0, 1, 4, 5 and 6.
  std::string cause;

  static QueueError root_creation(const std::filesystem::path& queue, std::string cause) {
    return {Kind::QueueRootCreationError, queue.string(), std::move(cause)};
  }
  static QueueError planned_creation(const std::filesystem::path& queue, std::string cause) {
    return {Kind::QueuePlannedCreationError, queue.string(), std::move(cause)};
  }
  static QueueError already_existing(std::string id) { return {Kind::MessageAlreadyExisting, std::move(id), {}}; }
  static QueueError non_existing(std::string id) { return {Kind::MessageNonExisting, std::move(id), {}}; }
  static QueueError serde(std::string error) { return {Kind::SerdeError, {}, std::move(error)}; }
  static QueueError io(std::string error) { return {Kind::IOError, {}, std::move(error)}; }
  static QueueError backend(std::string cause) { return {Kind::BackendError, {}, std::move(cause)}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

// A message to put, with the id it is put under.
struct MessageToPut {
  std::string id;
  OrchestratorMessage message;
};

using PutOutcome = std::expected<QueuedMessage, QueueError>;

class MessageQueue {
public:
  virtual ~MessageQueue() = default;
  // Stores the message locked under the id.
  virtual asio::awaitable<PutOutcome> put(std::string id, OrchestratorMessage message) = 0;
  // Puts each message as `put` does, in order, and returns each one's outcome in the same order: a
  // failed put fails that message alone. A queue that can make several messages durable at once does
  // so; this one puts them one after the other.
  virtual asio::awaitable<std::vector<PutOutcome>> put_all(std::vector<MessageToPut> messages);
  // Makes the message visible to the worker runtime.
  virtual asio::awaitable<std::expected<void, QueueError>> commit(const QueuedMessage& queued) = 0;
  // Discards the locked message.
  virtual asio::awaitable<std::expected<void, QueueError>> rollback(const QueuedMessage& queued) = 0;
  // Every message put and neither committed nor rolled back, in queue order. Never fails: an entry
  // that cannot be read is logged and left out.
  virtual asio::awaitable<std::vector<QueuedMessage>> locked_messages() = 0;
};

// The messages a queue put and has neither committed nor rolled back, each with the text of its lock
// file. A listing takes a lock file whose text is still the text put as the message put, instead of
// reading the YAML back (about 2 ms a function message, every dispatch tick); any other lock file (put
// before a restart, or changed since) is read from its text as before.
class PutMessages {
public:
  // `name` is the entry's ("<id>_1").
  void remember(std::string name, const RequestMessagePayload& message, std::string text);
  void forget(const std::string& name);
  // The message put under the entry name, when its lock file holds `text`.
  std::optional<RequestMessagePayload> find(const std::string& name, std::string_view text) const;
  // Drops the entries whose lock file is gone by a way other than this queue's commit or rollback.
  void forget_missing(const std::filesystem::path& planned);
  std::size_t size() const;

private:
  struct Entry {
    RequestMessagePayload message;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The queue of the local supervisor. Its puts (writes and flushes) and listings (the reading of every
// lock file, and the parsing of those it did not put) run on the blocking pool, never on the event loop thread of the
// caller, whose connections (the catalog's writer among them) would wait behind them. A put reaches the disk before its
// lock file appears; `put_all` writes every file first and only then waits for the disk, so that a tick's messages
// share one flush of the file system's journal instead of paying one each (5-20 ms apiece on a virtual disk).
class SupervisorFileQueue final : public MessageQueue {
public:
  // `planned` is the message folder's "planned" subfolder, made at start-up; `blocking` runs the
  // puts and listings.
  SupervisorFileQueue(std::filesystem::path planned, asio::any_io_executor blocking)
      : planned_(std::move(planned)), blocking_(std::move(blocking)), put_(std::make_shared<PutMessages>()) {}

  const std::filesystem::path& folder() const { return planned_; }

  // The synchronous forms of the four operations.
  PutOutcome put_now(std::string id, OrchestratorMessage message) const;
  std::vector<PutOutcome> put_all_now(std::vector<MessageToPut> messages) const;
  std::expected<void, QueueError> commit_now(const QueuedMessage& queued) const;
  std::expected<void, QueueError> rollback_now(const QueuedMessage& queued) const;
  std::vector<QueuedMessage> locked_messages_now() const;

  asio::awaitable<PutOutcome> put(std::string id, OrchestratorMessage message) override;
  asio::awaitable<std::vector<PutOutcome>> put_all(std::vector<MessageToPut> messages) override;
  asio::awaitable<std::expected<void, QueueError>> commit(const QueuedMessage& queued) override;
  asio::awaitable<std::expected<void, QueueError>> rollback(const QueuedMessage& queued) override;
  asio::awaitable<std::vector<QueuedMessage>> locked_messages() override;

private:
  // Whether the folder holds "<id>_<n>.yaml" or "<id>_<n>.lock" for a positive n without leading zero.
  bool exists(std::string_view id) const;

  std::filesystem::path planned_;
  asio::any_io_executor blocking_;
  // Shared by the copies that run the work on the blocking pool.
  std::shared_ptr<PutMessages> put_;
};

} // namespace qx::bridge
