/*
 * Sets up, starts and stops a local PostgreSQL server by running initdb and pg_ctl as child
 * processes and judging them by exit status. Each operation first resolves the data folder and the
 * account to run as. Under root, the parent prepares files and hands them to that account before
 * the child, which has dropped root, needs them. The log and the password files lie beside the
 * data folder, not in it.
 */
#include "embedded.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "qx/database/db_error.hpp"
#include "secrets.hpp"

namespace qx::dbmanager {

namespace fs = std::filesystem;
using database::DbError;
using V = DbError::Variant;

namespace {

std::unexpected<Failure> embedded_failure(std::string detail) {
  return std::unexpected(Failure{1, DbError::with_text(V::EmbeddedPostgres, std::move(detail)).message()});
}

struct Account {
  uid_t uid;
  gid_t gid;
};

// PostgreSQL refuses to run as root: then the server runs as an unprivileged account.
std::expected<std::optional<Account>, Failure> server_account(const ServerOptions& o) {
  // An empty inner optional means the child runs as the current user, and os_user is then not
  // looked at. The ids are copied out because getpwnam returns static storage that a later call
  // may overwrite.
  if (::geteuid() != 0)
    return std::optional<Account>{};
  const passwd* pw = ::getpwnam(o.os_user.c_str());
  if (pw == nullptr)
    return embedded_failure(
        fmt::format("no '{}' account to run the server as (PostgreSQL does not run as root)", o.os_user));
  return std::optional<Account>(Account{pw->pw_uid, pw->pw_gid});
}

// What a program run here may print: its errors (standard error) always reach the operator; its reports
// (standard output) only where our own message does not say the same (a status probe, initdb's chatter).
enum class Reports { Shown, Discarded };

// Runs a program and waits for it; as `account` when given. Returns its exit status.
int run(const std::vector<std::string>& args, const std::optional<Account>& account, Reports reports = Reports::Shown) {
  // No shell is involved, and execv does not search PATH, so args[0] must be a path. The child
  // exits with 126 when its setup fails and 127 when the program cannot be started; -1 stands for
  // a failed fork or wait, or death by a signal.
  const pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    if (reports == Reports::Discarded) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0)
        ::_exit(126);
    }
    if (account) {
      // Order matters: changing groups needs root, so setuid comes last. A failure must end the
      // child, or the program would run with root's rights. _exit skips the exit handlers and
      // stream buffers copied from the parent.
      if (::setgroups(0, nullptr) != 0 || ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0)
        ::_exit(126);
    }
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<fs::path, Failure> data_dir(const ServerOptions& o) {
  auto dir = resolve_data_dir(o.data_dir);
  if (!dir)
    return std::unexpected(Failure{1, DbError::of(V::MissingDatabaseDir).message()});
  auto absolute = fs::absolute(*dir);
  // The root folder is its own parent and is refused, because the password files and the log are
  // put in the parent folder.
  if (!absolute.has_parent_path() || absolute.parent_path() == absolute)
    return embedded_failure("data_dir has no parent: " + absolute.string());
  return absolute;
}

// The port in the server's postmaster.pid (its fourth line), when it runs.
std::optional<std::uint16_t> running_port(const fs::path& dir) {
  std::ifstream in(dir / "postmaster.pid");
  std::string line;
  // i is 3 on the fourth line. A missing or shorter file ends the loop early and gives no port, as
  // does text that stoul cannot read.
  for (int i = 0; i < 4 && std::getline(in, line); ++i)
    if (i == 3)
      try {
        return static_cast<std::uint16_t>(std::stoul(line));
      } catch (...) {
        return std::nullopt;
      }
  return std::nullopt;
}

void give_to(const fs::path& path, const std::optional<Account>& account) {
  if (account) [[maybe_unused]]
    int ignored = ::chown(path.c_str(), account->uid, account->gid);
}

} // namespace

fs::path default_pg_bin() {
  if (const char* bin = std::getenv("QX_PG_BIN"); bin != nullptr && *bin != '\0')
    return bin;
  fs::path best = "/usr/lib/postgresql/15/bin";
  int newest = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // Versions compare as numbers, so 16 beats 9, and atoi turns a name without leading digits
    // into 0, which cannot exceed newest. If the parent folder is missing, the loop has no entries
    // and the preset path stays.
    int version = std::atoi(entry.path().filename().c_str());
    if (version > newest && fs::exists(entry.path() / "bin" / "pg_ctl", ec)) {
      newest = version;
      best = entry.path() / "bin";
    }
  }
  return best;
}

std::expected<std::string, Failure> server_init(const ServerOptions& o) {
  auto dir = data_dir(o);
  if (!dir)
    return std::unexpected(dir.error());
  // initdb writes PG_VERSION, so its presence marks an initialised folder, and a repeated init
  // succeeds without touching it.
  if (fs::exists(*dir / "PG_VERSION"))
    return fmt::format("The data folder {} is already initialised.\n", dir->string());
  auto account = server_account(o);
  if (!account)
    return std::unexpected(account.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec)
    return embedded_failure("cannot create " + dir->string() + ": " + ec.message());
  fs::permissions(*dir, fs::perms::owner_all, ec);
  give_to(*dir, *account);

  // The superuser's password: kept when a file from an earlier attempt exists, else made up.
  const auto file = owner_password_file(*dir, "postgres");
  std::string password;
  if (fs::exists(file)) {
    auto p = read_secret_file(file);
    if (!p)
      return embedded_failure(p.error());
    password = *p;
  } else {
    password = generate_password();
    // Saved before initdb runs, so no cluster is set up with a password that was not kept.
    if (auto w = write_secret_file(file, password); !w)
      return embedded_failure(w.error());
  }
  // initdb reads the password from a file that only the server's account may read, removed at once.
  const auto pwfile = dir->parent_path() / ".qx_initdb_password";
  if (auto w = write_secret_file(pwfile, password); !w)
    return embedded_failure(w.error());
  give_to(pwfile, *account);
  const int rc = run({(o.pg_bin / "initdb").string(), "-D", dir->string(), "-U", "postgres", "-E", "UTF8",
                      "--locale=C.UTF-8", "--auth=scram-sha-256", "--pwfile=" + pwfile.string()},
                     *account, Reports::Discarded);
  // Removed before rc is looked at, so that a failed initdb takes the same path.
  fs::remove(pwfile, ec);
  if (rc != 0)
    return embedded_failure(fmt::format("initdb of {} exited with status {}", dir->string(), rc));
  return fmt::format("Initialised {}; the superuser 'postgres' password is in {}.\n", dir->string(), file.string());
}

std::expected<std::string, Failure> server_start(const ServerOptions& o) {
  auto dir = data_dir(o);
  if (!dir)
    return std::unexpected(dir.error());
  if (!fs::exists(*dir / "PG_VERSION"))
    return embedded_failure(dir->string() + " is not initialised; run 'qx_dbmanager server init' first");
  auto account = server_account(o);
  if (!account)
    return std::unexpected(account.error());
  const auto pg_ctl = (o.pg_bin / "pg_ctl").string();
  if (run({pg_ctl, "status", "-D", dir->string()}, *account, Reports::Discarded) == 0) {
    auto port = running_port(*dir);
    // A server on 5432 when 5433 is asked for is an error, and it is left running. When the port
    // cannot be read, the start counts as already done.
    if (port && *port != o.port)
      return std::unexpected(Failure{1, DbError::with_numbers(V::ServerPortMismatch, *port, o.port).message()});
    return fmt::format("The server of {} is already running.\n", dir->string());
  }
  // Made here and handed over, because the unprivileged account may lack the right to create a
  // file in the parent folder; append mode keeps earlier entries.
  const auto log = dir->parent_path() / "postgresql.log";
  { std::ofstream touch(log, std::ios::app); }
  give_to(log, *account);
  // The socket goes into the data folder, so a client that wants the socket must give that folder
  // as its host.
  const std::string server_options =
      fmt::format("-p {} -c listen_addresses=localhost -c unix_socket_directories={}", o.port, dir->string());
  const int rc =
      run({pg_ctl, "start", "-D", dir->string(), "-w", "-s", "-l", log.string(), "-o", server_options}, *account);
  if (rc != 0)
    return embedded_failure(fmt::format("pg_ctl start exited with status {}; see {}", rc, log.string()));
  return fmt::format("Started the server of {} on port {}.\n", dir->string(), o.port);
}

std::expected<std::string, Failure> server_stop(const ServerOptions& o) {
  auto dir = data_dir(o);
  if (!dir)
    return std::unexpected(dir.error());
  auto account = server_account(o);
  if (!account)
    return std::unexpected(account.error());
  const auto pg_ctl = (o.pg_bin / "pg_ctl").string();
  if (run({pg_ctl, "status", "-D", dir->string()}, *account, Reports::Discarded) != 0)
    return fmt::format("The server of {} is not running.\n", dir->string());
  // Fast mode ends open sessions instead of waiting for clients to leave, and -w waits for the
  // shutdown to complete.
  const int rc = run({pg_ctl, "stop", "-D", dir->string(), "-m", "fast", "-w", "-s"}, *account);
  if (rc != 0)
    return embedded_failure(fmt::format("pg_ctl stop exited with status {}", rc));
  return fmt::format("Stopped the server of {}.\n", dir->string());
}

} // namespace qx::dbmanager
