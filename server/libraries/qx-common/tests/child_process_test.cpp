/*
 * Runs real programs through `run_child` and checks what comes back. A child that started yields
 * its two outputs and its raw wait status, even if it failed or was killed; one that could not
 * start yields an error number. Most scripts go through `shell`, and the texts of
 * `wait_status_text` and `errno_text` are checked along the way.
 */
#include "qx/common/child_process.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace qx::common {
namespace child_process_test {

std::expected<ChildOutput, int> shell(const std::string& script) {
  const std::vector<std::string> args{"-c", script};
  return run_child("sh", args);
}

TEST(RunChild, CapturesBothOutputsApartAndTheExitStatus) {
  auto ran = shell("printf 'to out'; printf 'to err' >&2; exit 3");
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out, "to out");
  EXPECT_EQ(ran->err, "to err");
  ASSERT_TRUE(WIFEXITED(ran->status));
  EXPECT_EQ(WEXITSTATUS(ran->status), 3);
  EXPECT_EQ(wait_status_text(ran->status), "exit status: 3");
}

// Far more than a pipe holds on either output, written before the other: neither side blocks.
TEST(RunChild, DrainsLargeOutputsOnBothPipes) {
  auto ran = shell("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2");
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out.size(), 200000u);
  // The two writes to this pipe add up: 300000 bytes before the other output and 100000 after it.
  EXPECT_EQ(ran->err.size(), 400000u);
  EXPECT_TRUE(WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0);
}

TEST(RunChild, GivesTheChildNoInput) {
  // `cat` ends when its input does, so `end` is printed because the child finds its input already
  // at the end.
  auto ran = shell("cat; echo end");
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out, "end\n");
}

TEST(RunChild, AProgramThatCannotStartIsItsErrorNumber) {
  auto ran = run_child("qx-no-such-program-anywhere");
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), ENOENT);
  EXPECT_EQ(errno_text(ran.error()), "No such file or directory (os error 2)");
}

TEST(RunChild, ASignalledChildKeepsItsWaitStatus) {
  // `$$` is the shell's own process number, so the child itself dies of the signal and has no exit
  // code.
  auto ran = shell("kill -TERM $$");
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_TRUE(WIFSIGNALED(ran->status));
  EXPECT_EQ(WTERMSIG(ran->status), SIGTERM);
  EXPECT_EQ(wait_status_text(ran->status), "signal: 15");
}

} // namespace child_process_test
} // namespace qx::common
