/*
 * Covers mounts from definition to use. Single definitions are validated first, then
 * Storage::create is given sets of them that clash or lack a root. Working sets show how a path
 * finds its mount and how that mount turns it into a store path and an external URI. The last test
 * checks that options stay with their mount and that passwords in URIs are masked.
 */
#include "qx/storage/mount.hpp"
#include "qx/storage/storage.hpp"

#include <gtest/gtest.h>

namespace mount_test {

using qx::storage::MountDef;
using qx::storage::SPath;
using qx::storage::Storage;
using qx::storage::StorageError;

// Leaves options unset; tests that need them assign them afterwards.
MountDef def(std::string id, std::string path, std::string uri) {
  return MountDef{.id = std::move(id), .path = std::move(path), .uri = std::move(uri), .options = std::nullopt};
}

// For paths known to be valid: value() raises an exception if the text does not parse.
SPath path(std::string_view text) { return SPath::parse(text).value(); }

TEST(MountDefValidation, AcceptsLocalFoldersAndObjectStores) {
  // The last entry is the odd one out and is expected to fail. It sits here because it passes the
  // rule on how a URI must end and is refused only by the parsing after it.
  for (const std::string& uri : std::vector<std::string>{
           "file:///srv/qx/", "file:///", "file:///C:/data/", "file:///srv/my%20data/", "s3://bucket/",
           "s3://bucket/warehouse/", "az://container/a/b/", "gs://bucket/x/", "s3://bucket/x\\"}) {
    auto r = qx::storage::validate_mount_def(def("m", "/", uri));
    if (uri.ends_with('\\')) {
      // Ends right, but a backslash is no URL character.
      ASSERT_FALSE(r);
      // Only the start of the message is compared, which leaves the parser's own wording free to
      // change.
      EXPECT_TRUE(r.error().message().starts_with("Configuration error: Invalid URI s3://bucket/x\\ : ")) << uri;
      continue;
    }
    EXPECT_TRUE(r) << uri << ": " << r.error().message();
  }
}

TEST(MountDefValidation, RefusesWithTheFirstFailure) {
  struct Case {
    MountDef def;
    // Start of the expected text, without the "Configuration error: " that message() puts in
    // front. Rows ending in " : " leave the reason open.
    std::string text;
  };
  const std::vector<Case> cases = {
      {def("m", "data", "file:///srv/"), "Invalid mount path data : Invalid path data: path must be absolute"},
      {def("m", "/data/", " s3://b/"), "Invalid mount path /data/ : Invalid path /data/: path cannot end with /"},
      {def("m", "", "s3://b/"), "Invalid mount path  : Invalid path : path cannot be empty"},
      {def("m", "/", " s3://bucket/"), "URI cannot have leading or trailing spaces: ' s3://bucket/'"},
      {def("m", "/", "s3://bucket/\t"), "URI cannot have leading or trailing spaces: 's3://bucket/\t'"},
      {def("m", "/", "s3://bucket"), "Invalid URI s3://bucket, must end with '\\' or '/'"},
      {def("m", "/", "/srv/qx/"), "Invalid URI /srv/qx/ : "},
      {def("m", "/", "file://srv/qx/"), "Invalid file URI, path must be absolute: file://srv/qx/"},
      {def("m", "/", "file:/srv/qx/"), "Invalid file URI, path must be absolute: file:/srv/qx/"},
      {def("m", "/", "file:srv/"), "Invalid file URI, path must be absolute: file:srv/"},
      {def("m", "/", "http://host/x/"), "Unsupported schema http"},
      {def("m", "/", "https://host/x/"), "Unsupported schema https"},
      {def("m", "/", "ftp://host/"), "Unsupported schema ftp"},
      {def("m", "/", "file:///srv/../etc/"),
       "Invalid URI file:///srv/../etc/ : path cannot contain empty, '.' or '..' elements"},
      {def("m", "/", "file:///srv/%2E%2E/etc/"),
       "Invalid URI file:///srv/%2E%2E/etc/ : path cannot contain empty, '.' or '..' elements"},
      {def("m", "/", "file:///srv//x/"),
       "Invalid URI file:///srv//x/ : path cannot contain empty, '.' or '..' elements"},
      {def("m", "/", "file:///srv/a%2Fb/"),
       "Invalid URI file:///srv/a%2Fb/ : path elements cannot hold an encoded '/' or NUL"},
      {def("m", "/", "s3://bucket/a/./"),
       "Invalid URI s3://bucket/a/./ : path cannot contain empty, '.' or '..' elements"},
  };
  for (const Case& c : cases) {
    auto r = qx::storage::validate_mount_def(c.def);
    ASSERT_FALSE(r) << c.def.uri;
    // Stops the test if the error is another variant, since the next check dereferences the same
    // pointer.
    ASSERT_NE(r.error().get_if<StorageError::ConfigurationError>(), nullptr) << r.error().debug();
    EXPECT_TRUE(r.error().get_if<StorageError::ConfigurationError>()->text.starts_with(c.text))
        << r.error().message() << "\nexpected: " << c.text;
    EXPECT_EQ(r.error().code(), 0);
  }
}

TEST(StorageCreation, RefusesBadSetsOfMounts) {
  struct Case {
    std::string name;
    std::vector<MountDef> defs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no mounts", {}, "Configuration error: No root mount found"},
      {"no root mount", {def("a", "/data", "s3://b/")}, "Configuration error: No root mount found"},
      {"duplicate id",
       {def("a", "/", "s3://b/"), def("a", "/data", "s3://c/")},
       "Configuration error: There are mounts with duplicate IDs: a"},
      {"duplicate ids listed once each",
       {def("a", "/", "s3://b/"), def("b", "/x", "s3://c/"), def("a", "/y", "s3://d/"), def("b", "/z", "s3://e/"),
        def("a", "/w", "s3://f/")},
       "Configuration error: There are mounts with duplicate IDs: a,b"},
      {"duplicate path",
       {def("a", "/", "s3://b/"), def("b", "/data", "s3://c/"), def("c", "/data", "s3://d/")},
       "Configuration error: There are mounts with duplicate paths: /data"},
      {"invalid definition before the root check",
       {def("a", "/data", "s3://b")},
       "Configuration error: Invalid URI s3://b, must end with '\\' or '/'"},
      {"first invalid definition wins",
       {def("a", "/", "http://b/"), def("b", "x", "s3://b/")},
       "Configuration error: Unsupported schema http"},
  };
  for (const Case& c : cases) {
    auto s = Storage::create(c.defs);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
  }
}

TEST(StorageMounts, TheDeepestMountHoldingThePathWins) {
  // The mounts are nested on purpose: "/data/lake/x" lies inside "/data", which lies inside "/",
  // so several can hold the same path and the longest has to win.
  std::vector<MountDef> defs = {def("root", "/", "file:///srv/qx/"), def("data", "/data", "s3://bucket/warehouse/"),
                                def("deep", "/data/lake/x", "gs://other/")};
  auto storage = Storage::create(defs);
  ASSERT_TRUE(storage) << storage.error().message();
  EXPECT_EQ(storage->mounts().size(), 3u);

  struct Case {
    std::string path;
    std::string mount;
  };
  // Matching goes by whole elements and not by characters: "/data2/x" stays with root, and
  // "/data/lake/xy" goes to data although its text begins with the path of deep. A mount's own
  // path belongs to that mount.
  for (const Case& c : std::vector<Case>{{"/", "root"},
                                         {"/data2/x", "root"},
                                         {"/dat", "root"},
                                         {"/data", "data"},
                                         {"/data/x", "data"},
                                         {"/data/lake", "data"},
                                         {"/data/lake/x", "deep"},
                                         {"/data/lake/x/y/z", "deep"},
                                         {"/data/lake/xy", "data"}})
    EXPECT_EQ(storage->mount_of(path(c.path)).def().id, c.mount) << c.path;
}

TEST(StorageMounts, StorePathsAndExternalUris) {
  std::vector<MountDef> defs = {def("root", "/", "file:///srv/qx/"), def("data", "/data", "s3://bucket/warehouse/"),
                                def("spaced", "/spaced", "file:///srv/my%20data/"), def("bare", "/bare", "az://box/")};
  // back() is the "bare" mount, so it alone gets the option. A definition added after it would
  // receive the option instead.
  defs.back().options = std::map<std::string, std::string>{{"account_name", "acct"}};
  auto storage = Storage::create(defs);
  ASSERT_TRUE(storage) << storage.error().message();

  struct Case {
    std::string path;
    std::string store_path;
    std::string uri;
  };
  // The mount path is cut off and the rest is put behind the folder from the mount's URI:
  // "/data/c/X/d/Y" loses "/data" and becomes "warehouse/c/X/d/Y". Store paths are decoded and
  // have no leading slash, while external URIs keep "%20". The mount's own path gives the folder
  // without its closing slash. A mount on a bare container has an empty store path there, and its
  // URI keeps the slash.
  for (const Case& c : std::vector<Case>{
           {"/c/X/d/Y", "srv/qx/c/X/d/Y", "file:///srv/qx/c/X/d/Y"},
           {"/", "srv/qx", "file:///srv/qx"},
           {"/data/c/X/d/Y", "warehouse/c/X/d/Y", "s3://bucket/warehouse/c/X/d/Y"},
           {"/data", "warehouse", "s3://bucket/warehouse"},
           {"/spaced/a", "srv/my data/a", "file:///srv/my%20data/a"},
           {"/bare/c/X", "c/X", "az://box/c/X"},
           {"/bare", "", "az://box/"},
       }) {
    const auto& mount = storage->mount_of(path(c.path));
    EXPECT_EQ(mount.store_path(path(c.path)).value(), c.store_path) << c.path;
    auto external = storage->to_external_uri(path(c.path));
    ASSERT_TRUE(external) << c.path;
    EXPECT_EQ(external->uri, c.uri) << c.path;
    // Compares addresses: the external URI must refer to the very mount that mount_of returns, not
    // to a copy.
    EXPECT_EQ(&external->mount.get(), &mount);
  }

  const auto& data = storage->mount_of(path("/data/x"));
  EXPECT_EQ(data.path().to_string(), "/data");
  EXPECT_EQ(data.scheme(), "s3");
  // Asked directly, a mount refuses a path it does not hold. The error names that path and the
  // mount's path.
  auto outside = data.store_path(path("/c/X"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), StorageError(StorageError::PathNotInMount{"/c/X", "/data"}));
}

TEST(StorageMounts, OptionsGoWithTheMountAndUriPasswordsAreHidden) {
  MountDef with_secret = def("root", "/", "s3://bucket/");
  with_secret.options = std::map<std::string, std::string>{{"key_id", "AKID"}, {"secret", "hunter2"}, {"region", "eu"}};
  auto storage = Storage::create(std::vector<MountDef>{with_secret});
  ASSERT_TRUE(storage);
  // The only mount is at "/", so the default path resolves to it.
  const auto& mount = storage->mount_of(SPath());
  // Options are handed out unmasked, because whoever opens the store needs the real values.
  EXPECT_EQ(mount.options().at("secret"), "hunter2");
  EXPECT_EQ(storage->to_external_uri(path("/a"))->mount.get().options().size(), 3u);

  // Only the password is replaced. The user part stays readable, and a URI without user
  // information comes back unchanged.
  EXPECT_EQ(qx::storage::redacted_uri("s3://key:hunter2@bucket/"), "s3://key:****@bucket/");
  EXPECT_EQ(qx::storage::redacted_uri("s3://bucket/"), "s3://bucket/");

  // A definition without options yields an empty map, so callers can look up keys without first
  // testing whether options were given.
  auto no_options = Storage::create(std::vector<MountDef>{def("root", "/", "s3://bucket/")});
  EXPECT_TRUE(no_options->mount_of(SPath()).options().empty());
}

} // namespace mount_test
