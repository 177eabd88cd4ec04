#pragma once
// Mounts bind a path of the storage name space to a backend: a local folder or an object-store
// bucket or container.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include "qx/storage/error.hpp"
#include "qx/storage/path.hpp"

namespace qx::storage {

namespace detail {
class ObjectStore;
}

// One mount of the configuration.
struct MountDef {
  // Unique among the mounts.
  std::string id;
  // The SPath at which the mount is attached; exactly one mount has "/".
  std::string path;
  // "file://" followed by an absolute folder, or an "s3", "az" or "gs" URL; ends with "/".
  std::string uri;
  // Backend settings handed to the store with the URI; may hold credentials, so it is never
  // printed in clear. Missing counts as empty.
  std::optional<std::map<std::string, std::string>> options;

  friend bool operator==(const MountDef&, const MountDef&) = default;
};
BOOST_DESCRIBE_STRUCT(MountDef, (), (id, path, uri, options))

// Checks a definition before any store is contacted; the failure is a `ConfigurationError`.
StorageResult<void> validate_mount_def(const MountDef& def);

// The URI with a password in its user information replaced by "****", for logs.
std::string redacted_uri(std::string_view uri);

class Mount {
public:
  Mount(Mount&&) noexcept;
  Mount& operator=(Mount&&) noexcept;
  ~Mount();

  const MountDef& def() const { return def_; }
  const SPath& path() const { return path_; }
  // The URI's scheme: "file", "s3", "az" or "gs".
  const std::string& scheme() const { return scheme_; }
  // The definition's options; empty when it has none.
  const std::map<std::string, std::string>& options() const;

  // The object-store path of a path below this mount: the store prefix followed by the path's
  // elements below the mount, joined by "/". `PathNotInMount` for a path outside the mount.
  StorageResult<std::string> store_path(const SPath& path) const;
  // The mount's URI with its path set to the store path of the path.
  StorageResult<std::string> external_uri(const SPath& path) const;

  const detail::ObjectStore& store() const { return *store_; }

private:
  friend class Storage;
  Mount() = default;
  // Builds the mount of a validated definition.
  static StorageResult<Mount> create(const MountDef& def);
  // The joined elements of a path below the mount's own, or nullopt for a path outside it.
  std::optional<std::string_view> below(const SPath& path) const;
  StorageError not_in_mount(const SPath& path) const;

  MountDef def_;
  SPath path_;
  std::string scheme_;
  // The elements of the URI's own path, below which the mount's objects live, joined by "/", decoded
  // and as written in the URI.
  std::string decoded_prefix_;
  std::string encoded_prefix_;
  // The URI before and after its path.
  std::string uri_head_;
  std::string uri_tail_;
  std::unique_ptr<detail::ObjectStore> store_;
};

} // namespace qx::storage
