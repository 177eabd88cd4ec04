// The cloud clients' own parts without a real store: request signing against Amazon's published
// examples, the reading of the stores' answers, the choice of endpoint and credentials, and the
// retries, resumed reads and time-outs, against a scripted HTTP server on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_store.hpp"
#include "qx/objects/base64.hpp"
#include "qx/objects/percent_encoding.hpp"
#include "qx/storage/storage.hpp"
#include "signing.hpp"
#include "xml_text.hpp"

namespace cloud_client_test {

namespace detail = qx::storage::detail;
namespace objects = qx::objects;
using namespace std::chrono_literals;
using Options = std::map<std::string, std::string>;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// ---- signing -------------------------------------------------------------------------------------------

// 2013-05-24T00:00:00Z, the time of Amazon's examples.
const auto example_time = std::chrono::system_clock::time_point(std::chrono::seconds(1369353600));
const detail::SigV4Key example_key{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, SignsAmazonsExamplesAlike) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<detail::Header> headers;
    std::string payload_hash;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"GET object with a range",
       "GET",
       "/test.txt",
       {},
       {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty_hash}, {"x-amz-date", "20130524T000000Z"}},
       empty_hash,
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       "PUT",
       "/test%24file.text",
       {},
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET a sub-resource",
       "GET",
       "/",
       {{"lifecycle", ""}},
       {{"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", empty_hash}},
       empty_hash,
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET with a query",
       "GET",
       "/",
       {{"prefix", "J"}, {"max-keys", "2"}},
       {{"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", empty_hash}},
       empty_hash,
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::SignedRequest request{.method = c.method,
                                  .host = "examplebucket.s3.amazonaws.com",
                                  .encoded_path = c.path,
                                  .query = c.query,
                                  .headers = c.headers,
                                  .payload_hash = c.payload_hash};
    std::string authorization = detail::sigv4_authorization(example_key, "us-east-1", "s3", example_time, request);
    EXPECT_TRUE(authorization.starts_with(
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders="))
        << authorization;
    EXPECT_TRUE(authorization.ends_with("Signature=" + c.signature)) << authorization;
  }
}

TEST(Encodings, RoundTripAndRefuseMalformedInput) {
  EXPECT_EQ(detail::uri_encode("a b/c~d_e.f-g$", true), "a%20b/c~d_e.f-g%24");
  EXPECT_EQ(detail::uri_encode("a/b=", false), "a%2Fb%3D");
  EXPECT_EQ(detail::amz_date(example_time), "20130524T000000Z");
  EXPECT_EQ(detail::http_date(example_time), "Fri, 24 May 2013 00:00:00 GMT");
}

TEST(XmlText, FindsElementsAndUnescapesThem) {
  const std::string error = R"(<?xml version="1.0" encoding="UTF-8"?>
<Error><Code>NoSuchKey</Code><Message>Key &lt;a&amp;b&gt; &#x41;&#66; missing</Message><Key/></Error>)";
  EXPECT_EQ(detail::xml_root_name(error), "Error");
  EXPECT_EQ(detail::xml_element_text(error, "Code"), "NoSuchKey");
  EXPECT_EQ(detail::xml_element_text(error, "Message"), "Key <a&b> AB missing");
  EXPECT_EQ(detail::xml_element_text(error, "Key"), "");
  EXPECT_EQ(detail::xml_element_text(error, "Cod"), std::nullopt);
  EXPECT_EQ(detail::xml_element_text("<R><UploadId a=\"1\">x&quot;y</UploadId></R>", "UploadId"), "x\"y");
  EXPECT_EQ(detail::xml_escape("<a&'\">"), "&lt;a&amp;&apos;&quot;&gt;");
  EXPECT_EQ(detail::xml_root_name(""), "");
}

// ---- a scripted HTTP server ----------------------------------------------------------------------------

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// What the server does with one request.
struct Reply {
  enum class Kind { Answer, CutBody, Close, Silent } kind = Kind::Answer;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For CutBody: the bytes of the body sent before the connection is closed.
  std::size_t sent = 0;
};

Reply only(Reply::Kind kind) { return Reply{kind, 0, {}, {}, 0}; }

Reply answer(unsigned status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Reply{Reply::Kind::Answer, status, std::move(headers), std::move(body), 0};
}

class ScriptedServer {
public:
  explicit ScriptedServer(std::vector<Reply> script) : script_(script.begin(), script.end()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_)
      t.join();
    ::close(listener_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0)
        connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads until the predicate holds on what was read; false when the peer closed or the server stops.
  bool read_until(int fd, std::string& in, const std::function<bool()>& enough) {
    char chunk[65536];
    while (!enough()) {
      pollfd p{fd, POLLIN, 0};
      if (stop_)
        return false;
      if (::poll(&p, 1, 20) <= 0)
        continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0)
        return false;
      in.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string in;
    while (true) {
      if (!read_until(fd, in, [&] { return in.find("\r\n\r\n") != std::string::npos; }))
        break;
      Request request;
      std::size_t head_end = in.find("\r\n\r\n");
      std::string head = in.substr(0, head_end);
      in.erase(0, head_end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      request.method = line.substr(0, line.find(' '));
      request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
        std::size_t next = head.find("\r\n", at + 2);
        std::string field = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        auto colon = field.find(':');
        std::string name = field.substr(0, colon);
        for (char& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
        at = next;
      }
      std::size_t length =
          request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
      if (!read_until(fd, in, [&] { return in.size() >= length; }))
        break;
      request.body = in.substr(0, length);
      in.erase(0, length);

      Reply reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (script_.empty()) {
          reply = answer(500, "unscripted");
        } else {
          reply = script_.front();
          script_.pop_front();
        }
      }
      if (reply.kind == Reply::Kind::Close)
        break;
      if (reply.kind == Reply::Kind::Silent) {
        read_until(fd, in, [] { return false; });
        break;
      }
      std::string out = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\n", reply.status, reply.body.size());
      for (const auto& [name, value] : reply.headers)
        out += fmt::format("{}: {}\r\n", name, value);
      out += "\r\n";
      out += reply.kind == Reply::Kind::CutBody ? reply.body.substr(0, reply.sent) : reply.body;
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (reply.kind == Reply::Kind::CutBody)
        break;
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<Request> requests_;
};

detail::CloudSettings quick_settings() {
  detail::CloudSettings settings;
  settings.http.first_backoff = 1ms;
  settings.http.max_backoff = 5ms;
  settings.http.io_timeout = 5s;
  return settings;
}

std::map<std::string, std::string> no_variables;
detail::EnvLookup env_of(const std::map<std::string, std::string>& variables) {
  return [&variables](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end())
      return std::nullopt;
    return it->second;
  };
}

std::unique_ptr<detail::ObjectStore> store(std::string_view scheme, const Options& options,
                                           const std::map<std::string, std::string>& variables = no_variables,
                                           detail::CloudSettings settings = quick_settings()) {
  auto made = detail::make_cloud_store(scheme, scheme == "az" ? "box" : "bucket", options, env_of(variables), settings);
  EXPECT_TRUE(made) << made.error().message;
  return made ? std::move(*made) : nullptr;
}

std::string read_all(detail::ReadStream& stream) {
  std::string out;
  std::array<std::byte, 3> buffer; // small on purpose: many reads
  while (true) {
    auto n = stream.read(buffer);
    if (!n)
      return "error: " + n.error().message;
    if (*n == 0)
      return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

const std::string no_such_key =
    "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>";

// ---- retries, resumed reads, time-outs ------------------------------------------------------------------

TEST(CloudCalls, TransientFailuresAreTriedAgainAndOthersAreNot) {
  struct Case {
    std::string name;
    std::vector<Reply> script;
    std::size_t requests;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"503 twice, then the object", {answer(503), answer(500), answer(200, "object")}, 3, "object"},
      {"429, then the object", {answer(429), answer(200, "object")}, 2, "object"},
      {"a connection closed without answer", {only(Reply::Kind::Close), answer(200, "object")}, 2, "object"},
      {"503 on every try", {answer(503), answer(503), answer(503), answer(503)}, 4, "503 Status (after 4 tries)"},
      {"no such key", {answer(404, no_such_key)}, 1, "404 Status: NoSuchKey: The specified key does not exist."},
      {"forbidden", {answer(403, "<Error><Code>AccessDenied</Code></Error>")}, 1, "403 Status: AccessDenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto s3 = store("s3", {{"endpoint", server.endpoint()}});
    auto got = s3->get("a/b");
    std::string outcome = got ? read_all(**got) : got.error().error.message;
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
    EXPECT_EQ(server.requests().size(), c.requests);
    if (!got) {
      EXPECT_EQ(got.error().not_found, c.name == "no such key");
    }
  }
}

TEST(CloudCalls, ABrokenDownloadGoesOnFromWhereItBrokeOfTheSameVersion) {
  const std::string content = "0123456789abcdefghij";
  ScriptedServer server({
      Reply{Reply::Kind::CutBody, 200, {{"ETag", "\"v1\""}}, content, 7},
      Reply{Reply::Kind::CutBody, 206, {{"ETag", "\"v1\""}, {"Content-Range", "bytes 7-19/20"}}, content.substr(7), 5},
      answer(206, content.substr(12), {{"ETag", "\"v1\""}, {"Content-Range", "bytes 12-19/20"}}),
  });
  auto s3 = store("s3", {{"endpoint", server.endpoint()}});
  auto got = s3->get("a/b");
  ASSERT_TRUE(got) << got.error().error.message;
  EXPECT_EQ((*got)->size(), 20u);
  EXPECT_EQ(read_all(**got), content);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("range"), "");
  EXPECT_EQ(requests[1].header("range"), "bytes=7-");
  EXPECT_EQ(requests[2].header("range"), "bytes=12-");
  EXPECT_EQ(requests[2].header("if-match"), "\"v1\"");
}

TEST(CloudCalls, APartOfAnObjectIsAskedForByItsRangeAndGoesOnWithinIt) {
  const std::string content = "0123456789abcdefghij";
  ScriptedServer server({
      Reply{Reply::Kind::CutBody,
            206,
            {{"ETag", "\"v1\""}, {"Content-Range", "bytes 5-14/20"}},
            content.substr(5, 10),
            4},
      answer(206, content.substr(9, 6), {{"ETag", "\"v1\""}, {"Content-Range", "bytes 9-14/20"}}),
  });
  auto s3 = store("s3", {{"endpoint", server.endpoint()}});
  auto got = s3->get_range("a/b", 5, 10);
  ASSERT_TRUE(got) << got.error().error.message;
  EXPECT_EQ((*got)->object_size(), 20u);
  EXPECT_EQ((*got)->size(), 10u);
  EXPECT_EQ(read_all(**got), content.substr(5, 10));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("range"), "bytes=5-14");
  EXPECT_EQ(requests[1].header("range"), "bytes=9-14");
  EXPECT_EQ(requests[1].header("if-match"), "\"v1\"");

  // Azure names its range header its own way.
  ScriptedServer blob({answer(206, content.substr(0, 2), {{"Content-Range", "bytes 0-1/20"}})});
  auto az = store("az", {{"endpoint", blob.endpoint() + "/acct"}, {"sas_token", "sig=x"}});
  auto part = az->get_range("a/b", 0, 2);
  ASSERT_TRUE(part) << part.error().error.message;
  EXPECT_EQ(read_all(**part), "01");
  EXPECT_EQ(blob.requests().at(0).header("x-ms-range"), "bytes=0-1");
}

TEST(CloudCalls, APartIsWhatTheStoreAnswersForItOrAFailure) {
  const std::string content = "0123456789abcdefghij";
  struct Case {
    std::string name;
    Reply reply;
    std::uint64_t offset;
    std::string outcome; // the part read, or words of the failure
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"from the end on", answer(416, "<Error><Code>InvalidRange</Code></Error>"), 20, "416 Status: InvalidRange",
       true},
      {"the whole object for its start", answer(200, content), 0, "0123"},
      {"the whole object for a later part", answer(200, content), 5, "answered 200 Status and not the part", true},
      {"another range", answer(206, content.substr(0, 4), {{"Content-Range", "bytes 0-3/20"}}), 5,
       "answered another range (bytes 0-3/20)", true},
      {"no such key", answer(404, no_such_key), 0, "NoSuchKey", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply});
    auto s3 = store("s3", {{"endpoint", server.endpoint()}});
    auto got = s3->get_range("a/b", c.offset, 4);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().error.message.find(c.outcome), std::string::npos) << got.error().error.message;
      EXPECT_EQ(got.error().not_found, c.name == "no such key");
      continue;
    }
    ASSERT_TRUE(got) << got.error().error.message;
    EXPECT_EQ((*got)->object_size(), 20u);
    EXPECT_EQ(read_all(**got), c.outcome);
    EXPECT_EQ(server.requests().at(0).header("range"), fmt::format("bytes={}-{}", c.offset, c.offset + 3));
  }
}

TEST(CloudCalls, AResumedDownloadRefusesAnythingButTheRestOfItsObject) {
  const std::string content = "0123456789";
  for (Reply second :
       {answer(200, content, {{"ETag", "\"v1\""}}), answer(412, "<Error><Code>PreconditionFailed</Code></Error>"),
        answer(206, "23456789", {{"Content-Range", "bytes 2-9/10"}})}) {
    ScriptedServer server({Reply{Reply::Kind::CutBody, 200, {{"ETag", "\"v1\""}}, content, 4}, second});
    auto s3 = store("s3", {{"endpoint", server.endpoint()}});
    auto got = s3->get("a/b");
    ASSERT_TRUE(got);
    std::string outcome = read_all(**got);
    EXPECT_TRUE(outcome.starts_with("error: ")) << outcome;
    EXPECT_NE(outcome.find("s3://bucket/a/b"), std::string::npos) << outcome;
  }
}

TEST(CloudCalls, ASilentStoreTimesOut) {
  ScriptedServer server({only(Reply::Kind::Silent), only(Reply::Kind::Silent)});
  detail::CloudSettings settings = quick_settings();
  settings.http.io_timeout = 200ms;
  settings.http.attempts = 2;
  auto s3 = store("s3", {{"endpoint", server.endpoint()}}, no_variables, settings);
  auto started = std::chrono::steady_clock::now();
  auto got = s3->get("a/b");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().error.message.find("no progress within 200 ms (after 2 tries)"), std::string::npos)
      << got.error().error.message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// ---- what goes out: addresses, credentials, uploads -------------------------------------------------------

TEST(CloudRequests, S3AndCloudStorageSignWithTheOptionsOrTheEnvironment) {
  struct Case {
    std::string name;
    std::string scheme;
    Options options;
    std::map<std::string, std::string> variables;
    std::string credential; // empty: unsigned
    std::string session_token;
  };
  const std::string endpoint = "<endpoint>";
  const std::map<std::string, std::string> aws = {{"AWS_ACCESS_KEY_ID", "ENVKEY"},
                                                  {"AWS_SECRET_ACCESS_KEY", "envsecret"},
                                                  {"AWS_SESSION_TOKEN", "envtoken"},
                                                  {"AWS_REGION", "eu-west-1"},
                                                  {"AWS_ENDPOINT_URL", endpoint}};
  const std::vector<Case> cases = {
      {"options",
       "s3",
       {{"key_id", "OPTKEY"}, {"secret", "s"}, {"region", "us-west-2"}},
       {},
       "OPTKEY/{}/us-west-2/s3",
       ""},
      {"environment", "s3", {}, aws, "ENVKEY/{}/eu-west-1/s3", "envtoken"},
      {"options over the environment",
       "s3",
       {{"key_id", "OPTKEY"}, {"secret", "s"}},
       aws,
       "OPTKEY/{}/eu-west-1/s3",
       ""},
      {"anonymous", "s3", {}, {{"AWS_ENDPOINT_URL_S3", endpoint}}, "", ""},
      {"cloud storage, whose keys come from the options only",
       "gs",
       {{"key_id", "GOOGKEY"}, {"secret", "s"}},
       aws,
       "GOOGKEY/{}/auto/s3",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({answer(200), answer(200, "x", {{"ETag", "\"e\""}})});
    Options options = c.options;
    auto variables = c.variables;
    if (variables.contains("AWS_ENDPOINT_URL"))
      variables["AWS_ENDPOINT_URL"] = server.endpoint();
    if (variables.contains("AWS_ENDPOINT_URL_S3"))
      variables["AWS_ENDPOINT_URL_S3"] = server.endpoint();
    if (!variables.contains("AWS_ENDPOINT_URL") || c.scheme == "gs")
      options["endpoint"] = server.endpoint();
    auto s = store(c.scheme, options, variables);
    auto writer = s->put("p/a b");
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write(bytes("hello")));
    ASSERT_TRUE((*writer)->commit());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Request& put = requests[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/bucket/p/a%20b");
    EXPECT_EQ(put.header("host"), server.endpoint().substr(7));
    EXPECT_EQ(put.body, "hello");
    EXPECT_EQ(put.header("x-amz-content-sha256"), detail::sha256_hex(bytes("hello")));
    EXPECT_EQ(put.header("x-amz-security-token"), c.session_token);
    if (c.credential.empty()) {
      EXPECT_EQ(put.header("authorization"), "");
    } else {
      std::string day = put.header("x-amz-date").substr(0, 8);
      EXPECT_TRUE(put.header("authorization")
                      .starts_with("AWS4-HMAC-SHA256 Credential=" + fmt::format(fmt::runtime(c.credential), day) +
                                   "/aws4_request, SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date"))
          << put.header("authorization");
    }
  }
}

TEST(CloudRequests, AzureSignsWithTheAccountKeyOrCarriesTheSignature) {
  const std::string key = objects::base64_encode("0123456789abcdef");
  struct Case {
    std::string name;
    Options options;
    std::map<std::string, std::string> variables;
    std::string authorization; // prefix; empty: none
    std::string target;
  };
  const std::vector<Case> cases = {
      {"account key", {{"account_name", "acct"}, {"account_key", key}}, {}, "SharedKey acct:", "/acct/box/o"},
      {"shared access signature", {{"sas_token", "?sv=2021&sig=a%2Bb"}}, {}, "", "/acct/box/o?sv=2021&sig=a%2Bb"},
      {"connection string",
       {{"connection_string", "AccountName=cs;AccountKey=" + key + ";BlobEndpoint=<endpoint>"}},
       {},
       "SharedKey cs:",
       "/acct/box/o"},
      {"environment",
       {},
       {{"AZURE_STORAGE_ACCOUNT", "envacct"}, {"AZURE_STORAGE_KEY", key}},
       "SharedKey envacct:",
       "/acct/box/o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({answer(201)});
    Options options = c.options;
    if (auto it = options.find("connection_string"); it != options.end())
      it->second.replace(it->second.find("<endpoint>"), 10, server.endpoint() + "/acct");
    else
      options["endpoint"] = server.endpoint() + "/acct";
    auto s = store("az", options, c.variables);
    auto writer = s->put("o");
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->commit());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].header("x-ms-blob-type"), "BlockBlob");
    EXPECT_EQ(requests[0].header("x-ms-version"), "2021-08-06");
    if (c.authorization.empty())
      EXPECT_EQ(requests[0].header("authorization"), "");
    else
      EXPECT_TRUE(requests[0].header("authorization").starts_with(c.authorization))
          << requests[0].header("authorization");
  }
}

TEST(CloudRequests, LargeObjectsGoInPartsAndAnAbandonedUploadIsAborted) {
  detail::CloudSettings settings = quick_settings();
  settings.part_size = 4;
  const std::string started =
      "<InitiateMultipartUploadResult><UploadId>u&amp;1</UploadId></InitiateMultipartUploadResult>";
  {
    ScriptedServer server({answer(200, started), answer(200, "", {{"ETag", "\"p1\""}}),
                           answer(200, "", {{"ETag", "\"p2\""}}), answer(200, "", {{"ETag", "\"p3\""}}),
                           answer(200, "<CompleteMultipartUploadResult/>")});
    auto s3 = store("s3", {{"endpoint", server.endpoint()}}, no_variables, settings);
    auto writer = s3->put("big");
    ASSERT_TRUE((*writer)->write(bytes("abcdefg")));
    ASSERT_TRUE((*writer)->write(bytes("hij")));
    ASSERT_TRUE((*writer)->commit());
    auto r = server.requests();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].method + " " + r[0].target, "POST /bucket/big?uploads");
    EXPECT_EQ(r[1].method + " " + r[1].target + " " + r[1].body, "PUT /bucket/big?partNumber=1&uploadId=u%261 abcd");
    EXPECT_EQ(r[2].target + " " + r[2].body, "/bucket/big?partNumber=2&uploadId=u%261 efgh");
    EXPECT_EQ(r[3].target + " " + r[3].body, "/bucket/big?partNumber=3&uploadId=u%261 ij");
    EXPECT_EQ(r[4].method + " " + r[4].target, "POST /bucket/big?uploadId=u%261");
    EXPECT_EQ(r[4].body,
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;p1&quot;</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>&quot;p2&quot;</ETag></Part>"
              "<Part><PartNumber>3</PartNumber><ETag>&quot;p3&quot;</ETag></Part></CompleteMultipartUpload>");
  }
  {
    // A completion that fails inside its 200 answer is a failure; the upload is then aborted.
    ScriptedServer server({answer(200, started), answer(200, "", {{"ETag", "\"p1\""}}),
                           answer(200, "<Error><Code>InvalidPart</Code><Message>bad</Message></Error>"), answer(204)});
    auto s3 = store("s3", {{"endpoint", server.endpoint()}}, no_variables, settings);
    auto writer = s3->put("big");
    ASSERT_TRUE((*writer)->write(bytes("abcd")));
    auto committed = (*writer)->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "completing s3://bucket/big: 200 Status: InvalidPart: bad");
    writer->reset();
    auto r = server.requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[3].method + " " + r[3].target, "DELETE /bucket/big?uploadId=u%261");
  }
  {
    // Azure: uncommitted blocks under one random stem, then the list that makes them the blob.
    ScriptedServer server({answer(201), answer(201), answer(201)});
    auto az = store("az", {{"endpoint", server.endpoint() + "/acct"}, {"sas_token", "sig=x"}}, no_variables, settings);
    auto writer = az->put("big");
    ASSERT_TRUE((*writer)->write(bytes("abcdefg")));
    ASSERT_TRUE((*writer)->commit());
    auto r = server.requests();
    ASSERT_EQ(r.size(), 3u);
    auto block_id = [](const Request& request) {
      auto at = request.target.find("blockid=") + 8;
      return objects::base64_decode(
                 objects::percent_decode(request.target.substr(at, request.target.find('&', at) - at)).text)
          .value_or("?");
    };
    std::string first = block_id(r[0]), second = block_id(r[1]);
    EXPECT_EQ(first.size(), second.size());
    EXPECT_EQ(first.substr(0, first.size() - 6), second.substr(0, second.size() - 6));
    EXPECT_TRUE(first.ends_with("000000") && second.ends_with("000001")) << first << " " << second;
    EXPECT_EQ(r[0].body + r[1].body, "abcdefg");
    EXPECT_TRUE(r[2].target.starts_with("/acct/box/big?comp=blocklist&sig=x")) << r[2].target;
    EXPECT_NE(r[2].body.find("<Latest>" + objects::base64_encode(first) + "</Latest><Latest>"), std::string::npos);
  }
}

// ---- creation ----------------------------------------------------------------------------------------------

TEST(CloudStoreCreation, RefusesBadSettingsWithoutRepeatingSecrets) {
  struct Case {
    std::string scheme;
    std::string bucket;
    Options options;
    std::map<std::string, std::string> variables;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"s3", "b", {{"access_key", "hunter2"}}, {}, "unknown option \"access_key\" for a s3 mount; known: key_id, "},
      {"s3", "b", {{"key_id", "K"}}, {}, "the options must give both key_id and secret"},
      {"s3", "b", {{"secret", "hunter2"}}, {}, "the options must give both key_id and secret"},
      {"s3", "b", {}, {{"AWS_ACCESS_KEY_ID", "K"}}, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together"},
      {"s3", "b", {{"secret", "hun\r\nter2"}, {"key_id", "K"}}, {}, "option \"secret\" holds a control character"},
      {"s3", "b", {{"endpoint", "ftp://host"}}, {}, "endpoint: the endpoint URL must start with http:// or https://"},
      {"s3", "b", {{"endpoint", "http://u:hunter2@host"}}, {}, "endpoint: the endpoint URL holds only a scheme"},
      {"s3", "b", {{"use_ssl", "yes"}}, {}, "use_ssl must be true or false"},
      {"s3", "b", {{"url_style", "virtual"}}, {}, "url_style must be path or vhost"},
      {"s3", "b%20c", {}, {}, "invalid bucket name \"b%20c\""},
      {"gs", "b", {{"session_token", "t"}}, {}, "unknown option \"session_token\" for a gs mount"},
      {"az", "Box", {}, {}, "invalid container name \"Box\""},
      {"az", "box", {}, {}, "an az mount needs an account name or an endpoint"},
      {"az", "box", {{"account_name", "a"}, {"account_key", "hunter2!"}}, {}, "the account key is not base64"},
      {"az", "box", {{"connection_string", "AccountName=a;Hunter2"}}, {}, "the connection string is not a list"},
      {"az",
       "box",
       {{"connection_string", "AccountName=a;UseDevelopmentStorage=true"}},
       {},
       "the connection string's setting \"UseDevelopmentStorage\" is not supported"},
      {"az",
       "box",
       {{"account_name", "a"}, {"sas_token", "sig=hunter2 x"}},
       {},
       "the shared access signature holds characters a query cannot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto made = detail::make_cloud_store(c.scheme, c.bucket, c.options, env_of(c.variables), quick_settings());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().message.starts_with(c.message)) << made.error().message;
    EXPECT_EQ(made.error().message.find("hunter2"), std::string::npos) << made.error().message;
  }
}

TEST(CloudStoreCreation, MountsRefuseCredentialsInTheUri) {
  for (std::string uri : {"s3://AKID:hunter2@bucket/x/", "gs://bucket:9000/", "az://user@box/"}) {
    auto storage = qx::storage::Storage::create(
        std::vector<qx::storage::MountDef>{{.id = "root", .path = "/", .uri = uri, .options = std::nullopt}});
    ASSERT_FALSE(storage) << uri;
    EXPECT_EQ(storage.error().code(), 1) << storage.error().debug();
    EXPECT_NE(storage.error().message().find("bucket's name alone, without user information or port"),
              std::string::npos)
        << storage.error().message();
    EXPECT_EQ(storage.error().message().find("hunter2"), std::string::npos);
  }
}

} // namespace cloud_client_test
