// Stop requests delivered to a real process: the helper program runs fake servers under a ServerRunner.

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace stop_signal_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string helper_path() {
  // The helper lies beside the test binary. Its place is taken from /proc/self/exe, so the tests
  // do not depend on the working directory.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qx-common-stop-signal-helper").string();
}

// Owns one child process and the reading end of a pipe that carries its output. The usual order is
// to construct it, wait_for a line that shows the child is ready, signal it and finish it. Output
// is read only inside wait_for and finish, so output() shows what those have collected so far.
class Helper {
public:
  explicit Helper(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in this order: both streams are first pointed at the pipe, and
    // only then are the original descriptors closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // The child starts with the default action for both signals and none blocked, whatever the test
    // runner set for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string path = helper_path();
    // argv[0] goes in before any pointer is taken, because an insert can move the strings.
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    // A null pointer marks the end of the arguments.
    argv.push_back(nullptr);
    // Reports failure through its return value and not through errno, hence the strerror of rc
    // further down.
    int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), environ);
    // These are no longer needed, whether the spawn succeeded or not. The parent's writing end has
    // to be closed as well, or read would never report the end of the output after the child has
    // exited.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0)
      throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }

  ~Helper() {
    // Once finish has collected the child, its number may belong to another process and must not
    // be signalled. Otherwise the child is killed with a signal it cannot handle and then waited
    // for, so that no zombie remains.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
      ::close(out_);
  }

  // To be called before finish has returned a status, while the number still belongs to the child.
  void signal(int number) { ::kill(pid_, number); }

  // Reads output until `count` lines contain `text`; false when the output ended or time ran out first.
  bool wait_for(const std::string& text, int count = 1, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    // Searches everything collected so far, so lines that arrived during an earlier call count
    // too.
    while (occurrences(text) < count) {
      if (!read_some(deadline))
        return false;
    }
    return true;
  }

  // Reads the rest of the output and waits for the exit; the wait status, or none when it took too long.
  std::optional<int> finish(std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    // The output is drained first: a child blocked on a full pipe would never exit. Both loops
    // share one deadline.
    while (read_some(deadline)) {
    }
    while (Clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns at once when the child is still running, which lets the loop keep its
      // deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  const std::string& output() const { return output_; }

  int occurrences(const std::string& text) const {
    int n = 0;
    // Counts matches that do not overlap by going on behind each one. The text must not be empty,
    // or the search would stay in place.
    for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size()))
      ++n;
    return n;
  }

private:
  // False at the end of the output or when the deadline passed.
  bool read_some(Clock::time_point deadline) {
    // Rounded down to milliseconds, so a rest below one counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd p{out_, POLLIN, 0};
    // Zero means that the time ran out, and a negative value is an error. A closed pipe also wakes
    // poll, and read then returns 0.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0)
      return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0)
      return false;
    // A chunk may end in the middle of a line; since it is appended, a text split over two chunks
    // is still found.
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  // Empty until finish has collected the child, which the destructor relies on.
  std::optional<int> status_;
};

TEST(StopSignal, StopRequestEndsEveryServerAndTheRunnerSucceeds) {
  struct Case {
    int number;
    const char* text;
  };
  for (const Case& c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(c.text);
    Helper helper({"stops", "stops:50", "stops:10"});
    // All three servers must be up before the signal is sent, so that it meets a runner at work.
    ASSERT_TRUE(helper.wait_for("fake.ready", 3)) << helper.output();
    helper.signal(c.number);
    std::optional<int> status = helper.finish();
    ASSERT_TRUE(status.has_value()) << helper.output();
    // The process has to end by returning from main; being killed by the signal would not count.
    ASSERT_TRUE(WIFEXITED(*status)) << helper.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << helper.output();

    const std::string& out = helper.output();
    std::string received = std::string("info process.signal.received: initiating graceful stop signal=") + c.text;
    EXPECT_EQ(helper.occurrences(received), 1) << out;
    EXPECT_EQ(helper.occurrences("info process.shutdown.broadcast: sending shutdown to subscribers"), 1) << out;
    EXPECT_EQ(helper.occurrences("' finished normally"), 3) << out;
    EXPECT_EQ(helper.occurrences("info Server runner finished successfully"), 1) << out;
    // A stop request is not a failure, so the servers end normally and the path for cancelling the
    // rest stays unused.
    EXPECT_EQ(helper.occurrences("Triggering cancellation"), 0) << out;
    // find returns its largest value for a missing text, but the counts above have already shown
    // that each text is there.
    EXPECT_LT(out.find(received), out.find("info process.shutdown.broadcast"));
    EXPECT_LT(out.find("info process.shutdown.broadcast"), out.find("info Server runner finished successfully"));
  }
}

TEST(StopSignal, ServersTakeTheTimeTheyNeedAfterAStopRequest) {
  // The grace period only applies after a failure: a slow stop is waited for.
  Helper helper({"--grace-ms=50", "stops:400"});
  ASSERT_TRUE(helper.wait_for("fake.ready")) << helper.output();
  helper.signal(SIGTERM);
  std::optional<int> status = helper.finish();
  ASSERT_TRUE(status.has_value()) << helper.output();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << helper.output();
  EXPECT_EQ(helper.occurrences("Graceful shutdown timed out"), 0) << helper.output();
  EXPECT_EQ(helper.occurrences("info Server runner finished successfully"), 1) << helper.output();
}

TEST(StopSignal, SecondStopRequestEndsTheProcess) {
  // The server would take 20 s to stop, far beyond the 5 s given to finish, so only the second
  // signal can end the process in time.
  Helper helper({"stops:20000"});
  ASSERT_TRUE(helper.wait_for("fake.ready")) << helper.output();
  helper.signal(SIGINT);
  // The listeners are released before the broadcast is logged.
  ASSERT_TRUE(helper.wait_for("process.shutdown.broadcast")) << helper.output();
  helper.signal(SIGINT);
  std::optional<int> status = helper.finish(5s);
  ASSERT_TRUE(status.has_value()) << helper.output();
  ASSERT_TRUE(WIFSIGNALED(*status)) << helper.output();
  // With the listeners gone, the signal's default action applies and the process dies of SIGINT
  // itself, without an exit status.
  EXPECT_EQ(WTERMSIG(*status), SIGINT);
  EXPECT_EQ(helper.occurrences("Server runner finished"), 0) << helper.output();
}

TEST(StopSignal, FailedServerMakesTheProcessFail) {
  // No signal is sent: the failure after 10 ms alone makes the runner stop the other server and
  // end with errors.
  Helper helper({"ends:10:fail", "stops"});
  std::optional<int> status = helper.finish();
  ASSERT_TRUE(status.has_value()) << helper.output();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1) << helper.output();
  EXPECT_EQ(helper.occurrences("error Server runner finished with errors"), 1) << helper.output();
}

TEST(StopSignal, StopRequestAfterTheRunnerFinishedOnlyLogs) {
  // The server fails at once, and the process then stays for another second, which leaves time to
  // send the signal after the runner has finished.
  Helper helper({"--after-ms=1000", "ends:0:fail"});
  ASSERT_TRUE(helper.wait_for("Server runner finished with errors")) << helper.output();
  helper.signal(SIGTERM);
  ASSERT_TRUE(helper.wait_for("process.shutdown.broadcast")) << helper.output();
  std::optional<int> status = helper.finish();
  ASSERT_TRUE(status.has_value()) << helper.output();
  ASSERT_TRUE(WIFEXITED(*status)) << helper.output();
  // The late stop request is logged but does not turn the failure into a success.
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(helper.occurrences("process.signal.received: initiating graceful stop signal=SIGTERM"), 1);
}

} // namespace stop_signal_test
