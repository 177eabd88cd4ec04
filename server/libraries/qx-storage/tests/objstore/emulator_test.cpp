// The cloud stores against the emulators the fixture starts: s3rver for S3 (and for Cloud Storage's
// XML API, which is the same wire), azurite for Azure Blob Storage.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "cloud_store.hpp"
#include "qx/objects/base64.hpp"
#include "qx/storage/storage.hpp"
#include "qx/testing/object_chunks.hpp"
#include "signing.hpp"

namespace emulator_test {

using qx::storage::MountDef;
using qx::storage::ObjectReader;
using qx::storage::SPath;
using qx::storage::Storage;
using qx::storage::StorageError;
using Options = std::map<std::string, std::string>;

// Fills the map from the file named by QX_TEST_OBJSTORE_INFO, one "key=value" per line. Each line
// is cut at its first '=', so a base64 value keeps its own padding: "k=ab==" gives "ab==". Lines
// without '=' are skipped and a repeated key keeps its last value. An unset variable or an
// unreadable file gives the empty map, which the fixtures report.
std::map<std::string, std::string> read_info() {
  const char* path = std::getenv("QX_TEST_OBJSTORE_INFO");
  std::map<std::string, std::string> info;
  if (path == nullptr)
    return info;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos)
      info[line.substr(0, eq)] = line.substr(eq + 1);
  return info;
}

// Read once, on the first call, and shared from then on. That call comes when the test parameters
// are made, so the variable must be set before the program starts; a later change has no effect.
const std::map<std::string, std::string>& info_map() {
  static const auto value = read_info();
  return value;
}

// The test parameters are made before any test runs, also when tests are only listed: a missing
// detail is the empty text, and the fixtures fail on an empty map.
struct Info {
  bool empty() const { return info_map().empty(); }
  std::string at(const std::string& key) const {
    auto it = info_map().find(key);
    return it == info_map().end() ? std::string() : it->second;
  }
};
Info info() { return {}; }

// Seeded from the system, unlike random_bytes, so that runs against the same emulator do not meet
// each other's objects. The result is 't' and 16 hex digits, which is also a valid path element.
std::string unique_prefix() {
  static std::mt19937_64 random{std::random_device{}()};
  return fmt::format("t{:016x}", random());
}

// A view without a copy: the string behind it must live until the call that takes the view is
// done.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The fixed seed makes the bytes the same from run to run, but the generator is shared: two calls
// of the same size give different contents, and what a test gets depends on the calls made before
// it.
std::string random_bytes(std::size_t n) {
  static std::mt19937_64 random{42};
  std::string out(n, '\0');
  for (char& c : out)
    c = static_cast<char>(random());
  return out;
}

// For texts known to be valid paths: the parse result is unwrapped without a check.
SPath path(std::string_view p) { return SPath::parse(p).value(); }

// One backend as a mount: its URI scheme and the options that reach the emulator.
struct Backend {
  std::string name;
  std::string scheme;
  Options options;
  // GoogleTest prints a parameter through this function. Only the name goes out, so the keys in
  // the options stay out of listings and failure texts.
  friend void PrintTo(const Backend& b, std::ostream* out) { *out << b.name; }
};

// The endpoint is plain http whichever port key is given, so a caller that picks the TLS port has
// to replace the endpoint as well.
Options s3_options(const std::string& port_key = "s3_port") {
  return {{"endpoint", "http://127.0.0.1:" + info().at(port_key)},
          {"key_id", info().at("s3_key")},
          {"secret", info().at("s3_secret")}};
}

Options az_options(const std::string& port_key = "az_port") {
  // The key's ending decides the protocol: "az_tls_port" gives https, "az_port" gives http. The
  // account name is the first path segment of the endpoint, since the emulator is reached by
  // address and not by a host name per account.
  const std::string scheme = port_key.ends_with("tls_port") ? "https" : "http";
  return {{"endpoint", fmt::format("{}://127.0.0.1:{}/{}", scheme, info().at(port_key), info().at("az_account"))},
          {"account_name", info().at("az_account")},
          {"account_key", info().at("az_key")}};
}

std::vector<Backend> backends() {
  // Cloud Storage's XML API: the S3 protocol, HMAC keys, region "auto" in the signature.
  Options gs = s3_options();
  // The name becomes the suffix of the test names, the scheme goes into the mount's URI. "gs"
  // differs from "s3" by its scheme alone: both reach the same emulator with the same key.
  return {{"s3", "s3", s3_options()}, {"az", "az", az_options()}, {"gs", "gs", gs}};
}

// Runs each test once per backend. Every test gets a fresh prefix inside the shared bucket, so
// tests can use the same object names, and can expect an object to be missing, without any
// cleaning up.
class Emulated : public ::testing::TestWithParam<Backend> {
protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test uses storage_ while it is
    // empty.
    ASSERT_FALSE(info().empty()) << "QX_TEST_OBJSTORE_INFO names no emulator fixture";
    // Must come before make(), which puts the prefix into the mount's URI.
    prefix_ = unique_prefix();
    storage_.emplace(make(GetParam().options));
  }

  Storage make(const Options& options, std::string bucket = "qx-test") {
    std::string root = ::testing::TempDir();
    auto storage = Storage::create(std::vector<MountDef>{
        {.id = "root", .path = "/", .uri = "file://" + root + (root.ends_with('/') ? "" : "/"), .options = {}},
        {.id = "cloud",
         .path = "/cloud",
         .uri = fmt::format("{}://{}/{}/", GetParam().scheme, bucket, prefix_),
         .options = options}});
    // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
    // good result.
    EXPECT_TRUE(storage) << storage.error().message();
    return std::move(*storage);
  }

  // Reads until a read returns 0 bytes, the mark of the end. A failure comes back as text
  // beginning with "error: ", so a comparison with the expected content fails and shows the
  // reason. The total is also checked against the size the reader announced.
  std::string read_all(const Storage& storage, std::string_view p, std::size_t chunk = 64 * 1024) {
    auto reader = storage.read_stream(path(p));
    if (!reader)
      return "error: " + reader.error().message();
    std::string out;
    std::vector<std::byte> buffer(chunk);
    while (true) {
      auto n = reader->read(buffer);
      if (!n)
        return "error: " + n.error().message();
      if (*n == 0)
        break;
      out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(out.size(), reader->size());
    return out;
  }

  std::string prefix_;
  // Optional because the storage can be made only in SetUp, once the prefix is known.
  std::optional<Storage> storage_;
};

TEST_P(Emulated, ObjectsOfEverySizeGoAndComeBackWhole) {
  // Empty, small, and past the single-request limit: a multipart upload of three parts.
  const std::size_t part = qx::storage::detail::CloudSettings{}.part_size;
  for (std::size_t size : {std::size_t{0}, std::size_t{13}, 2 * part + 12345}) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(size);
    const std::string p = fmt::format("/cloud/c/X/d/o{}", size);
    auto writer = storage_->open_write(path(p));
    ASSERT_TRUE(writer) << writer.error().message();
    // Written in uneven pieces, as an upload arrives.
    for (std::size_t at = 0; at < content.size(); at += 777'777)
      ASSERT_TRUE(writer->write(bytes(std::string_view(content).substr(at, 777'777))));
    // The commit is what makes the object visible; the next test shows that a writer dropped
    // without it leaves nothing to read.
    auto committed = writer->commit();
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(read_all(*storage_, p), content);
  }
}

TEST_P(Emulated, WritingReplacesAnObjectAndAnAbandonedWriteShowsNothing) {
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/cloud/obj"), bytes("first version")));
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/cloud/obj"), bytes("second")));
  EXPECT_EQ(read_all(*storage_, "/cloud/obj"), "second");

  // Ten bytes more than one part, so that each write below crosses a part boundary before its
  // writer is dropped.
  const std::string big = random_bytes(qx::storage::detail::CloudSettings{}.part_size + 10);
  {
    // Abandoned after a whole part went out, and before anything went out.
    auto over = storage_->open_write(path("/cloud/obj"));
    ASSERT_TRUE(over);
    ASSERT_TRUE(over->write(bytes(big)));
    auto fresh = storage_->open_write(path("/cloud/fresh"));
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->write(bytes(big)));
  }
  // Both writers were destroyed at the end of the block without a commit: the existing object
  // keeps its old content and the new name was never created.
  EXPECT_EQ(read_all(*storage_, "/cloud/obj"), "second");
  auto missing = storage_->read_stream(path("/cloud/fresh"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError(StorageError::NotFound{"/cloud/fresh"}));
}

TEST_P(Emulated, AMissingObjectIsNotFound) {
  auto r = storage_->read_stream(path("/cloud/c/none"));
  ASSERT_FALSE(r);
  // The error carries the path as the caller gave it, with the mount point, and not the bucket or
  // the prefix.
  EXPECT_EQ(r.error(), StorageError(StorageError::NotFound{"/cloud/c/none"}));
}

TEST_P(Emulated, PartsOfAnObjectAreReadAsAskedAndStopAtItsEnd) {
  // The odd 17 bytes keep the object's end off any round block boundary.
  const std::string content = random_bytes(3 * 1024 * 1024 + 17);
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/cloud/c/X/t"), bytes(content)));
  const std::uint64_t size = content.size();
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
  };
  // The head, the tail of 8 bytes, a megabyte inside, and a part that reaches past the end.
  for (const Case& c : std::vector<Case>{{0, 4}, {size - 8, 8}, {1000, 1024 * 1024}, {size - 5, 100}}) {
    SCOPED_TRACE(fmt::format("{}+{}", c.offset, c.length));
    auto reader = storage_->read_range(path("/cloud/c/X/t"), c.offset, c.length);
    ASSERT_TRUE(reader) << reader.error().message();
    // Two sizes are told apart: object_size() is the whole object, size() only the part that will
    // be delivered.
    EXPECT_EQ(reader->object_size(), size);
    // substr cuts at the end just as the store is expected to. For the last case the size is
    // 3145745, the offset 3145740 and the length 100, so 5 bytes are expected, and size() has to
    // say 5 as well.
    const std::string expected = content.substr(c.offset, c.length);
    EXPECT_EQ(reader->size(), expected.size());
    std::string got;
    std::vector<std::byte> buffer(64 * 1024);
    while (true) {
      auto n = reader->read(buffer);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0)
        break;
      got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    // Compared as a bool, so that a failure prints the two lengths and not up to a megabyte of
    // random bytes.
    EXPECT_TRUE(got == expected) << got.size() << " bytes, not " << expected.size();
  }
  // A part from the end on is refused by the store.
  auto past = storage_->read_range(path("/cloud/c/X/t"), size, 1);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().get_if<StorageError::CouldNotReadFromObjectStore>(), nullptr) << past.error().debug();
  auto missing = storage_->read_range(path("/cloud/c/none"), 0, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError(StorageError::NotFound{"/cloud/c/none"}));
}

// Sends a write, a stream read and a range read through three broken mounts. Each must fail with
// the store error of its direction, and its message must hold all the words of the case.
TEST_P(Emulated, AMissingBucketAWrongKeyAndADeadEndpointAreStoreFailures) {
  struct Case {
    std::string name;
    Options options;
    std::string bucket;
    std::vector<std::string> words;
  };
  // The wrong Azure key is still valid base64, so it can be decoded and used to sign, and the
  // refusal comes from the store.
  Options wrong_key = GetParam().options;
  // s3rver checks the key id of a Signature Version 4 but not the signature itself (the unit tests
  // check ours against Amazon's published examples); azurite checks the Shared Key signature.
  if (GetParam().scheme == "az")
    wrong_key["account_key"] = qx::objects::base64_encode(random_bytes(64));
  else
    wrong_key["key_id"] = "AKIDNOTKNOWN";
  Options dead = GetParam().options;
  // A loopback port nobody listens on.
  dead["endpoint"] = GetParam().scheme == "az" ? "http://127.0.0.1:1/" + info().at("az_account") : "http://127.0.0.1:1";
  const bool az = GetParam().scheme == "az";
  // The first two cases expect the HTTP status and the store's own error code. The dead endpoint
  // gives no answer at all, so its text names the address and the number of tries.
  const std::vector<Case> cases = {
      {"missing bucket", GetParam().options, "qx-none", {"404", az ? "ContainerNotFound" : "NoSuchBucket"}},
      {"wrong key", wrong_key, "qx-test", {"403", az ? "AuthorizationFailure" : "InvalidAccessKeyId"}},
      {"dead endpoint", dead, "qx-test", {"cannot connect to 127.0.0.1:1", "(after 4 tries)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating the mount succeeds even with a missing bucket or a dead endpoint, as make()
    // expects: the failure appears with the first request.
    Storage storage = make(c.options, c.bucket);
    auto written = qx::testing::put_object(storage, path("/cloud/c/X"), bytes("data"));
    ASSERT_FALSE(written);
    ASSERT_NE(written.error().get_if<StorageError::CouldNotWriteToObjectStore>(), nullptr) << written.error().debug();
    for (const std::string& word : c.words)
      EXPECT_NE(written.error().message().find(word), std::string::npos) << written.error().message();
    // Towards API callers a store failure is an internal error, whatever status the store
    // answered.
    EXPECT_EQ(qx::QxError(written.error()).api_error(), qx::ApiError::InternalError);

    // A missing bucket answers 404 just as a missing object does, but must stay a store failure:
    // reported as NotFound, a wrong mount would look like an object that was never written.
    auto read = storage.read_stream(path("/cloud/c/X"));
    ASSERT_FALSE(read);
    ASSERT_NE(read.error().get_if<StorageError::CouldNotReadFromObjectStore>(), nullptr) << read.error().debug();
    for (const std::string& word : c.words)
      EXPECT_NE(read.error().message().find(word), std::string::npos) << read.error().message();
    auto part = storage.read_range(path("/cloud/c/X"), 0, 4);
    ASSERT_FALSE(part);
    ASSERT_NE(part.error().get_if<StorageError::CouldNotReadFromObjectStore>(), nullptr) << part.error().debug();
    for (const std::string& word : c.words)
      EXPECT_NE(part.error().message().find(word), std::string::npos) << part.error().message();
    // No credential in any text.
    for (const char* secret : {"secret", "account_key", "key_id"}) {
      if (auto it = c.options.find(secret); it != c.options.end()) {
        EXPECT_EQ(written.error().message().find(it->second), std::string::npos);
        EXPECT_EQ(read.error().message().find(it->second), std::string::npos);
      }
    }
  }
  // Nothing was written by the failed writes.
  EXPECT_EQ(storage_->read_stream(path("/cloud/c/X")).error(), StorageError(StorageError::NotFound{"/cloud/c/X"}));
}

// The lambda turns the backend's name into the test's suffix, as in
// Backends/Emulated.AMissingObjectIsNotFound/az. GoogleTest wants these suffixes unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, Emulated, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  // The old value is copied before setenv, because the pointer from getenv may no longer be good
  // after the variable changes.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left as an empty text, since the two
  // can mean different things to a reader.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Tests where a mount's credentials and trust come from. They are not parameterised, since each
// cloud has its own variables and options.
class Credentials : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(info().empty()) << "QX_TEST_OBJSTORE_INFO names no emulator fixture"; }

  // Writes and reads back one object through a mount with these options; the failure's text.
  std::string round_trip(const std::string& scheme, const Options& options) {
    std::string root = ::testing::TempDir();
    // The storage is made, used and destroyed inside this call, so a ScopedEnv in the caller
    // covers its creation as well as all its requests.
    auto storage = Storage::create(std::vector<MountDef>{
        {.id = "root", .path = "/", .uri = "file://" + root + (root.ends_with('/') ? "" : "/"), .options = {}},
        {.id = "cloud",
         .path = "/cloud",
         .uri = fmt::format("{}://qx-test/{}/", scheme, unique_prefix()),
         .options = options}});
    if (!storage)
      return storage.error().message();
    const std::string content = random_bytes(100'000);
    if (auto written = qx::testing::put_object(*storage, path("/cloud/o"), bytes(content)); !written)
      return written.error().message();
    auto reader = storage->read_stream(path("/cloud/o"));
    if (!reader)
      return reader.error().message();
    std::string back;
    // The outer value is false on a read error and the inner one at the end of the object. An
    // error midway therefore ends the loop too and shows as "content differs".
    while (auto chunk = qx::testing::next_chunk(*reader)) {
      if (!*chunk)
        break;
      back.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    }
    return back == content ? "ok" : "content differs";
  }
};

TEST_F(Credentials, TheCloudsEnvironmentVariablesServeMountsWithoutCredentials) {
  {
    // Each block below holds its own variables, which are restored at the closing brace, so no
    // case sees those of another.
    ScopedEnv key("AWS_ACCESS_KEY_ID", info().at("s3_key"));
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", info().at("s3_secret"));
    ScopedEnv endpoint("AWS_ENDPOINT_URL", "http://127.0.0.1:" + info().at("s3_port"));
    // The options are empty: the endpoint has to come from the environment too, or the request
    // would not reach the emulator.
    EXPECT_EQ(round_trip("s3", {}), "ok");
  }
  {
    // The emulator refuses this key id, as the wrong key test shows, so an "ok" proves that the
    // environment was not used.
    ScopedEnv key("AWS_ACCESS_KEY_ID", "AKIDNOTKNOWN");
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "x");
    // The options' own credentials win.
    EXPECT_EQ(round_trip("s3", s3_options()), "ok");
  }
  {
    // One text carries account, key and endpoint. The account is placed twice, as the name and as
    // the path segment of the endpoint.
    ScopedEnv connection(
        "AZURE_STORAGE_CONNECTION_STRING",
        fmt::format(
            "DefaultEndpointsProtocol=http;AccountName={0};AccountKey={1};BlobEndpoint=http://127.0.0.1:{2}/{0};",
            info().at("az_account"), info().at("az_key"), info().at("az_port")));
    EXPECT_EQ(round_trip("az", {}), "ok");
  }
  {
    ScopedEnv account("AZURE_STORAGE_ACCOUNT", info().at("az_account"));
    ScopedEnv key("AZURE_STORAGE_KEY", info().at("az_key"));
    // A mix of sources: the endpoint from the options, the account and its key from the
    // environment.
    Options endpoint_only = {
        {"endpoint", fmt::format("http://127.0.0.1:{}/{}", info().at("az_port"), info().at("az_account"))}};
    EXPECT_EQ(round_trip("az", endpoint_only), "ok");
  }
}

// An account shared access signature for the blob service, as the account's owner hands one out.
std::string account_sas(const std::string& account, const std::string& key, bool valid) {
  // Far enough ahead that the signature does not run out while the tests are in use.
  const std::string expiry = "2099-01-01T00:00:00Z";
  // The signed text has one field per line in a fixed order, and each line must agree with the
  // query below. The two empty lines are the start time and the address range, which are not given
  // but still have to keep their places.
  const std::string to_sign = fmt::format("{}\nrwdlac\nb\nsco\n\n{}\n\nhttps,http\n2019-12-12\n", account, expiry);
  // The key is decoded from base64 before use as the HMAC key. For an invalid token one more
  // character is signed, which gives a signature of the right form and length that does not match.
  std::string signature = qx::objects::base64_encode(
      qx::storage::detail::hmac_sha256(*qx::objects::base64_decode(key), valid ? to_sign : to_sign + "x"));
  return fmt::format("sv=2019-12-12&ss=b&srt=sco&sp=rwdlac&se={}&spr=https,http&sig={}",
                     qx::storage::detail::uri_encode(expiry, false), qx::storage::detail::uri_encode(signature, false));
}

// The token alone gives access, with no account key in the options. It is passed once with a
// leading "?" and once without.
TEST_F(Credentials, AzureTakesASharedAccessSignature) {
  const std::string endpoint = fmt::format("http://127.0.0.1:{}/{}", info().at("az_port"), info().at("az_account"));
  EXPECT_EQ(round_trip("az", {{"endpoint", endpoint},
                              {"sas_token", "?" + account_sas(info().at("az_account"), info().at("az_key"), true)}}),
            "ok");
  std::string refused = round_trip(
      "az", {{"endpoint", endpoint}, {"sas_token", account_sas(info().at("az_account"), info().at("az_key"), false)}});
  // The text names the path the caller used first and the object's URI after it.
  EXPECT_TRUE(refused.starts_with("Could not write /cloud/o: writing az://qx-test/")) << refused;
  EXPECT_NE(refused.find(": 403: AuthorizationFailure"), std::string::npos) << refused;
}

TEST_F(Credentials, TlsPeersAreVerified) {
  struct Case {
    std::string name;
    std::string scheme;
    Options options;
  };
  Options s3 = s3_options("s3_tls_port");
  // s3_options wrote an http endpoint for this port, so it is replaced; az_options already chose
  // https from the key's name.
  s3["endpoint"] = "https://127.0.0.1:" + info().at("s3_tls_port");
  Options s3_by_name = s3;
  // The certificate names 127.0.0.1 only.
  s3_by_name["endpoint"] = "https://localhost:" + info().at("s3_tls_port");
  Options az = az_options("az_tls_port");
  for (const Case& c : std::vector<Case>{{"s3", "s3", s3}, {"az", "az", az}}) {
    SCOPED_TRACE(c.name);
    {
      // OpenSSL takes its trusted authorities from this file. The variable is gone again after the
      // block, and the same mount must then fail.
      ScopedEnv trust("SSL_CERT_FILE", info().at("ca_file"));
      EXPECT_EQ(round_trip(c.scheme, c.options), "ok");
    }
    // The run's own authority is not in the system's trust store: refused at once, without retries.
    std::string refused = round_trip(c.scheme, c.options);
    EXPECT_NE(refused.find("TLS handshake with 127.0.0.1:"), std::string::npos) << refused;
    EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
    // "tries)" is the end of the "(after 4 tries)" that a dead endpoint reports, so its absence
    // shows that the handshake was not repeated.
    EXPECT_EQ(refused.find("tries)"), std::string::npos) << refused;
  }
  // The authority is trusted again, which leaves the host name as the only reason for the refusal
  // below.
  ScopedEnv trust("SSL_CERT_FILE", info().at("ca_file"));
  std::string wrong_name = round_trip("s3", s3_by_name);
  EXPECT_NE(wrong_name.find("TLS handshake with localhost:"), std::string::npos) << wrong_name;
  EXPECT_NE(wrong_name.find("certificate verify failed"), std::string::npos) << wrong_name;
}

} // namespace emulator_test
