// Azure Blob Storage: block blobs, signed with the account's Shared Key or carried by a shared
// access signature. Objects up to a part go in one Put Blob; larger ones as uncommitted blocks that
// become the blob only with the Put Block List (blocks never committed are dropped by the service).

#include <array>
#include <cctype>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "cloud_store.hpp"
#include "qx/objects/base64.hpp"
#include "xml_text.hpp"

namespace qx::storage::detail {

namespace {

// The only option names an az mount accepts; make_azure_store() has any other name refused, with
// this list in the message.
constexpr std::array<std::string_view, 5> az_options = {"account_name", "account_key", "sas_token", "endpoint",
                                                        "connection_string"};
// Sent with every request. The service reads a request and checks its signature by the rules of
// this version, so a change here must be matched in azure_shared_key_authorization().
constexpr std::string_view api_version = "2021-08-06";
// The most blocks the service accepts in one blob. Times the part size, it bounds the size of an
// object.
constexpr std::size_t max_blocks = 50'000;

using Query = std::vector<std::pair<std::string, std::string>>;

// Filled by make_azure_store() and constant afterwards. At most one of key and sas is set; with
// neither, requests go out unsigned.
struct AzureConfig {
  std::string account;
  std::string container;
  HttpOrigin origin;
  // The endpoint's own path followed by "/" + container.
  std::string base_path;
  // Decoded account key; empty without one.
  std::string key;
  // Without the leading "?".
  std::string sas;
};

// Turns the operations of CloudStore into Blob service requests. It changes no member after
// construction; the uploads it hands out keep a reference to it, so the store must outlive them.
class AzureStore final : public CloudStore {
public:
  AzureStore(AzureConfig config, std::shared_ptr<HttpClient> client, CloudSettings settings)
      : CloudStore(std::move(client), settings), config_(std::move(config)) {}

  std::string describe(std::string_view key) const override {
    return fmt::format("az://{}/{}", config_.container, key);
  }

  // Builds one complete request, including its date and signature. The order counts: the x-ms-
  // headers are part of what the Shared Key signs, so they are added before the signature is
  // computed, and a header appended after it would make the service refuse the request.
  HttpRequest request(std::string_view method, std::string_view key, const Query& query, std::vector<Header> headers,
                      std::span<const std::byte> body) const {
    const std::string path = config_.base_path + "/" + uri_encode(key, true);
    HttpRequest out{.method = std::string(method), .target = path, .headers = std::move(headers), .body = body};
    std::string separator = "?";
    for (const auto& [name, value] : query) {
      out.target += separator + uri_encode(name, false) + "=" + uri_encode(value, false);
      separator = "&";
    }
    // The signature text is already query-encoded and is appended as it stands; encoding it again
    // would turn its "%" into "%25". The separator is "?" when the query was empty, else "&".
    if (!config_.sas.empty())
      out.target += separator + config_.sas;
    out.headers.emplace_back("x-ms-date", http_date(std::chrono::system_clock::now()));
    out.headers.emplace_back("x-ms-version", std::string(api_version));
    // What is signed must match what is sent: the same encoded path, headers and body length as in
    // the request, while the query is handed over as unencoded pairs. No payload hash is given, as
    // Shared Key signs the length of the body and not its content.
    if (!config_.key.empty()) {
      const std::string host = config_.origin.authority();
      SignedRequest signed_request{.method = method,
                                   .host = host,
                                   .encoded_path = path,
                                   .query = query,
                                   .headers = out.headers,
                                   .payload_hash = {},
                                   .content_length = body.size()};
      out.headers.emplace_back("Authorization",
                               azure_shared_key_authorization(config_.account, config_.key, signed_request));
    }
    return out;
  }

  // The request is rebuilt inside the retried function, so that each try carries a fresh date and
  // signature; the service refuses a signed date that is too old.
  HttpResult<HttpResponse> call(std::string_view method, std::string_view key, const Query& query,
                                const std::vector<Header>& headers, std::span<const std::byte> body) const {
    return with_retries(client(), [&] { return client().exchange(request(method, key, query, headers, body)); });
  }

  // Makes a single try; the callers in CloudStore and its read stream wrap it in with_retries().
  // Offset 100 with last 199 asks for "bytes=100-199", offset 100 alone for "bytes=100-", and
  // offset 0 alone sends no range, which brings the whole blob. An etag makes the service refuse a
  // blob that was replaced since.
  HttpResult<std::unique_ptr<HttpBodyReader>> open_at(std::string_view key, std::uint64_t offset,
                                                      std::optional<std::uint64_t> last,
                                                      const std::string* etag) const override {
    std::vector<Header> headers;
    if (last)
      headers.emplace_back("x-ms-range", fmt::format("bytes={}-{}", offset, *last));
    else if (offset > 0)
      headers.emplace_back("x-ms-range", fmt::format("bytes={}-", offset));
    if (etag != nullptr)
      headers.emplace_back("If-Match", *etag);
    return client().open(request("GET", key, {}, std::move(headers), {}));
  }

  // A 404 also comes for a container that does not exist. Only the code BlobNotFound counts as a
  // missing object, so a wrongly configured container shows up as a failure.
  bool is_missing_object(const HttpFailure& failure) const override {
    if (!failure.response || failure.response->status != 404)
      return false;
    const std::string* code = failure.response->header("x-ms-error-code");
    return code != nullptr && *code == "BlobNotFound";
  }

  std::string explain(const HttpFailure& failure) const override {
    if (!failure.response)
      return failure.text + failure.tries_note();
    const HttpResponse& r = *failure.response;
    // The service's reason phrase repeats its message.
    std::string text = std::to_string(r.status);
    std::optional<std::string> code = xml_element_text(r.body, "Code");
    // The header wins over the body's Code element, and it is also there when an answer has no XML
    // body.
    if (const std::string* header = r.header("x-ms-error-code"))
      code = *header;
    if (code)
      text += ": " + *code;
    // The message's first line; the others name the request and the time.
    if (auto message = xml_element_text(r.body, "Message"); message && !message->empty())
      text += ": " + message->substr(0, message->find('\n'));
    return text + failure.tries_note();
  }

  // One Put Blob, which the service requires to name the blob type. It replaces an older blob in a
  // single step.
  std::expected<void, StoreError> put_whole(std::string_view key, std::span<const std::byte> bytes) const override {
    auto answer =
        call("PUT", key, {}, {{"Content-Type", "application/octet-stream"}, {"x-ms-blob-type", "BlockBlob"}}, bytes);
    if (!answer)
      return std::unexpected(failure("writing", key, answer.error()));
    return {};
  }

  std::expected<std::unique_ptr<PartUpload>, StoreError> begin_parts(std::string_view key) const override;

private:
  AzureConfig config_;
};

// Sends each part as an uncommitted block and remembers the ids in the order of the content;
// finish() turns that list into the blob. Until then an older blob at the key stays readable.
class AzureBlockUpload final : public PartUpload {
public:
  AzureBlockUpload(const AzureStore& store, std::string key) : store_(store), key_(std::move(key)) {
    // Block ids of one upload share a random stem, so that two writers of one blob never take each
    // other's blocks; all ids of a blob have one length.
    std::random_device random;
    stem_ = fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
  }

  std::expected<void, StoreError> add(std::span<const std::byte> part) override {
    if (blocks_.size() >= max_blocks)
      return std::unexpected(
          StoreError{fmt::format("writing {}: more than {} blocks", store_.describe(key_), max_blocks)});
    // The index is padded to six digits, enough for max_blocks, so ids keep one length: 32 stem
    // characters, "-" and 6 digits are 39 bytes, or 52 characters of base64. The id is made once,
    // outside the retries of call(), so a repeated try overwrites its own block and adds no second
    // one.
    std::string id = objects::base64_encode(fmt::format("{}-{:06}", stem_, blocks_.size()));
    auto answer = store_.call("PUT", key_, {{"comp", "block"}, {"blockid", id}}, {}, part);
    if (!answer)
      return std::unexpected(store_.failure("writing a block of", key_, answer.error()));
    // Recorded only after the service took the block, since a list naming an unknown block is
    // refused as a whole.
    blocks_.push_back(std::move(id));
    return {};
  }

  std::expected<void, StoreError> finish() override {
    std::string body = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
    // The order of the list is the order of the bytes in the blob. "Latest" picks the uncommitted
    // block of that id before a committed one. Base64 text needs no XML escaping.
    for (const std::string& id : blocks_)
      body += "<Latest>" + id + "</Latest>";
    body += "</BlockList>";
    auto answer = store_.call("PUT", key_, {{"comp", "blocklist"}}, {{"Content-Type", "application/xml"}},
                              std::as_bytes(std::span(body.data(), body.size())));
    if (!answer)
      return std::unexpected(store_.failure("completing", key_, answer.error()));
    return {};
  }

private:
  const AzureStore& store_;
  std::string key_;
  std::string stem_;
  std::vector<std::string> blocks_;
};

std::expected<std::unique_ptr<PartUpload>, StoreError> AzureStore::begin_parts(std::string_view key) const {
  return std::make_unique<AzureBlockUpload>(*this, std::string(key));
}

// Accepts 1 to 63 lower-case letters, digits and "-". The name goes into the request path
// unencoded, so a character with a meaning in a URL must not get through.
bool valid_container(std::string_view name) {
  if (name.empty() || name.size() > 63)
    return false;
  return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// "Name=value;Name=value": the settings of a connection string; nullopt when malformed.
std::optional<std::map<std::string, std::string>> connection_string_fields(std::string_view text) {
  std::map<std::string, std::string> fields;
  while (!text.empty()) {
    auto end = text.find(';');
    std::string_view field = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (field.empty())
      continue;
    // Cut at the first "=" only, because a base64 key may end in "=": "AccountKey=YWI=" gives the
    // value "YWI=". A field without "=" or without a name makes the whole text malformed; an empty
    // field, as after a closing ";", is skipped, and a repeated name keeps its last value.
    auto equals = field.find('=');
    if (equals == std::string_view::npos || equals == 0)
      return std::nullopt;
    fields[std::string(field.substr(0, equals))] = std::string(field.substr(equals + 1));
  }
  return fields;
}

// A shared access signature is a query text of its own: no blanks, no fragments.
bool valid_sas(std::string_view sas) {
  // An empty text passes, which is how a missing signature gets through the check. The cast is
  // needed because std::isalnum is undefined for negative values.
  return std::ranges::all_of(sas, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("%&=-._~:+/,").find(c) != std::string_view::npos;
  });
}

} // namespace

// Settles the account, the credentials and the endpoint in that order, then builds the client.
// Error texts name a setting but never repeat a credential's value.
std::expected<std::unique_ptr<ObjectStore>, StoreError>
make_azure_store(std::string_view container, const std::map<std::string, std::string>& options, const EnvLookup& env,
                 const CloudSettings& settings) {
  auto fail = [](std::string text) { return std::unexpected(StoreError{std::move(text)}); };
  if (auto checked = check_option_texts(options, az_options, "az"); !checked)
    return std::unexpected(std::move(checked).error());
  if (!valid_container(container))
    return fail(
        fmt::format("invalid container name {:?}: the URI's authority must be the container's name alone", container));
  // An option set to an empty text counts as not given; env_value() and field() treat theirs the
  // same way.
  auto option = [&](std::string_view name) -> std::optional<std::string> {
    auto it = options.find(std::string(name));
    if (it == options.end() || it->second.empty())
      return std::nullopt;
    return it->second;
  };
  auto env_value = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (value && value->empty())
      return std::nullopt;
    return value;
  };

  // The account and its credentials: from the options when they name any, else from the environment.
  const bool from_options =
      option("connection_string") || option("account_name") || option("account_key") || option("sas_token");
  // Options and environment are not mixed for the account and its credentials: one such option is
  // enough to leave the AZURE_ variables unread. The endpoint option does not count here, so it
  // can be combined with credentials from the environment.
  std::optional<std::string> connection =
      from_options ? option("connection_string") : env_value("AZURE_STORAGE_CONNECTION_STRING");
  std::map<std::string, std::string> fields;
  if (connection) {
    auto parsed = connection_string_fields(*connection);
    if (!parsed)
      return fail("the connection string is not a list of Name=value settings");
    fields = std::move(*parsed);
    for (const auto& [name, value] : fields)
      if (name != "DefaultEndpointsProtocol" && name != "AccountName" && name != "AccountKey" &&
          name != "SharedAccessSignature" && name != "BlobEndpoint" && name != "EndpointSuffix")
        return fail(fmt::format("the connection string's setting {:?} is not supported", name));
  }
  auto field = [&](const char* name) -> std::optional<std::string> {
    auto it = fields.find(name);
    if (it == fields.end() || it->second.empty())
      return std::nullopt;
    return it->second;
  };
  // A single setting wins over the same one inside the connection string: the option account_name
  // "a" beside a connection string with AccountName=b gives "a".
  auto pick = [&](const char* option_name, const char* field_name, const char* env_name) {
    if (from_options)
      return option(option_name) ? option(option_name) : field(field_name);
    return env_value(env_name) ? env_value(env_name) : field(field_name);
  };

  AzureConfig config;
  config.container = std::string(container);
  config.account = pick("account_name", "AccountName", "AZURE_STORAGE_ACCOUNT").value_or("");
  std::optional<std::string> key = pick("account_key", "AccountKey", "AZURE_STORAGE_KEY");
  config.sas = pick("sas_token", "SharedAccessSignature", "AZURE_STORAGE_SAS_TOKEN").value_or("");
  // Portals hand the signature out with a leading "?", but request() writes its own separator.
  if (config.sas.starts_with('?'))
    config.sas.erase(0, 1);
  if (!valid_sas(config.sas))
    return fail("the shared access signature holds characters a query cannot");
  if (key) {
    // The key signs every request; a signature beside it would only be carried along.
    config.sas.clear();
    // Decoded once here, because the signature is computed with the key's raw bytes and not with
    // their base64 text.
    auto decoded = objects::base64_decode(*key);
    if (!decoded || decoded->empty())
      return fail("the account key is not base64");
    config.key = std::move(*decoded);
  }

  std::optional<std::string> endpoint = option("endpoint");
  if (!endpoint)
    endpoint = field("BlobEndpoint");
  // Reached when neither the option nor BlobEndpoint names an endpoint. The host is then derived
  // from the account's name, with the protocol and suffix of the connection string or their
  // defaults.
  if (!endpoint) {
    if (config.account.empty())
      return fail("an az mount needs an account name or an endpoint");
    endpoint = fmt::format("{}://{}.blob.{}", field("DefaultEndpointsProtocol").value_or("https"), config.account,
                           field("EndpointSuffix").value_or("core.windows.net"));
  }
  // An endpoint of its own makes the account's name optional for a shared access signature, but a
  // Shared Key authorization has to name the account.
  if (!config.key.empty() && config.account.empty())
    return fail("an account key needs the account's name");
  auto parsed = parse_endpoint(*endpoint);
  if (!parsed)
    return fail(fmt::format("endpoint: {}", parsed.error()));
  config.origin = std::move(parsed->first);
  // An endpoint with the path "/acct" and the container "data" give "/acct/data"; request()
  // appends "/" and the key.
  config.base_path = fmt::format("{}/{}", parsed->second, container);

  auto client = HttpClient::create(config.origin, settings.http);
  if (!client)
    return fail(std::move(client).error());
  return std::make_unique<AzureStore>(std::move(config), std::move(*client), settings);
}

} // namespace qx::storage::detail
