#include "qz/aiagent/baseline.hpp"
#include "qz/aiagent/json_rules.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/about.hpp"
#include "qx/common/blocking.hpp"
#include "qx/common/env.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/panic.hpp"
#include "qx/database/pool.hpp"
#include "qx/queries/statement.hpp"

extern char** environ;

namespace qz::aiagent {

namespace asio = boost::asio;
namespace json = boost::json;
using database::DbError;
using database::PgParam;

namespace {

constexpr std::string_view blanks = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::error_code(error, std::generic_category()).message(), error);
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status))
    return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

// Where the first byte that does not begin a valid UTF-8 sequence lies.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t n = 1;
    while (n <= 4 && !qx::common::is_valid_utf8(bytes.substr(at, n)))
      ++n;
    if (n > 4 || at + n > bytes.size())
      return at;
    at += n;
  }
  return std::nullopt;
}

BaselineFailure failure(std::string message) { return BaselineFailure{std::move(message)}; }

// ---- the resolver's child process ----

struct Spawned {
  int status = 0;
  std::string out, err;
};

// Runs the program with the arguments, no input, both outputs captured whole; the error number when
// it cannot be started.
std::expected<Spawned, int> spawn_and_wait(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(error);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(spawned);
  }
  // Both pipes are drained together, so that a child writing much to one never blocks on it.
  Spawned result;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_pipes = 2;
  char buffer[8192];
  while (open_pipes > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0)
      ::close(fd.fd);
  while (::waitpid(pid, &result.status, 0) < 0)
    if (errno != EINTR)
      return std::unexpected(errno);
  return result;
}

// ---- JSON lines ----

// The member's string, or the empty text for a missing member or one of another type.
std::string text_member(const json::value& line, std::string_view name) {
  if (!line.is_object())
    return {};
  const json::value* v = line.as_object().if_contains(name);
  if (v == nullptr || !v->is_string())
    return {};
  return std::string(v->get_string());
}

BaselineResult<json::value> parse_line(std::string_view file, std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec)
    return std::unexpected(failure(fmt::format("{}: malformed row ({}): {}", file, ec.message(), line)));
  return v;
}

// ---- statements ----

constexpr std::size_t rows_per_insert = 100;

constexpr std::string_view epoch = "TIMESTAMPTZ '1970-01-01 00:00:00+00'";

// Rows keyed in file order; a later line with a key already seen replaces that row's values.
template <class Row, class Key> std::vector<Row> unique_by_key(std::vector<Row> rows, Key key) {
  std::map<decltype(key(rows.front())), std::size_t> seen;
  std::vector<Row> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    auto [at, fresh] = seen.emplace(key(row), out.size());
    if (fresh)
      out.push_back(std::move(row));
    else
      out[at->second] = std::move(row);
  }
  return out;
}

std::vector<SeedStatement> registry_upserts(const std::vector<RegistrySeedRow>& rows) {
  std::vector<SeedStatement> out;
  for (std::size_t start = 0; start < rows.size(); start += rows_per_insert) {
    SeedStatement s;
    s.sql = "INSERT INTO registry (kind, system, doc_id, payload, tombstone, updated_on) VALUES ";
    for (std::size_t i = start; i < std::min(rows.size(), start + rows_per_insert); ++i) {
      const std::size_t n = s.params.size();
      s.sql += fmt::format("{}(${}::text, TRUE, ${}::text, ${}::text, FALSE, {})", i > start ? ", " : "", n + 1, n + 2,
                           n + 3, epoch);
      s.params.insert(s.params.end(), {rows[i].kind, rows[i].doc_id, rows[i].payload});
    }
    // A row already holding these values is left as it is, so that seeding again writes nothing.
    s.sql += " ON CONFLICT (kind, system, doc_id) DO UPDATE SET payload = excluded.payload, tombstone = "
             "excluded.tombstone, updated_on = excluded.updated_on WHERE (registry.payload, registry.tombstone, "
             "registry.updated_on) IS DISTINCT FROM (excluded.payload, excluded.tombstone, excluded.updated_on)";
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SeedStatement> embedding_upserts(const std::vector<EmbeddingSeedRow>& rows) {
  std::vector<SeedStatement> out;
  for (std::size_t start = 0; start < rows.size(); start += rows_per_insert) {
    SeedStatement s;
    s.sql = "INSERT INTO embeddings (kind, system, doc_id, embed_model, dim, vector, content_hash, updated_on) VALUES ";
    for (std::size_t i = start; i < std::min(rows.size(), start + rows_per_insert); ++i) {
      const std::size_t n = s.params.size();
      s.sql += fmt::format("{}(${}::text, TRUE, ${}::text, ${}::text, ${}::bigint, ${}::text, ${}::text, {})",
                           i > start ? ", " : "", n + 1, n + 2, n + 3, n + 4, n + 5, n + 6, epoch);
      const EmbeddingSeedRow& r = rows[i];
      s.params.insert(s.params.end(),
                      {r.kind, r.doc_id, r.embed_model, std::to_string(r.dim), r.vector, r.content_hash});
    }
    s.sql += " ON CONFLICT (kind, system, doc_id, embed_model) DO UPDATE SET dim = excluded.dim, vector = "
             "excluded.vector, content_hash = excluded.content_hash, updated_on = excluded.updated_on WHERE "
             "(embeddings.dim, embeddings.vector, embeddings.content_hash, embeddings.updated_on) IS DISTINCT FROM "
             "(excluded.dim, excluded.vector, excluded.content_hash, excluded.updated_on)";
    out.push_back(std::move(s));
  }
  return out;
}

std::string_view version_text() {
  for (const auto& v : qx::common::build_info)
    if (v.name == "QX_VERSION")
      return v.value;
  return {};
}

// Either outcome of the one resolver run of the process.
std::once_flag resolved_once;
std::optional<BaselineResult<BaselinePaths>> resolved_baseline_paths;

} // namespace

std::string_view server_version() { return version_text(); }

std::optional<std::string> baseline_env_path(std::string_view variable) {
  auto value = qx::common::env_text(std::string(variable));
  if (!value || trim(*value).empty())
    return std::nullopt;
  return value;
}

BaselineResult<BaselinePaths> baseline_paths() {
  auto documents = baseline_env_path(baseline_file_variable);
  auto embeddings = baseline_env_path(baseline_embeddings_file_variable);
  if (documents && embeddings)
    return BaselinePaths{std::move(*documents), std::move(*embeddings)};
  std::call_once(resolved_once, [] { resolved_baseline_paths = baseline_resolve(); });
  const auto& resolved = *resolved_baseline_paths;
  if (!resolved)
    return std::unexpected(resolved.error());
  return BaselinePaths{documents ? std::move(*documents) : resolved->documents,
                       embeddings ? std::move(*embeddings) : resolved->embeddings};
}

BaselineResult<BaselinePaths> baseline_resolve() {
  const std::string program = qx::common::executable_path("python").string();
  auto run = spawn_and_wait(program, {"-m", std::string(baseline_resolver_module)});
  if (!run)
    return std::unexpected(failure(fmt::format(
        "cannot run `{} -m {}` ({}); the aiagent schema needs the quorilex-agent package importable — install it, "
        "or set {} / {}",
        program, baseline_resolver_module, os_error_text(run.error()), baseline_file_variable,
        baseline_embeddings_file_variable)));
  return baseline_resolve_output(ResolverRun{program, run->status, std::move(run->out), std::move(run->err)},
                                 server_version());
}

BaselineResult<BaselinePaths> baseline_resolve_output(const ResolverRun& run, std::string_view version) {
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
    return std::unexpected(failure(
        fmt::format("`{} -m {}` failed ({}): {} — is the quorilex-agent package installed? (or set {} / {})",
                    run.program, baseline_resolver_module, exit_status_text(run.status),
                    trim(qx::common::lossy_utf8(run.err)), baseline_file_variable, baseline_embeddings_file_variable)));
  if (auto bad = first_invalid_utf8(run.out))
    return std::unexpected(
        failure(fmt::format("baseline resolver output is not utf-8 (invalid utf-8 sequence from index {})", *bad)));
  if (auto printed = baseline_tag_extract(run.out, "version"); printed && !printed->empty()) {
    if (trim(*printed) != trim(version))
      return std::unexpected(failure(fmt::format(
          "quorilex-agent version {} != server version {}; install a matching quorilex-agent package (or set {} / {})",
          trim(*printed), trim(version), baseline_file_variable, baseline_embeddings_file_variable)));
  }
  auto documents = baseline_tag_required(run.out, "baseline");
  if (!documents)
    return std::unexpected(documents.error());
  auto embeddings = baseline_tag_required(run.out, "baseline_embeddings");
  if (!embeddings)
    return std::unexpected(embeddings.error());
  return BaselinePaths{std::move(*documents), std::move(*embeddings)};
}

std::optional<std::string> baseline_tag_extract(std::string_view output, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  const auto start = output.find(open);
  if (start == std::string_view::npos)
    return std::nullopt;
  const auto from = start + open.size();
  const auto end = output.find(close, from);
  if (end == std::string_view::npos)
    return std::nullopt;
  return std::string(trim(output.substr(from, end - from)));
}

BaselineResult<std::string> baseline_tag_required(std::string_view output, std::string_view tag) {
  if (auto value = baseline_tag_extract(output, tag))
    return std::move(*value);
  return std::unexpected(failure(fmt::format("baseline resolver did not print <{}>…</{}>: {}", tag, tag, output)));
}

BaselineResult<std::string> baseline_file_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(failure(fmt::format("cannot read baseline {} ({})", path, os_error_text(errno))));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected(failure(fmt::format("cannot read baseline {} ({})", path, os_error_text(errno))));
  if (!qx::common::is_valid_utf8(text))
    return std::unexpected(failure(fmt::format("cannot read baseline {} (stream did not contain valid UTF-8)", path)));
  return text;
}

std::vector<std::string_view> baseline_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    if (!line.empty())
      out.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return out;
}

BaselineResult<RegistrySeedRow> baseline_row_parse(std::string_view line) {
  auto v = parse_line("baseline.jsonl", line);
  if (!v)
    return std::unexpected(v.error());
  RegistrySeedRow row{text_member(*v, "kind"), text_member(*v, "doc_id"), "null"};
  if (v->is_object())
    if (const json::value* payload = v->as_object().if_contains("payload"))
      row.payload = compact_json(*payload);
  return row;
}

BaselineResult<EmbeddingSeedRow> baseline_embedding_row_parse(std::string_view line) {
  auto v = parse_line("baseline_embeddings.jsonl", line);
  if (!v)
    return std::unexpected(v.error());
  EmbeddingSeedRow row{text_member(*v, "kind"),   text_member(*v, "doc_id"),      text_member(*v, "embed_model"), 0,
                       text_member(*v, "vector"), text_member(*v, "content_hash")};
  if (v->is_object())
    if (const json::value* dim = v->as_object().if_contains("dim"); dim != nullptr && dim->is_int64())
      row.dim = dim->get_int64();
  return row;
}

BaselineResult<std::vector<SeedStatement>> baseline_seed_statements(std::string_view documents_text,
                                                                    std::string_view embeddings_text) {
  std::vector<RegistrySeedRow> documents;
  for (std::string_view line : baseline_lines(documents_text)) {
    auto row = baseline_row_parse(line);
    if (!row)
      return std::unexpected(row.error());
    documents.push_back(std::move(*row));
  }
  std::vector<EmbeddingSeedRow> embeddings;
  for (std::string_view line : baseline_lines(embeddings_text)) {
    auto row = baseline_embedding_row_parse(line);
    if (!row)
      return std::unexpected(row.error());
    embeddings.push_back(std::move(*row));
  }
  if (!documents.empty())
    documents =
        unique_by_key(std::move(documents), [](const RegistrySeedRow& r) { return std::make_tuple(r.kind, r.doc_id); });
  if (!embeddings.empty())
    embeddings = unique_by_key(std::move(embeddings), [](const EmbeddingSeedRow& r) {
      return std::make_tuple(r.kind, r.doc_id, r.embed_model);
    });

  std::vector<SeedStatement> out = registry_upserts(documents);
  if (!documents.empty()) {
    std::vector<std::string> kinds, ids;
    for (const auto& r : documents) {
      kinds.push_back(r.kind);
      ids.push_back(r.doc_id);
    }
    out.push_back({"DELETE FROM registry WHERE system = TRUE AND (kind, doc_id) NOT IN (SELECT k, d FROM "
                   "unnest($1::text[], $2::text[]) AS seeded(k, d))",
                   {qx::queries::text_array_literal(kinds), qx::queries::text_array_literal(ids)}});
  }
  for (auto& s : embedding_upserts(embeddings))
    out.push_back(std::move(s));
  if (!embeddings.empty()) {
    std::vector<std::string> kinds, ids, models;
    for (const auto& r : embeddings) {
      kinds.push_back(r.kind);
      ids.push_back(r.doc_id);
      models.push_back(r.embed_model);
    }
    out.push_back({"DELETE FROM embeddings WHERE system = TRUE AND (kind, doc_id, embed_model) NOT IN (SELECT k, d, "
                   "m FROM unnest($1::text[], $2::text[], $3::text[]) AS seeded(k, d, m))",
                   {qx::queries::text_array_literal(kinds), qx::queries::text_array_literal(ids),
                    qx::queries::text_array_literal(models)}});
  }
  out.push_back({"DELETE FROM registry WHERE system = FALSE AND enabled = FALSE", {}});
  out.push_back({"DELETE FROM registry WHERE system = FALSE AND tombstone = FALSE AND enabled = TRUE AND EXISTS "
                 "(SELECT 1 FROM registry AS b WHERE b.system = TRUE AND b.kind = registry.kind AND b.doc_id = "
                 "registry.doc_id AND b.payload::jsonb = registry.payload::jsonb)",
                 {}});
  out.push_back({"DELETE FROM embeddings WHERE system = FALSE AND kind <> 'connection' AND NOT EXISTS (SELECT 1 FROM "
                 "registry AS c WHERE c.system = FALSE AND c.kind = embeddings.kind AND c.doc_id = embeddings.doc_id)",
                 {}});
  return out;
}

std::string baseline_shadow_count(bool tombstone) {
  return fmt::format("SELECT COUNT(*) FROM registry AS c WHERE c.system = FALSE AND c.enabled = TRUE AND c.tombstone "
                     "= {} AND EXISTS (SELECT 1 FROM registry AS b WHERE b.system = TRUE AND b.kind = c.kind AND "
                     "b.doc_id = c.doc_id)",
                     tombstone ? "TRUE" : "FALSE");
}

asio::awaitable<database::DbResult<void>> run_seeding(database::PgPool& pool,
                                                      const std::vector<SeedStatement>& statements) {
  auto query_failed = [](database::PgError e) {
    return std::unexpected(DbError::with_driver(DbError::Variant::SqlError, std::move(e)));
  };
  {
    auto conn = co_await pool.acquire();
    if (!conn)
      co_return query_failed(std::move(conn).error());
    auto tx = co_await database::PgTransaction::begin(std::move(*conn));
    if (!tx)
      co_return query_failed(std::move(tx).error());
    auto& log = qx::common::log_target("qx_database::dynamic::connection");
    for (std::size_t i = 0; i < statements.size(); ++i) {
      log.debug("Executing batch statement stmt_index={} stmt_total={} sql={}", i + 1, statements.size(),
                statements[i].sql);
      auto done = co_await tx->connection().query(statements[i].sql, statements[i].params);
      if (!done)
        co_return query_failed(std::move(done).error()); // the transaction rolls back when dropped
    }
    if (auto committed = co_await tx->commit(); !committed)
      co_return query_failed(std::move(committed).error());
  }

  std::array<std::int64_t, 2> counts{};
  for (bool tombstone : {false, true}) {
    auto conn = co_await pool.acquire();
    if (!conn)
      co_return query_failed(std::move(conn).error());
    const std::string sql = baseline_shadow_count(tombstone);
    auto rows = co_await (*conn)->query(sql);
    if (!rows)
      co_return query_failed(std::move(rows).error());
    counts[tombstone ? 1 : 0] = std::stoll(std::string(rows->value(0, 0)));
  }
  if (counts[0] + counts[1] >= 1)
    qx::common::log_target("qz_aiagent")
        .info("aiagent baseline: {} baseline doc(s) shadowed by a modified custom row, {} hidden by a tombstone",
              counts[0], counts[1]);
  co_return database::DbResult<void>{};
}

asio::awaitable<database::DbResult<void>> agent_store_bootstrap(database::PgPool& pool) {
  // Locating (perhaps running the resolver) and reading the files block: they run on a thread of their
  // own, and everything is parsed before a connection is taken.
  asio::thread_pool files(1);
  auto prepared = co_await qx::common::run_blocking(files, []() -> BaselineResult<std::vector<SeedStatement>> {
    auto paths = baseline_paths();
    if (!paths)
      return std::unexpected(paths.error());
    auto documents = baseline_file_read(paths->documents);
    if (!documents)
      return std::unexpected(documents.error());
    auto embeddings = baseline_file_read(paths->embeddings);
    if (!embeddings)
      return std::unexpected(embeddings.error());
    return baseline_seed_statements(*documents, *embeddings);
  });
  files.join();
  if (!prepared)
    qx::common::panic(prepared.error().message);
  co_return co_await run_seeding(pool, *prepared);
}

} // namespace qz::aiagent
