#pragma once
// Running a program to its end with its output captured: standard input from /dev/null, standard
// output and standard error read whole through pipes. Blocks the calling thread until the child has
// ended; run it where blocking is allowed.

#include <expected>
#include <span>
#include <string>

namespace qx::common {

struct ChildOutput {
  int status = 0; // as waitpid reports it
  std::string out;
  std::string err;
};

// Runs the program (found on the search path when its name has no slash) with the arguments. Both
// pipes are drained together, so that a child writing much to one never blocks on it. The error is
// the errno of the step that failed: making a pipe, starting the program, or waiting for it.
std::expected<ChildOutput, int> run_child(const std::string& program, std::span<const std::string> args = {});

// "No such file or directory (os error 2)": an error number as the messages about a child show it.
std::string errno_text(int error);
// How the child ended: "exit status: N", "signal: N", or else "wait status: N".
std::string wait_status_text(int status);

} // namespace qx::common
