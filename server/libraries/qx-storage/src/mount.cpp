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

std::expected<std::vector<std::string>, std::string> store_prefix_of(boost::urls::url_view url) {
  std::string_view path = url.encoded_path();
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);

  std::vector<std::string> prefix;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view encoded = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);

    auto pct = boost::urls::make_pct_string_view(encoded);
    if (!pct)
      return std::unexpected(std::string(pct.error().message()));
    std::string element = pct->decode();
    if (element.empty() || element == "." || element == "..")
      return std::unexpected(std::string("path cannot contain empty, '.' or '..' elements"));
    if (element.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return std::unexpected(std::string("path elements cannot hold an encoded '/' or NUL"));
    prefix.push_back(std::move(element));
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

Mount::Mount(MountDef def, SPath path, std::string scheme, std::vector<std::string> store_prefix,
             std::unique_ptr<detail::ObjectStore> store)
    : def_(std::move(def)), path_(std::move(path)), scheme_(std::move(scheme)), store_prefix_(std::move(store_prefix)),
      store_(std::move(store)) {}

Mount::Mount(Mount&&) noexcept = default;
Mount& Mount::operator=(Mount&&) noexcept = default;
Mount::~Mount() = default;

const std::map<std::string, std::string>& Mount::options() const {
  static const std::map<std::string, std::string> none;
  return def_.options ? *def_.options : none;
}

StorageResult<std::string> Mount::store_path(const SPath& path) const {
  std::vector<std::string_view> elements = path.elements();
  std::vector<std::string_view> mount = path_.elements();
  if (elements.size() < mount.size() || !std::equal(mount.begin(), mount.end(), elements.begin()))
    return std::unexpected(StorageError::PathNotInMount{path.to_string(), path_.to_string()});

  std::string out;
  auto add = [&](std::string_view e) {
    if (!out.empty())
      out += '/';
    out += e;
  };
  for (const std::string& e : store_prefix_)
    add(e);
  for (std::size_t i = mount.size(); i < elements.size(); ++i)
    add(elements[i]);
  return out;
}

std::string Mount::external_uri(std::string_view store_path) const {
  // The URI was validated when the mount was created.
  boost::urls::url url(def_.uri);
  std::vector<std::string_view> segments;
  while (!store_path.empty()) {
    auto slash = store_path.find('/');
    segments.push_back(store_path.substr(0, slash));
    store_path = slash == std::string_view::npos ? std::string_view{} : store_path.substr(slash + 1);
  }
  url.segments().assign(segments.begin(), segments.end());
  // The root of a store is "/", not an empty path.
  url.set_path_absolute(true);
  return std::string(url.buffer());
}

} // namespace qx::storage

auto fmt::formatter<qx::storage::MountDef>::format(const qx::storage::MountDef& d, format_context& ctx) const
    -> format_context::iterator {
  std::string options = "None";
  if (d.options) {
    options = "{";
    for (const auto& [key, value] : *d.options)
      options += fmt::format("{}{:?}: \"****\"", options.size() > 1 ? ", " : "", key);
    options += "}";
  }
  return fmt::formatter<std::string_view>::format(
      fmt::format("MountDef {{ id: {:?}, path: {:?}, uri: {:?}, options: {} }}", d.id, d.path,
                  qx::storage::redacted_uri(d.uri), options),
      ctx);
}
