#pragma once
// The baseline: the registry documents and embeddings that the agent package ships as two JSON-lines
// files. Locating them (two variables, or the package's resolver module), reading them into the
// statements that seed them, and the bootstrap that runs those statements in one transaction.
//
// Failures before the database is touched (locating, reading, parsing) are fatal: they come back as
// BaselineFailure, and the component's final hook ends the program with the message.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/component.hpp"
#include "qx/database/pg.hpp"
#include "qx/queries/text_statements.hpp"

namespace qz::aiagent {

namespace database = qx::database;

inline constexpr std::string_view baseline_file_variable = "QX_AIAGENT_BASELINE_FILE";
inline constexpr std::string_view baseline_embeddings_file_variable = "QX_AIAGENT_BASELINE_EMBEDDINGS_FILE";
inline constexpr std::string_view baseline_resolver_module = "quorilexv.ag.corpus.baseline_resources";

struct BaselineFailure {
  std::string message;
};
template <class T> using BaselineResult = std::expected<T, BaselineFailure>;

struct BaselinePaths {
  std::string documents;
  std::string embeddings;
  friend bool operator==(const BaselinePaths&, const BaselinePaths&) = default;
};

// ---- locating the files ---------------------------------------------------------------------

// The variable's value, unchanged, when it is set, valid UTF-8 and not blank; none otherwise.
std::optional<std::string> baseline_env_path(std::string_view variable);

// Both variables when both are present (no resolver run); otherwise the resolver's pair, run at most
// once per process, each path taken from its variable when that one is present.
BaselineResult<BaselinePaths> baseline_paths();

// Runs "python -m quorilexv.ag.corpus.baseline_resources" from the search path, waits for it and reads
// its tagged output.
BaselineResult<BaselinePaths> baseline_resolve();

// What the resolver's run came to: the program's file name, how it ended, its two outputs. The
// server's version is checked against the printed one when it prints one.
struct ResolverRun {
  std::string program;
  int status = 0; // the wait status
  std::string out;
  std::string err;
};
BaselineResult<BaselinePaths> baseline_resolve_output(const ResolverRun& run, std::string_view server_version);

// The trimmed text between the first <tag> and the first </tag> after it.
std::optional<std::string> baseline_tag_extract(std::string_view output, std::string_view tag);
BaselineResult<std::string> baseline_tag_required(std::string_view output, std::string_view tag);

// The version compiled into the program.
std::string_view server_version();

// ---- reading the files ----------------------------------------------------------------------

BaselineResult<std::string> baseline_file_read(const std::string& path);
// The lines, split at line feeds, trimmed, the empty ones left out.
std::vector<std::string_view> baseline_lines(std::string_view text);

struct RegistrySeedRow {
  std::string kind;
  std::string doc_id;
  std::string payload; // compact JSON
};
struct EmbeddingSeedRow {
  std::string kind;
  std::string doc_id;
  std::string embed_model;
  std::int64_t dim = 0;
  std::string vector;
  std::string content_hash;
};

BaselineResult<RegistrySeedRow> baseline_row_parse(std::string_view line);
BaselineResult<EmbeddingSeedRow> baseline_embedding_row_parse(std::string_view line);

// A statement and its bound values.
using SeedStatement = qx::queries::TextStatement;

// The ordered statements that seed the two files and clean up what they make useless. Every line of
// both files is parsed before anything is returned; a key given twice in one file keeps the later
// line's values.
BaselineResult<std::vector<SeedStatement>> baseline_seed_statements(std::string_view documents,
                                                                    std::string_view embeddings);

// Seeds the store from the files on the component's pool: the statements in one transaction, then
// the two counts, logged when either is not zero. A fatal failure ends the program.
boost::asio::awaitable<database::DbResult<void>> agent_store_bootstrap(database::PgPool& pool);
// The same from statements already built (what the bootstrap runs once it has them).
boost::asio::awaitable<database::DbResult<void>> run_seeding(database::PgPool& pool,
                                                             const std::vector<SeedStatement>& statements);

} // namespace qz::aiagent
