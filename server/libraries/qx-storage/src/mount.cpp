/*
 * Checks mount definitions and builds mounts, which translate paths under a mount point into store
 * paths and external URIs. Validation and creation share one reading of the URI's path, so both
 * refuse the same prefixes. A mount keeps that prefix twice, decoded for the store and as written
 * for URIs; both translations first cut the mount's own path off the given one and fail when it
 * lies elsewhere.
 */
#include "qx/storage/mount.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "mount_uri.hpp"
#include "object_store.hpp"

namespace qx::storage {

namespace detail {

std::expected<StorePrefix, std::string> store_prefix_of(boost::urls::url_view url) {
  std::string_view path = url.encoded_path();
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);

  // The encoded text is copied first because the loop below consumes the path.
  StorePrefix prefix{.elements = {}, .encoded = std::string(path)};
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view encoded = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);

    auto pct = boost::urls::make_pct_string_view(encoded);
    if (!pct)
      return std::unexpected(std::string(pct.error().message()));
    std::string element = pct->decode();
    // Tested after decoding, so "%2E%2E" is refused just like "..".
    if (element.empty() || element == "." || element == "..")
      return std::unexpected(std::string("path cannot contain empty, '.' or '..' elements"));
    // The explicit length keeps the NUL in the searched set; a plain literal would end before it.
    if (element.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return std::unexpected(std::string("path elements cannot hold an encoded '/' or NUL"));
    prefix.elements.push_back(std::move(element));
  }
  return prefix;
}

} // namespace detail

namespace {
constexpr std::array<std::string_view, 3> object_store_schemes = {"s3", "az", "gs"};

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}
} // namespace

// Reports the first failed check as a ConfigurationError. It creates no store, so a definition
// that passes can still fail in Mount::create.
StorageResult<void> validate_mount_def(const MountDef& def) {
  auto config = [](std::string text) { return std::unexpected(StorageError::ConfigurationError{std::move(text)}); };
  const std::string& uri = def.uri;

  if (auto path = SPath::parse(def.path); !path)
    return config(fmt::format("Invalid mount path {} : {}", def.path, path.error().message()));
  if (trim_space(uri) != uri)
    return config(fmt::format("URI cannot have leading or trailing spaces: '{}'", uri));
  if (!uri.ends_with('/') && !uri.ends_with('\\'))
    return config(fmt::format("Invalid URI {}, must end with '\\' or '/'", uri));
  auto url = boost::urls::parse_absolute_uri(uri);
  if (!url)
    return config(fmt::format("Invalid URI {} : {}", uri, url.error().message()));

  std::string_view scheme = url->scheme();
  if (scheme == "file") {
    // "file://" and an absolute path: no host, no relative path.
    if (!uri.starts_with("file:///"))
      return config(fmt::format("Invalid file URI, path must be absolute: {}", uri));
  } else if (std::ranges::find(object_store_schemes, scheme) == object_store_schemes.end()) {
    return config(fmt::format("Unsupported schema {}", scheme));
  }
  if (auto prefix = detail::store_prefix_of(*url); !prefix)
    return config(fmt::format("Invalid URI {} : {}", uri, prefix.error()));
  return {};
}

std::string redacted_uri(std::string_view uri) {
  auto url = boost::urls::parse_uri_reference(uri);
  if (!url)
    return std::string(uri);
  if (!url->has_password())
    return std::string(uri);
  boost::urls::url copy(*url);
  copy.set_password("****");
  return std::string(copy.buffer());
}

// Parses the definition again by itself and does not call validate_mount_def. Any scheme other
// than "file" is passed to make_cloud_store, which decides whether it can serve it.
StorageResult<Mount> Mount::create(const MountDef& def) {
  auto config = [&](std::string_view reason) {
    return std::unexpected(StorageError::ConfigurationError{fmt::format("Invalid URI {} : {}", def.uri, reason)});
  };
  auto url = boost::urls::parse_absolute_uri(def.uri);
  if (!url)
    return config(url.error().message());
  auto path = QX_TRY(SPath::parse(def.path));
  auto prefix = detail::store_prefix_of(*url);
  if (!prefix)
    return config(prefix.error());

  Mount m;
  m.def_ = def;
  m.path_ = std::move(path);
  m.scheme_ = std::string(url->scheme());
  for (const std::string& e : prefix->elements)
    m.decoded_prefix_ += (m.decoded_prefix_.empty() ? "" : "/") + e;
  m.encoded_prefix_ = std::move(prefix->encoded);
  m.uri_head_ = m.scheme_ + ":";
  if (url->has_authority())
    m.uri_head_ += "//" + std::string(url->encoded_authority());
  if (url->has_query())
    m.uri_tail_ = "?" + std::string(url->encoded_query());
  if (m.scheme_ == "file") {
    m.store_ = detail::make_local_store();
    return m;
  }
  // Credentials come from the options and the environment only: a URI is handed on to workers and
  // the table engine, and printed.
  if (url->has_userinfo() || url->has_port())
    return std::unexpected(StorageError::CouldNotCreateObjectStore{{fmt::format(
        "the authority of an {} URI is the bucket's name alone, without user information or port", m.scheme_)}});
  // options() reads def_, which must therefore be set before this call.
  auto store = detail::make_cloud_store(m.scheme_, url->encoded_host(), m.options());
  if (!store)
    return std::unexpected(StorageError::CouldNotCreateObjectStore{std::move(store).error()});
  m.store_ = std::move(*store);
  return m;
}

Mount::Mount(Mount&&) noexcept = default;
Mount& Mount::operator=(Mount&&) noexcept = default;
Mount::~Mount() = default;

// Returns a reference, so a mount without options shares one static empty map that outlives the
// call.
const std::map<std::string, std::string>& Mount::options() const {
  static const std::map<std::string, std::string> none;
  return def_.options ? *def_.options : none;
}

// Gives the part of the path after the mount's own, empty for the mount point itself and nullopt
// outside it. The character after the match must be "/": with the mount /a/b, /a/b/c gives "c",
// but /a/bc is outside. The view points into the given path and must not outlive it.
std::optional<std::string_view> Mount::below(const SPath& path) const {
  std::string_view p = path.joined();
  std::string_view m = path_.joined();
  if (m.empty())
    return p;
  if (p == m)
    return std::string_view{};
  if (p.size() > m.size() && p.starts_with(m) && p[m.size()] == '/')
    return p.substr(m.size() + 1);
  return std::nullopt;
}

StorageError Mount::not_in_mount(const SPath& path) const {
  return StorageError::PathNotInMount{path.to_string(), path_.to_string()};
}

namespace {
// Adds the "/" only between two non-empty sides, so an empty prefix causes no leading slash and
// the mount point itself no trailing one.
std::string join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out += a;
  if (!a.empty() && !b.empty())
    out += '/';
  out += b;
  return out;
}
} // namespace

StorageResult<std::string> Mount::store_path(const SPath& path) const {
  auto rest = below(path);
  if (!rest)
    return std::unexpected(not_in_mount(path));
  return join(decoded_prefix_, *rest);
}

StorageResult<std::string> Mount::external_uri(const SPath& path) const {
  auto rest = below(path);
  if (!rest)
    return std::unexpected(not_in_mount(path));
  // Path elements need no percent-encoding; the prefix keeps the URI's own spelling.
  return uri_head_ + "/" + join(encoded_prefix_, *rest) + uri_tail_;
}

} // namespace qx::storage
