// Amazon S3, and Google Cloud Storage through its XML API, which speaks the same protocol and takes
// the same Signature Version 4 with an HMAC key. Objects up to a part go in one PUT; larger ones
// as a multipart upload, which shows nothing until it is completed and is aborted when abandoned.

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "cloud_store.hpp"
#include "xml_text.hpp"

namespace qx::storage::detail {

namespace {

// Option names accepted for an s3 URI. check_option_texts gets this list or gs_options, so a new
// option must be added here as well as read in make_s3_store.
constexpr std::array<std::string_view, 7> s3_options = {"key_id",   "secret",    "session_token", "region",
                                                        "endpoint", "url_style", "use_ssl"};
// The s3 list without session_token: temporary credentials are offered for s3 only.
constexpr std::array<std::string_view, 6> gs_options = {"key_id",   "secret",    "region",
                                                        "endpoint", "url_style", "use_ssl"};
// A multipart upload has at most this many parts.
constexpr std::size_t max_parts = 10'000;

using Query = std::vector<std::pair<std::string, std::string>>;

// The settings of one bucket, filled in by make_s3_store and unchanged once the store owns them.
struct S3Config {
  std::string scheme;
  std::string bucket;
  // With virtual-hosted addressing the host here already starts with the bucket, so the connection
  // and the signed Host agree.
  HttpOrigin origin;
  // Before the key: the endpoint's own path, and "/" + bucket for path-style addressing.
  std::string base_path;
  // Enters each signature's credential scope; it also forms Amazon's default endpoint.
  std::string region;
  // Empty means requests go out unsigned, which suits public buckets.
  std::optional<SigV4Key> key;
  // Empty means no token header is sent.
  std::string session_token;
};

// Turns the object operations of CloudStore into S3 requests. request builds and signs one, call
// adds retries and reads the whole answer, and the overrides map their own headers, queries and
// failures onto these. Its methods are const and change no member.
class S3Store final : public CloudStore {
public:
  S3Store(S3Config config, std::shared_ptr<HttpClient> client, CloudSettings settings)
      : CloudStore(std::move(client), settings), config_(std::move(config)) {}

  std::string describe(std::string_view key) const override {
    return fmt::format("{}://{}/{}", config_.scheme, config_.bucket, key);
  }

  // Builds one complete request, signed if there is a key. The body is only referenced, so its
  // bytes must outlive the exchange.
  HttpRequest request(std::string_view method, std::string_view key, const Query& query, std::vector<Header> headers,
                      std::span<const std::byte> body) const {
    // Read once, because x-amz-date and the signature's timestamp must be identical or the store
    // refuses the request.
    const auto now = std::chrono::system_clock::now();
    // The same digest is sent as a header and signed. A body without bytes still gets one, the
    // SHA-256 of empty input.
    const std::string payload_hash = sha256_hex(body);
    HttpRequest out{.method = std::string(method),
                    .target = config_.base_path + "/" + uri_encode(key, true),
                    .headers = std::move(headers),
                    .body = body};
    for (std::size_t i = 0; i < query.size(); ++i) {
      // A parameter without a value is sent as its bare name: {"uploads", ""} gives "?uploads".
      // The signature spells the same parameter "uploads=", as Signature Version 4 demands.
      out.target += i == 0 ? "?" : "&";
      out.target += uri_encode(query[i].first, false);
      if (!query[i].second.empty())
        out.target += "=" + uri_encode(query[i].second, false);
    }
    // These headers go in before signing so that the signature covers them; one added after
    // Authorization would not be covered.
    out.headers.emplace_back("x-amz-date", amz_date(now));
    out.headers.emplace_back("x-amz-content-sha256", payload_hash);
    if (!config_.session_token.empty())
      out.headers.emplace_back("x-amz-security-token", config_.session_token);
    if (config_.key) {
      const std::string host = config_.origin.authority();
      // The signed path must match the target byte for byte, without the query. The bucket in
      // base_path needs no encoding, since valid_bucket admits only unreserved characters.
      const std::string path = config_.base_path + "/" + uri_encode(key, true);
      SignedRequest signed_request{.method = method,
                                   .host = host,
                                   .encoded_path = path,
                                   .query = query,
                                   .headers = out.headers,
                                   .payload_hash = payload_hash,
                                   .content_length = body.size()};
      // The signature is computed in full before Authorization is appended, so signed_request's
      // view of out.headers is still valid when read and the header does not sign itself.
      out.headers.emplace_back("Authorization",
                               sigv4_authorization(*config_.key, config_.region, "s3", now, signed_request));
    }
    return out;
  }

  // One request with its tries; the whole (small) answer.
  HttpResult<HttpResponse> call(std::string_view method, std::string_view key, const Query& query,
                                const std::vector<Header>& headers, std::span<const std::byte> body) const {
    // The request is built inside the lambda, so a later try gets a fresh date and signature
    // instead of a stale one. The headers are copied for each try for the same reason.
    return with_retries(client(), [&]() -> HttpResult<HttpResponse> {
      auto answer = client().exchange(request(method, key, query, headers, body));
      // A multipart completion can fail after its 200 head: the error is in the body.
      if (answer && xml_root_name(answer->body) == "Error") {
        std::string code = xml_element_text(answer->body, "Code").value_or("");
        // These codes report a passing condition on the store's side and mark the failure as worth
        // another try; another code, such as "AccessDenied", would fail the same way again.
        bool transient = code == "InternalError" || code == "SlowDown" || code == "ServiceUnavailable";
        // The code was read from the body before the answer is moved into the failure, where
        // explain can still find the status and body.
        return std::unexpected(HttpFailure{"the store answered an error", transient, std::move(*answer)});
      }
      return answer;
    });
  }

  // Starts a download from offset and hands back a reader, so a large object need not fit in
  // memory. last is the inclusive index of the final byte.
  HttpResult<std::unique_ptr<HttpBodyReader>> open_at(std::string_view key, std::uint64_t offset,
                                                      std::optional<std::uint64_t> last,
                                                      const std::string* etag) const override {
    std::vector<Header> headers;
    // Offset 100 with last 199 asks for "bytes=100-199", which is 100 bytes. Without last, offset
    // 100 asks for "bytes=100-", and offset 0 sends no Range, so the whole object comes.
    if (last)
      headers.emplace_back("Range", fmt::format("bytes={}-{}", offset, *last));
    else if (offset > 0)
      headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    // Ties the read to one version of the object: if it was replaced meanwhile, the store answers
    // 412 instead of bytes from another version.
    if (etag != nullptr)
      headers.emplace_back("If-Match", *etag);
    return client().open(request("GET", key, {}, std::move(headers), {}));
  }

  // The status alone is not enough: a missing bucket is also a 404, with the code NoSuchBucket,
  // and must be reported as an error, not as an absent object.
  bool is_missing_object(const HttpFailure& failure) const override {
    return failure.response && failure.response->status == 404 &&
           xml_element_text(failure.response->body, "Code") == "NoSuchKey";
  }

  // Builds the text from whatever the store gave, for example "403 Forbidden: AccessDenied: Access
  // Denied". Without a response, as when the connection failed, only the failure's own text is
  // left.
  std::string explain(const HttpFailure& failure) const override {
    if (!failure.response)
      return failure.text + failure.tries_note();
    const HttpResponse& r = *failure.response;
    std::string text = fmt::format("{} {}", r.status, r.reason);
    if (auto code = xml_element_text(r.body, "Code"))
      text += ": " + *code;
    if (auto message = xml_element_text(r.body, "Message"); message && !message->empty())
      text += ": " + *message;
    return text + failure.tries_note();
  }

  // The object appears under its key only when the PUT succeeds, so no cleanup is needed after a
  // failure.
  std::expected<void, StoreError> put_whole(std::string_view key, std::span<const std::byte> bytes) const override {
    auto answer = call("PUT", key, {}, {{"Content-Type", "application/octet-stream"}}, bytes);
    if (!answer)
      return std::unexpected(failure("writing", key, answer.error()));
    return {};
  }

  // Defined below S3PartUpload, whose complete type it needs.
  std::expected<std::unique_ptr<PartUpload>, StoreError> begin_parts(std::string_view key) const override;

private:
  S3Config config_;
};

// One multipart upload in progress: add is called for the parts in order, then finish once.
// Destroying it without a successful finish aborts the upload.
class S3PartUpload final : public PartUpload {
public:
  S3PartUpload(const S3Store& store, std::string key, std::string upload_id)
      : store_(store), key_(std::move(key)), upload_id_(std::move(upload_id)) {}

  ~S3PartUpload() override {
    if (finished_)
      return;
    // One try: parts left behind cost storage but are never visible.
    (void)store_.client().exchange(store_.request("DELETE", key_, {{"uploadId", upload_id_}}, {}, {}));
  }

  // Sends the next part and records its entity tag. The limit is checked before sending, so the
  // 10,001st part is refused without a request.
  std::expected<void, StoreError> add(std::span<const std::byte> part) override {
    if (etags_.size() >= max_parts)
      return std::unexpected(
          StoreError{fmt::format("writing {}: more than {} parts", store_.describe(key_), max_parts)});
    // Part numbers start at 1 and follow the count of tags stored: with two stored, the next part
    // is 3. A failed add stores no tag, so its number is not used up.
    Query query = {{"partNumber", std::to_string(etags_.size() + 1)}, {"uploadId", upload_id_}};
    auto answer = store_.call("PUT", key_, query, {}, part);
    if (!answer)
      return std::unexpected(store_.failure("writing a part of", key_, answer.error()));
    const std::string* etag = answer->header("etag");
    // finish must list a tag for each part, so a part without one could not be completed.
    if (etag == nullptr)
      return std::unexpected(StoreError{fmt::format("writing {}: a part got no entity tag", store_.describe(key_))});
    etags_.push_back(*etag);
    return {};
  }

  // Joins the parts into the visible object. The list pairs etags_[i] with part number i + 1,
  // which holds because add appends in sending order.
  std::expected<void, StoreError> finish() override {
    std::string body = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags_.size(); ++i)
      body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, xml_escape(etags_[i]));
    body += "</CompleteMultipartUpload>";
    auto answer = store_.call("POST", key_, {{"uploadId", upload_id_}}, {{"Content-Type", "application/xml"}},
                              std::as_bytes(std::span(body.data(), body.size())));
    if (!answer)
      return std::unexpected(store_.failure("completing", key_, answer.error()));
    // Set only on success; after a failed completion the destructor still aborts the upload.
    finished_ = true;
    return {};
  }

private:
  // Not owned: the store must outlive the upload, whose destructor may still send a request
  // through it.
  const S3Store& store_;
  std::string key_;
  std::string upload_id_;
  std::vector<std::string> etags_;
  bool finished_ = false;
};

// Asks for an upload id, which every later request of the upload must carry. The content type is
// given here because it belongs to the object and not to its parts.
std::expected<std::unique_ptr<PartUpload>, StoreError> S3Store::begin_parts(std::string_view key) const {
  auto answer = call("POST", key, {{"uploads", ""}}, {{"Content-Type", "application/octet-stream"}}, {});
  if (!answer)
    return std::unexpected(failure("starting the upload of", key, answer.error()));
  auto upload_id = xml_element_text(answer->body, "UploadId");
  if (!upload_id || upload_id->empty())
    return std::unexpected(StoreError{fmt::format("starting the upload of {}: no upload id", describe(key))});
  return std::make_unique<S3PartUpload>(*this, std::string(key), std::move(*upload_id));
}

// Limits the name to characters that can stand in a path or host unencoded; a "/", ":" or "@"
// would change what the URL means.
bool valid_bucket(std::string_view bucket) {
  if (bucket.empty() || bucket.size() > 255)
    return false;
  return std::ranges::all_of(bucket, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// A virtual-hosted name must be a DNS label that the endpoint's certificate covers.
bool vhost_capable(std::string_view bucket) {
  // Dots are excluded because a wildcard certificate covers one label only: "my.data" in front of
  // the endpoint's host would be two. Capitals and "_" fall back to path-style too.
  return std::ranges::all_of(bucket,
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

} // namespace

// Checks the options, settles region, credentials, endpoint and addressing in that order, then
// creates the client. The order matters: the default endpoint contains the region, and the default
// addressing depends on where the endpoint came from.
std::expected<std::unique_ptr<ObjectStore>, StoreError> make_s3_store(std::string_view scheme, std::string_view bucket,
                                                                      const std::map<std::string, std::string>& options,
                                                                      const EnvLookup& env,
                                                                      const CloudSettings& settings) {
  const bool gcs = scheme == "gs";
  auto fail = [](std::string text) { return std::unexpected(StoreError{std::move(text)}); };
  if (auto checked =
          check_option_texts(options, gcs ? std::span<const std::string_view>(gs_options) : s3_options, scheme);
      !checked)
    return std::unexpected(std::move(checked).error());
  if (!valid_bucket(bucket))
    return fail(fmt::format("invalid bucket name {:?}: the URI's authority must be the bucket's name alone", bucket));
  // An option given as empty text still counts as given, unlike an environment variable in
  // env_value.
  auto option = [&](std::string_view name) -> std::optional<std::string> {
    auto it = options.find(std::string(name));
    if (it == options.end())
      return std::nullopt;
    return it->second;
  };
  // For gs this yields nothing, so AWS_ variables meant for Amazon never reach Cloud Storage. An
  // empty variable counts as unset.
  auto env_value = [&](const char* name) -> std::optional<std::string> {
    if (gcs)
      return std::nullopt;
    auto value = env(name);
    if (value && value->empty())
      return std::nullopt;
    return value;
  };

  S3Config config;
  config.scheme = std::string(scheme);
  config.bucket = std::string(bucket);
  // The first one present wins: the option, AWS_REGION, AWS_DEFAULT_REGION, then the scheme's
  // default.
  config.region = option("region").value_or(
      env_value("AWS_REGION").value_or(env_value("AWS_DEFAULT_REGION").value_or(gcs ? "auto" : "us-east-1")));

  // Credentials: the options' pair, else the environment's; none means unsigned requests.
  if (option("key_id") || option("secret") || option("session_token")) {
    // A session token alone also ends here. Options and environment are never mixed, so a key from
    // the options cannot pick up a foreign AWS_SESSION_TOKEN.
    if (!option("key_id") || !option("secret"))
      return fail("the options must give both key_id and secret");
    config.key = SigV4Key{*option("key_id"), *option("secret")};
    config.session_token = option("session_token").value_or("");
  } else if (env_value("AWS_ACCESS_KEY_ID") || env_value("AWS_SECRET_ACCESS_KEY")) {
    if (!env_value("AWS_ACCESS_KEY_ID") || !env_value("AWS_SECRET_ACCESS_KEY"))
      return fail("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together");
    config.key = SigV4Key{*env_value("AWS_ACCESS_KEY_ID"), *env_value("AWS_SECRET_ACCESS_KEY")};
    config.session_token = env_value("AWS_SESSION_TOKEN").value_or("");
  }

  // The endpoint: a URL, or a host and port with use_ssl choosing the scheme.
  std::optional<std::string> endpoint = option("endpoint");
  const std::optional<std::string> use_ssl = option("use_ssl");
  if (use_ssl && *use_ssl != "true" && *use_ssl != "false")
    return fail("use_ssl must be true or false");
  if (endpoint && endpoint->find("://") == std::string::npos)
    endpoint = (use_ssl == "false" ? "http://" : "https://") + *endpoint;
  if (!endpoint)
    endpoint = env_value("AWS_ENDPOINT_URL_S3");
  if (!endpoint)
    endpoint = env_value("AWS_ENDPOINT_URL");
  // Must be recorded before the default is filled in, after which endpoint is always set.
  const bool own_endpoint = endpoint.has_value();
  if (!endpoint)
    endpoint =
        gcs ? std::string("https://storage.googleapis.com") : fmt::format("https://s3.{}.amazonaws.com", config.region);
  auto parsed = parse_endpoint(*endpoint);
  if (!parsed)
    return fail(fmt::format("endpoint: {}", parsed.error()));
  config.origin = std::move(parsed->first);

  // Path-style for a endpoint of one's own (an emulator or another store) and for Cloud Storage;
  // virtual-hosted for Amazon's, where the bucket's name allows.
  std::string style = option("url_style").value_or(own_endpoint || gcs || !vhost_capable(bucket) ? "path" : "vhost");
  if (style == "vhost") {
    // Bucket "data" in us-east-1 gives the host "data.s3.us-east-1.amazonaws.com", and the path
    // then holds just the key. Path-style keeps the host and puts "/data" before the key.
    config.origin.host = fmt::format("{}.{}", bucket, config.origin.host);
    config.base_path = parsed->second;
  } else if (style == "path") {
    config.base_path = fmt::format("{}/{}", parsed->second, bucket);
  } else {
    return fail("url_style must be path or vhost");
  }

  // Created only after the host is final, and before config is moved into the store.
  auto client = HttpClient::create(config.origin, settings.http);
  if (!client)
    return fail(std::move(client).error());
  return std::make_unique<S3Store>(std::move(config), std::move(*client), settings);
}

} // namespace qx::storage::detail
