/*
 * Runs the engine's part of a sample in a separate process, started from the server's own
 * executable, and carries request and outcome over a socket pair. The server takes a process from
 * a small pool, writes one encoded request, closes its sending side and collects bytes until the
 * process ends. The started process sets its memory limit, opens its engine instances, writes a
 * ready byte, reads the request to its end, runs it and writes the outcome. Each encode function
 * and its decoder must agree on the fields and their order, or the other side refuses or misreads
 * the bytes.
 */
#include "sample_process.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

extern char** environ;

namespace qx::tables {

namespace {

using SampleVariant = SampleError::Variant;

// The running program, whatever its path has become since it started.
constexpr const char* own_program = "/proc/self/exe";
// The byte a process writes once its engine is open: the request may come.
constexpr char ready_byte = 'R';
// How often a sample waiting for its process asks its watch whether to stop.
constexpr int watch_every_ms = 50;

// Requests and answers: numbers as 8 bytes, little-endian; texts as their length, then their bytes.
class Encoder {
public:
  // The lowest byte goes first whatever the machine's own order: 258 is 0x102 and becomes 02 01,
  // then six zero bytes.
  Encoder& number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
      out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return *this;
  }
  Encoder& text(std::string_view value) {
    number(value.size());
    out_.append(value);
    return *this;
  }
  std::string take() { return std::move(out_); }

private:
  std::string out_;
};

class Decoder {
public:
  explicit Decoder(std::string_view in) : in_(in) {}
  std::optional<std::uint64_t> number() {
    if (in_.size() < 8)
      return std::nullopt;
    std::uint64_t value = 0;
    // Through unsigned char first: a byte of 0xFF taken as a signed char would be -1 and set the
    // higher bits of the value as well.
    for (int i = 0; i < 8; ++i)
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    return value;
  }
  std::optional<std::string> text() {
    auto size = number();
    // The length is compared with what is left after its own 8 bytes, before anything is copied.
    // Ten bytes that begin with the length 2 give a text; the same ten with the length 3 give
    // nothing.
    if (!size || *size > in_.size())
      return std::nullopt;
    std::string value(in_.substr(0, *size));
    in_.remove_prefix(*size);
    return value;
  }
  bool done() const { return in_.empty(); }

private:
  std::string_view in_;
};

struct Request {
  std::string data;
  std::string output;
  SampleSpec spec;
  std::int64_t offset = 0;
  EngineBounds bounds;
};

// Signed numbers travel as their unsigned bit patterns: an offset of -1 is sent as 2^64 - 1 and
// becomes -1 again in decode_request.
std::string encode(const Request& r) {
  Encoder e;
  e.text(r.data).text(r.output).text(r.spec.table_name);
  e.number(static_cast<std::uint64_t>(r.spec.offset)).number(static_cast<std::uint64_t>(r.spec.len));
  // A flag tells whether there is a query; a text follows in either case, so the later fields keep
  // their places.
  e.number(static_cast<std::uint64_t>(r.spec.format)).number(r.spec.sql ? 1 : 0).text(r.spec.sql.value_or(""));
  e.number(static_cast<std::uint64_t>(r.offset)).number(r.bounds.max_bytes);
  e.text(r.bounds.temp_folder).number(r.bounds.max_temp_bytes);
  return e.take();
}

std::optional<Request> decode_request(std::string_view bytes) {
  Decoder d(bytes);
  Request r;
  // Declarators are evaluated from left to right, so these reads follow the order in which encode
  // writes. A failed read does not stop the later ones; the check after them refuses the whole
  // request.
  auto data = d.text(), output = d.text(), table = d.text();
  auto offset = d.number(), len = d.number(), format = d.number(), has_sql = d.number();
  auto sql = d.text();
  auto data_offset = d.number(), max_bytes = d.number();
  auto temp_folder = d.text();
  auto max_temp_bytes = d.number();
  // Left-over bytes are refused too. The format is compared before it is cast, so a format added
  // after Json needs this bound raised.
  if (!data || !output || !table || !offset || !len || !format || !has_sql || !sql || !data_offset || !max_bytes ||
      !temp_folder || !max_temp_bytes || !d.done() || *format > static_cast<std::uint64_t>(objects::FileFormat::Json))
    return std::nullopt;
  r.data = std::move(*data);
  r.output = std::move(*output);
  r.spec = SampleSpec{std::move(*table), static_cast<std::int64_t>(*offset), static_cast<std::int64_t>(*len),
                      static_cast<objects::FileFormat>(*format),
                      *has_sql != 0 ? std::optional<std::string>(std::move(*sql)) : std::nullopt};
  r.offset = static_cast<std::int64_t>(*data_offset);
  r.bounds = EngineBounds{*max_bytes, std::move(*temp_folder), *max_temp_bytes};
  return r;
}

std::string encode(const EngineOutcome& outcome) {
  Encoder e;
  e.number(static_cast<std::uint64_t>(outcome.kind)).number(static_cast<std::uint64_t>(outcome.variant));
  e.text(outcome.text);
  return e.take();
}

std::optional<EngineOutcome> decode_outcome(std::string_view bytes) {
  Decoder d(bytes);
  auto kind = d.number(), variant = d.number();
  auto text = d.text();
  if (!kind || !variant || !text || !d.done() || *kind > static_cast<std::uint64_t>(EngineOutcome::Kind::Failed))
    return std::nullopt;
  return EngineOutcome{static_cast<EngineOutcome::Kind>(*kind), static_cast<SampleVariant>(*variant), std::move(*text)};
}

// The outcome when the process could not be started, waited for or understood. A stopped watch and
// memory that ran out are given as SqlError instead.
EngineOutcome process_failed(std::string text) {
  return EngineOutcome{EngineOutcome::Kind::Failed, SampleVariant::LazyFrameError, std::move(text)};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One write may take only part of the bytes: if it takes 3 of 10, the next turn offers the
    // other 7.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<EngineProcess, std::string> start_engine() {
  int ends[2];
  // Both ends close on exec, so another process spawned at the same time does not keep one open
  // and hold back the end of the stream. The duplicates made as descriptors 0 and 1 stay open in
  // the child.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(fmt::format("cannot connect to the sample's process: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its standard input and output are its end of the socket; nothing else of the server's is open.
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The argument array needs writable characters, hence the two local strings. The second is the
  // memory limit in decimal, which sample_engine_main parses.
  std::string name(sample_engine_name);
  std::string limit = std::to_string(sample_process_memory);
  char* argv[] = {name.data(), limit.data(), nullptr};
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, own_program, &actions, nullptr, argv, environ);
  // The server's copy of the child's end is closed whether or not the start worked: while it
  // stayed open, recv would not report the end of the answer.
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // posix_spawn returns the error number itself, so the text is made from `started` and not from
  // errno.
  if (started != 0) {
    ::close(ends[0]);
    return std::unexpected(fmt::format("cannot start the sample's process: {}", std::strerror(started)));
  }
  return EngineProcess(pid, ends[0]);
}

std::string ended_text(int status) {
  if (WIFSIGNALED(status))
    return fmt::format("the sample's engine ended by signal {} without an answer", WTERMSIG(status));
  return fmt::format("the sample's engine ended with status {} without an answer",
                     WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

} // namespace

// The source is left with -1 for both, which its destructor skips; otherwise it would close the
// socket and kill the process that the new object owns.
EngineProcess::EngineProcess(EngineProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), socket_(std::exchange(other.socket_, -1)), reaped_(other.reaped_) {}

EngineProcess::~EngineProcess() {
  if (socket_ >= 0)
    ::close(socket_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap();
  }
}

// A process found ended is reaped by this very call and its status dropped, so a later reap()
// returns 0 without waiting. reaped_ must be remembered because the system may give the pid to
// another process afterwards.
bool EngineProcess::ended() {
  int status = 0;
  if (reaped_ || ::waitpid(pid_, &status, WNOHANG) == pid_)
    reaped_ = true;
  return reaped_;
}

int EngineProcess::reap() {
  int status = 0;
  while (!reaped_) {
    const pid_t got = ::waitpid(pid_, &status, 0);
    // An error other than an interruption, such as there being no such child, also counts as
    // reaped; otherwise the loop would not end.
    if (got == pid_ || (got < 0 && errno != EINTR))
      reaped_ = true;
  }
  return status;
}

SampleProcesses::~SampleProcesses() {
  work_.join();
  // The spares are killed and reaped with their objects.
}

std::expected<EngineProcess, std::string> SampleProcesses::take() {
  std::optional<EngineProcess> spare;
  {
    std::lock_guard lock(mutex_);
    // A spare that has ended meanwhile is dropped, and the search goes on until a running one is
    // found or none is left.
    while (!spare && !ready_.empty()) {
      EngineProcess candidate = std::move(ready_.back());
      ready_.pop_back();
      if (!candidate.ended())
        spare.emplace(std::move(candidate));
    }
  }
  // Called once the lock is released, since refill takes the same mutex. With a count of one, the
  // first call finds no spare: it has one started in the background and starts another itself for
  // its caller.
  refill();
  if (spare)
    return std::move(*spare);
  return start_engine();
}

void SampleProcesses::refill() {
  std::lock_guard lock(mutex_);
  // Starts under way count as spares, so calls close together do not start too many. The task may
  // begin before starting_ is raised, but it needs this mutex to lower it again.
  for (; ready_.size() + starting_ < count_; ++starting_)
    boost::asio::post(work_, [this] {
      auto started = start_engine();
      std::lock_guard lock(mutex_);
      // Lowered after a failed start too: it is not tried again here, but the next refill finds
      // the place free.
      --starting_;
      if (started)
        ready_.push_back(std::move(*started));
    });
}

std::shared_ptr<SampleProcesses> sample_processes() {
  // One spare, its two instances open (a sample with a query takes both): a sample finds its engine
  // ready, and an idle spare holds about 45 MB.
  return std::make_shared<SampleProcesses>(1);
}

EngineOutcome run_sample_in_process(SampleProcesses& processes, const std::string& data, const std::string& output,
                                    const SampleSpec& spec, std::int64_t offset, const EngineBounds& bounds,
                                    const StatementWatch& watch) {
  auto taken = processes.take();
  if (!taken)
    return process_failed(std::move(taken).error());
  EngineProcess process = std::move(*taken);
  // Sent without waiting for the ready byte: the bytes stay in the socket until the process reads
  // them.
  const std::string request = encode(Request{data, output, spec, offset, bounds});
  std::size_t sent = 0;
  std::string answer;
  std::array<char, 64 * 1024> buffer{};
  bool ended = false;
  while (!ended) {
    if (watch.stopped() != StatementWatch::Stop::None)
      return EngineOutcome{EngineOutcome::Kind::Failed, SampleVariant::SqlError, {}}; // killed with `process`
    // POLLOUT is asked for only while part of the request is unsent, or a socket with room would
    // wake poll at once on each turn. An interrupted poll leaves revents at 0, so the loop just
    // asks the watch again.
    pollfd waiting{process.socket(), static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&waiting, 1, watch_every_ms) < 0 && errno != EINTR)
      return process_failed(fmt::format("cannot wait for the sample's engine: {}", std::strerror(errno)));
    if ((waiting.revents & POLLOUT) != 0) {
      const ssize_t n =
          ::send(process.socket(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      // The process reads up to the end of the stream, so closing the sending side is what tells
      // it that the request is complete.
      if (sent == request.size())
        ::shutdown(process.socket(), SHUT_WR);
    }
    // A hang-up is handled by reading as well: bytes that came before it are collected first, and
    // the loop ends at the end of the stream.
    if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(process.socket(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0)
        answer.append(buffer.data(), static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        ended = true;
    }
  }
  const int status = process.reap();
  std::optional<EngineOutcome> outcome;
  // Without the ready byte, or with an outcome cut short, there is no answer, and the text tells
  // how the process ended. A complete outcome counts whatever the exit status.
  if (answer.starts_with(ready_byte))
    outcome = decode_outcome(std::string_view(answer).substr(1));
  if (!outcome)
    return process_failed(ended_text(status));
  return std::move(*outcome);
}

namespace {

// What a sanitizer's runtime has already mapped as private writable pages (its shadow memory, terabytes
// reserved before main) and the limit then counts on top of; nothing in a plain build.
std::uint64_t sanitizer_reserve() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr)
    return 0;
  // The status gives kibibytes: "VmData: 2048 kB" yields 2,097,152 bytes. If the line is not
  // found, 0 is returned and the limit stays as given.
  unsigned long kib = 0;
  std::array<char, 256> line{};
  while (std::fgets(line.data(), static_cast<int>(line.size()), status) != nullptr)
    if (std::sscanf(line.data(), "VmData: %lu kB", &kib) == 1)
      break;
  std::fclose(status);
  return std::uint64_t{kib} * 1024;
#else
  return 0;
#endif
}

} // namespace

// The result tells where it stopped: 2 for a missing or unreadable limit, 3 for a limit that could
// not be set, 4 for a failed read or write on the socket, 5 for a request that does not decode.
int sample_engine_main(int argc, char** argv) {
  // Ended with the server, whatever it is doing.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 2)
    return 2;
  std::uint64_t limit = 0;
  const std::string_view limit_text(argv[1]);
  if (std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit).ec != std::errc{})
    return 2;
  // Every private writable page counts, the engine's allocations included: past the limit an
  // allocation fails, which the engine reports as running out of memory.
  limit += sanitizer_reserve();
  // Set before the instances are opened, so that opening them is bounded too.
  const rlimit memory{limit, limit};
  if (::setrlimit(RLIMIT_DATA, &memory) != 0)
    return 3;
  // Both instances a sample may take are opened before the request comes, and none after.
  auto spares = std::make_shared<SpareInstances>(sample_settings(), known_objects_sql, sample_instances, false);
  spares->open_now();
  if (!write_all(STDOUT_FILENO, std::string_view(&ready_byte, 1)))
    return 4;
  std::string bytes;
  std::array<char, 16 * 1024> buffer{};
  while (true) {
    // A spare waits here until it is handed out. The request carries no total length, so it is
    // decoded only after the end of the stream.
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return 4;
    if (n == 0)
      break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  std::optional<Request> request = decode_request(bytes);
  if (!request)
    return 5;
  EngineOutcome outcome;
  try {
    outcome = run_sample_engine(request->data, request->output, request->spec, request->offset, request->bounds,
                                EngineSource{spares, true}, nullptr);
  } catch (const std::bad_alloc&) {
    // Memory this process's own steps could not have, past the limit: the engine's words for it.
    outcome = EngineOutcome{EngineOutcome::Kind::Failed, SampleVariant::SqlError,
                            "Out of Memory Error: the sample's process could not allocate memory"};
  }
  const bool answered = write_all(STDOUT_FILENO, encode(outcome));
  // Nothing of the process is needed any more: it ends without closing its engine.
  ::_exit(answered ? 0 : 4);
}

} // namespace qx::tables
