#include "qz/aiagent/baseline.hpp"
#include "qz/aiagent/json_rules.hpp"
#include "qz/aiagent/statements.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include <sys/wait.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/about.hpp"
#include "qx/common/blocking.hpp"
#include "qx/common/child_process.hpp"
#include "qx/common/env.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/panic.hpp"
#include "qx/database/pool.hpp"
#include "qx/queries/statement.hpp"

namespace qz::aiagent {

namespace asio = boost::asio;
namespace json = boost::json;
using database::DbError;

namespace {

constexpr std::string_view blanks = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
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
  const std::array<std::string, 2> args{"-m", std::string(baseline_resolver_module)};
  auto run = qx::common::run_child(program, args);
  if (!run)
    return std::unexpected(failure(fmt::format(
        "cannot run `{} -m {}` ({}); the aiagent schema needs the quorilex-agent package importable — install it, "
        "or set {} / {}",
        program, baseline_resolver_module, qx::common::errno_text(run.error()), baseline_file_variable,
        baseline_embeddings_file_variable)));
  return baseline_resolve_output(ResolverRun{program, run->status, std::move(run->out), std::move(run->err)},
                                 server_version());
}

BaselineResult<BaselinePaths> baseline_resolve_output(const ResolverRun& run, std::string_view version) {
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
    return std::unexpected(failure(
        fmt::format("`{} -m {}` failed ({}): {} — is the quorilex-agent package installed? (or set {} / {})",
                    run.program, baseline_resolver_module, qx::common::wait_status_text(run.status),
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
    return std::unexpected(failure(fmt::format("cannot read baseline {} ({})", path, qx::common::errno_text(errno))));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected(failure(fmt::format("cannot read baseline {} ({})", path, qx::common::errno_text(errno))));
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

  std::vector<SeedStatement> out = baseline_registry_upserts(documents);
  if (!documents.empty()) {
    std::vector<std::string> kinds, ids;
    for (const auto& r : documents) {
      kinds.push_back(r.kind);
      ids.push_back(r.doc_id);
    }
    out.push_back(
        unseeded_system_registry_delete(qx::queries::text_array_literal(kinds), qx::queries::text_array_literal(ids)));
  }
  for (auto& s : baseline_embedding_upserts(embeddings))
    out.push_back(std::move(s));
  if (!embeddings.empty()) {
    std::vector<std::string> kinds, ids, models;
    for (const auto& r : embeddings) {
      kinds.push_back(r.kind);
      ids.push_back(r.doc_id);
      models.push_back(r.embed_model);
    }
    out.push_back(unseeded_system_embeddings_delete(qx::queries::text_array_literal(kinds),
                                                    qx::queries::text_array_literal(ids),
                                                    qx::queries::text_array_literal(models)));
  }
  out.push_back(disabled_custom_registry_delete());
  out.push_back(custom_registry_copies_delete());
  out.push_back(orphan_custom_embeddings_delete());
  return out;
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
                statements[i].text);
      auto done = co_await qx::queries::run_text(tx->connection(), statements[i]);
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
    auto rows = co_await qx::queries::run_text(**conn, baseline_shadow_count(tombstone));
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
