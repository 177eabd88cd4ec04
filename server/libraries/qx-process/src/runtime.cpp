/*
 * Takes the process from its command line to its exit status. The arguments are parsed while the
 * configured instance folder is current, then the configuration is loaded and either printed or
 * handed to the start-up coroutine. That coroutine runs on a thread pool and yields an index,
 * which is turned into an exit status once the pool has been joined. Logging is shut down last,
 * because the process leaves without running destructors.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/common/panic.hpp"
#include "qx/common/settings.hpp"
#include "qx/process/launcher.hpp"

namespace qx::process {

namespace {

constexpr std::string_view cli_target = "qx_process::launcher::cli";

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Start-up runs on one io_context served by as many threads as the machine has cores; the
// launching thread is one of them and returns when the start-up has yielded its index.
int block_on(const Startup& startup, Params params, storage::Config config) {
  boost::asio::io_context context;
  // This value stands when the start-up throws, so such a failure leaves the process with status
  // 201.
  int index = 4;
  // The start-up races waits against deadlines, so it runs on a strand; the servers it starts take
  // strands of their own on the same context.
  boost::asio::co_spawn(boost::asio::make_strand(context), startup(std::move(params), std::move(config)),
                        [&](std::exception_ptr failure, int result) {
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              common::log_target(cli_target).error("The server start-up failed: {}", e.what());
                            } catch (...) {
                              common::log_target(cli_target).error("The server start-up failed");
                            }
                          } else {
                            index = result;
                          }
                          // Servers may still have work pending on the context; without the stop,
                          // run() would not return and the joins below would hang.
                          context.stop();
                        });
  // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of one.
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread serves the context too: with 8 cores, 7
  // threads are added.
  for (unsigned i = 1; i < workers; ++i)
    threads.emplace_back([&context] { context.run(); });
  context.run();
  for (std::thread& thread : threads)
    thread.join();
  // The joins come first, so the handler's write to index is visible here and no thread still uses
  // the locals.
  return index;
}

} // namespace

// Indexes 0 to 3 pass through, 4 to 8 become 201 to 205, and anything else, such as -1 or 9,
// becomes 1.
int exit_status_of(int exit_index) {
  if (exit_index >= 0 && exit_index <= 3)
    return exit_index;
  if (exit_index >= 4 && exit_index <= 8)
    return 197 + exit_index;
  return 1;
}

int launcher_block_on_server(CliParser cli, const Startup& startup, const PlaceholderResolver& resolver) {
  const LoadRequest request{cli.config_file, cli.stdin_config.value_or(false), nullptr, resolver};
  if (cli.config) {
    if (*cli.config == ConfigPrint::Default)
      write_stdout(printed_config("Default", default_config()));
    else
      write_stdout(printed_config("Current", launcher_load_config(request)));
    // Printing ends here with index 0 and the start-up is not called.
    return 0;
  }
  storage::Config config = launcher_load_config(request);
  return block_on(startup, std::move(cli.params), std::move(config));
}

void launcher_cli_main(std::span<const std::string> args, const Startup& startup, const PlaceholderResolver& resolver) {
  spdlog::logger& log = common::log_target(cli_target);
  log.trace("Using args: '{}'", masked_command_line(args));
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::current_path(ec);
  if (ec)
    common::panic("Failed to get current directory");
  log.trace("Starting @ folder: '{}'", folder.string());

  // Relative paths on the command line are read later from the same folder as here.
  if (auto inf = common::read_inf(); inf && !inf->config.empty())
    std::filesystem::current_path(inf->config, ec);
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    write_stdout(exit->out);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stderr);
    common::shutdown_logging();
    // _Exit skips destructors and atexit handlers and may drop buffered output, so the flushes and
    // the logging shutdown must come before it.
    std::_Exit(exit->status);
  }
  std::filesystem::current_path(folder, ec);
  if (ec)
    common::panic(fmt::format("Fatal error moving back to current dir: {}", ec.message()));

  int index = launcher_block_on_server(std::move(std::get<CliParser>(parsed)), startup, resolver);
  common::shutdown_logging();
  std::_Exit(exit_status_of(index));
}

void launcher_run(std::span<const std::string> args, const Startup& startup, const PlaceholderResolver& resolver) {
  launcher_cli_main(args, startup, resolver);
}

} // namespace qx::process
