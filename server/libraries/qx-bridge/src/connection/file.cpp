// The file connection store. Every operation runs as one job on the blocking pool: it reads and
// writes a handful of small files and never touches the asynchronous threads.

#include "qx/bridge/file_connection_store.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/bridge/error_codes.hpp"
#include "qx/common/blocking.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/utf8.hpp"
#include "whole_file.hpp"

namespace qx::bridge {

namespace fs = std::filesystem;

namespace {

spdlog::logger& store_log() {
  static spdlog::logger& logger = common::log_target("qx_bridge::connection::file");
  return logger;
}

QxError io_error(const fs::path& path, std::string_view error) {
  return QxError::from_located_error(InlineError::at(
      ApiError::InternalError, fmt::format("connection store IO error on '{}': {}", path.string(), error),
      codes::connection_store_io));
}
QxError io_error(const fs::path& path, int error) {
  return io_error(path, std::error_code(error, std::generic_category()).message());
}
QxError corrupt(const fs::path& path, std::string_view error) {
  return QxError::from_located_error(
      InlineError::at(ApiError::InternalError, fmt::format("corrupt connection record '{}': {}", path.string(), error),
                      codes::corrupt_connection_record));
}

bool all_finite(const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::double_: return std::isfinite(value.get_double());
  case boost::json::kind::array:
    for (const auto& item : value.get_array())
      if (!all_finite(item))
        return false;
    return true;
  case boost::json::kind::object:
    for (const auto& entry : value.get_object())
      if (!all_finite(entry.value()))
        return false;
    return true;
  default: return true;
  }
}

// A record file's text as a record, or why it is not one.
std::expected<ConnectionRecord, std::string> parse_record(std::string_view text) {
  auto record = objects::dxo::from_yaml_text<ConnectionRecord>(text);
  if (!record)
    return std::unexpected(record.error().detail());
  if (record->upsert.connection && !all_finite(record->upsert.connection->document))
    return std::unexpected(std::string("connection: a floating point number that is not finite"));
  return std::move(*record);
}

Result<std::optional<ConnectionRecord>> load_record(const fs::path& path) {
  auto text = detail::read_whole_file(path);
  if (!text)
    return fail(io_error(path, text.error()));
  if (!*text)
    return std::nullopt;
  if (!objects::is_valid_utf8(**text))
    return fail(io_error(path, "stream did not contain valid UTF-8"));
  auto record = parse_record(**text);
  if (!record)
    return fail(corrupt(path, record.error()));
  return std::optional<ConnectionRecord>(std::move(*record));
}

// A name that is one plain file name once ".json" is added.
bool usable_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() + 5 <= NAME_MAX;
}

// Removes a file; a missing file counts as removed.
Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(io_error(path, errno));
  return {};
}

// Writes the bytes to the target's temporary file, owner-only, then renames it over the target, so
// that readers see the old content or the new one, never a part.
Result<void> write_atomically(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  if (folder.empty())
    return fail(InlineError::at(ApiError::InternalError,
                                fmt::format("connection path '{}' has no parent", target.string()),
                                codes::connection_path_without_folder));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return fail(io_error(folder, ec.message()));
  if (::chmod(folder.c_str(), 0700) != 0)
    return fail(io_error(folder, errno));

  fs::path temporary = target;
  temporary.replace_extension("tmp");
  // Created owner-only, so the secret values are never readable by others, not even for a moment.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(io_error(temporary, errno));
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  for (std::size_t written = 0; error == 0 && written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      error = errno;
    else
      written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0)
    error = errno;
  if (::close(fd) != 0 && error == 0)
    error = errno;
  if (error != 0)
    return fail(io_error(temporary, error));
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail(io_error(target, errno));
  return {};
}

void pretty_json(std::string& out, const boost::json::value& value, std::size_t depth) {
  const auto indent = [&](std::size_t level) { out.append(2 * level, ' '); };
  if (value.is_object()) {
    const auto& object = value.get_object();
    if (object.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& entry : object) {
      if (!first)
        out += ",\n";
      first = false;
      indent(depth + 1);
      out += boost::json::serialize(boost::json::value(entry.key()));
      out += ": ";
      pretty_json(out, entry.value(), depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
  } else if (value.is_array()) {
    const auto& array = value.get_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i != 0)
        out += ",\n";
      indent(depth + 1);
      pretty_json(out, array[i], depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
  } else {
    out += boost::json::serialize(value);
  }
}

// Writes a document back as it was stored, as far as it goes.
void restore_document(const fs::path& path, const boost::json::value& document) {
  std::string text;
  try {
    pretty_json(text, document, 0);
  } catch (const std::exception&) {
    return;
  }
  (void)write_atomically(path, text);
}

// The record's YAML text; throws what the emitter throws.
std::string record_yaml(const ConnectionRecord& record) { return objects::dxo::to_yaml(record); }

struct Paths {
  fs::path root;
  std::string project;
  std::string connection;

  fs::path record_folder() const { return root / ".store" / project; }
  fs::path record() const { return record_folder() / (connection + ".yaml"); }
  fs::path document_folder() const { return root / project; }
  fs::path document(const std::string& name) const { return document_folder() / (name + ".json"); }
};

Result<records::ConnectionRead> read_now(const Paths& paths) {
  auto record = QX_TRY(load_record(paths.record()));
  if (!record)
    return fail(InlineError::at(ApiError::NotFound, "the collection has no connection configured",
                                codes::no_connection_configured));
  return public_view((record)->upsert);
}

Result<ConnectionHydrated> read_hydrated_now(const Paths& paths) {
  auto record = QX_TRY(load_record(paths.record()));
  if (!record)
    return fail(InlineError::at(ApiError::NotFound, "the collection has no connection configured",
                                codes::no_connection_configured));
  records::ConnectionUpsert& stored = record->upsert;
  return ConnectionHydrated{stored.connection ? std::move(stored.connection->document) : boost::json::value(nullptr),
                            std::move(stored.secrets).value_or(std::vector<records::KeyValue>{}),
                            std::move(stored.vars).value_or(std::vector<records::KeyValue>{})};
}

// Whether another record of the project carries the name. Records that cannot be read are skipped,
// so that a broken neighbour does not block the project, with a warning: its name is not checked. The
// warning names the file only, never its content.
Result<bool> name_taken(const Paths& paths, const std::string& name) {
  const fs::path folder = paths.record_folder();
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec == std::errc::no_such_file_or_directory)
    return false;
  if (ec)
    return fail(io_error(folder, ec.message()));
  const std::string own = paths.connection + ".yaml";
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& path = entries->path();
    const std::string file = path.filename().string();
    // Only records count: a temporary file left by an interrupted write is not a connection.
    if (file == own || path.extension() != ".yaml")
      continue;
    auto text = detail::read_whole_file(path);
    if (!text) {
      store_log().warn("connection_store.name_check: skipped the record '{}' that cannot be read: {}", path.string(),
                       std::error_code(text.error(), std::generic_category()).message());
      continue;
    }
    if (!*text)
      continue; // gone since the listing
    if (!objects::is_valid_utf8(**text)) {
      store_log().warn("connection_store.name_check: skipped the record '{}' that is not UTF-8", path.string());
      continue;
    }
    auto record = parse_record(**text);
    if (!record) {
      store_log().warn("connection_store.name_check: skipped the record '{}' that does not parse", path.string());
      continue;
    }
    if (record->name == name)
      return true;
  }
  if (ec)
    return fail(io_error(folder, ec.message()));
  return false;
}

Result<records::ConnectionRead> upsert_now(const Paths& paths, const records::ConnectionUpsert& upsert) {
  if (!upsert.connection)
    return fail(InlineError::at(ApiError::InputError, "a connection upsert must include the dehydrated connection",
                                codes::upsert_without_connection));
  const boost::json::value& document = upsert.connection->document;
  const boost::json::value* name_value = document.is_object() ? document.get_object().if_contains("name") : nullptr;
  if (name_value == nullptr || !name_value->is_string())
    return fail(InlineError::at(ApiError::InputError, "the dehydrated connection must carry a top-level 'name'",
                                codes::connection_without_name));
  std::string name(name_value->get_string());
  if (!usable_file_name(name))
    return fail(InlineError::at(ApiError::InputError,
                                fmt::format("the connection name '{}' cannot be used as a file name", name),
                                codes::connection_name_not_a_file_name));

  auto taken = QX_TRY(name_taken(paths, name));
  if (taken)
    return fail(InlineError::at(
        ApiError::InputError, fmt::format("the connection name '{}' belongs to another collection's connection", name),
        codes::connection_name_taken));

  auto stored = QX_TRY(load_record(paths.record()));
  std::optional<records::ConnectionUpsert> stored_upsert;
  if (stored)
    stored_upsert = (stored)->upsert;
  auto resolved = QX_TRY(resolve_keep_stored_values(upsert, stored_upsert));
  ConnectionRecord record{name, std::move(resolved)};

  std::string record_text;
  try {
    record_text = record_yaml(record);
  } catch (const std::exception& e) {
    return fail(InlineError::at(ApiError::InternalError, fmt::format("cannot serialize the record: {}", e.what()),
                                codes::record_not_serializable));
  }
  std::string document_text;
  try {
    pretty_json(document_text, document, 0);
  } catch (const std::exception& e) {
    return fail(InlineError::at(ApiError::InternalError, fmt::format("cannot serialize the document: {}", e.what()),
                                codes::document_not_serializable));
  }

  // The new files first, the document before the record that names it, and the former name's document
  // last: a write that fails leaves the stored connection whole under its former name.
  if (auto written = write_atomically(paths.document(name), document_text); !written)
    return std::unexpected(std::move(written).error());
  if (auto written = write_atomically(paths.record(), record_text); !written) {
    // The document just written names no record: a new name's goes, the same name's gets the stored
    // document back. Failing that, the error is still the record's.
    if (!stored || stored->name != name)
      ::unlink(paths.document(name).c_str());
    else if (stored->upsert.connection)
      restore_document(paths.document(name), stored->upsert.connection->document);
    return std::unexpected(std::move(written).error());
  }
  // Failing to remove the former document is of no consequence.
  if (stored && (stored)->name != name && usable_file_name((stored)->name))
    ::unlink(paths.document((stored)->name).c_str());
  return public_view(record.upsert);
}

Result<void> drop_now(const Paths& paths) {
  auto stored = QX_TRY(load_record(paths.record()));
  if (!stored)
    return {};
  if (usable_file_name((stored)->name))
    if (auto removed = remove_file(paths.document((stored)->name)); !removed)
      return removed;
  if (auto removed = remove_file(paths.record()); !removed)
    return removed;
  // Only empty folders go; what is left of other connections stays.
  ::rmdir(paths.document_folder().c_str());
  ::rmdir(paths.record_folder().c_str());
  return {};
}

// Runs one operation on the blocking pool; the operation owns what it touches, since a request
// given up (time-out, client gone) leaves it running. A job that fails itself is an I/O error on `path`.
template <class T, class F>
asio::awaitable<Result<T>> on_blocking(asio::any_io_executor blocking, fs::path path, F work) {
  try {
    // No temporaries inside the awaited expression: g++ 12 may destroy them twice.
    auto job = common::run_blocking(std::move(blocking), std::move(work));
    co_return co_await std::move(job);
  } catch (const boost::system::system_error& given_up) {
    if (given_up.code() == asio::error::operation_aborted)
      throw; // the caller was cancelled: it unwinds
  } catch (const std::exception&) {
  }
  co_return fail(io_error(path, "background task failed"));
}

} // namespace

FileConnectionStore::FileConnectionStore(fs::path root, asio::any_io_executor blocking)
    : root_(std::move(root)), blocking_(std::move(blocking)) {}

asio::awaitable<Result<records::ConnectionRead>>
FileConnectionStore::upsert(objects::ProjectId project_id, objects::ConnectionId connection_id,
                            objects::CollectionName /*collection_name*/, objects::CollectionId /*collection_id*/,
                            const records::ConnectionUpsert& upsert) {
  const Paths paths{root_, project_id.to_text(), connection_id.to_text()};
  const fs::path record = paths.record();
  auto work = [paths, upsert] { return upsert_now(paths, upsert); };
  co_return co_await on_blocking<records::ConnectionRead>(blocking_, record, work);
}

asio::awaitable<Result<records::ConnectionRead>> FileConnectionStore::read(objects::ProjectId project_id,
                                                                           objects::ConnectionId connection_id) {
  const Paths paths{root_, project_id.to_text(), connection_id.to_text()};
  const fs::path record = paths.record();
  auto work = [paths] { return read_now(paths); };
  co_return co_await on_blocking<records::ConnectionRead>(blocking_, record, work);
}

asio::awaitable<Result<ConnectionHydrated>> FileConnectionStore::read_hydrated(objects::ProjectId project_id,
                                                                               objects::ConnectionId connection_id) {
  const Paths paths{root_, project_id.to_text(), connection_id.to_text()};
  const fs::path record = paths.record();
  auto work = [paths] { return read_hydrated_now(paths); };
  co_return co_await on_blocking<ConnectionHydrated>(blocking_, record, work);
}

asio::awaitable<Result<void>> FileConnectionStore::drop_connection(objects::ProjectId project_id,
                                                                   objects::ConnectionId connection_id) {
  const Paths paths{root_, project_id.to_text(), connection_id.to_text()};
  const fs::path record = paths.record();
  auto work = [paths] { return drop_now(paths); };
  co_return co_await on_blocking<void>(blocking_, record, work);
}

} // namespace qx::bridge
