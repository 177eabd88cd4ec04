/*
 * Serves the web UI from a table of assets held by the program. web_ui_handler turns the request
 * path into an asset name, and serve tries that name in each coding the client accepts, setting
 * the headers and answering 304 when the client's tag still matches. A name with no asset falls
 * back to the index page, and only if that is absent too does a built-in 404 page go out.
 */
#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qx/apiserver/web_assets.hpp"
#include "qx/objects/percent_encoding.hpp"

namespace qx::apiserver {

namespace {

constexpr std::string_view index_file = "index.html";

struct AssetCoding {
  std::string_view name;   // as Content-Encoding names it; empty for identity
  std::string_view suffix; // of the variant's asset name
};

// The codings to try, in the order the client listed them; weights are not read. Identity comes last
// when the client did not name it.
std::vector<AssetCoding> accepted_codings(const Request& request) {
  std::vector<AssetCoding> out;
  bool identity = false;
  std::string_view header = request.headers.get("accept-encoding").value_or("");
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    // Parameters are cut off before trimming, so "gzip;q=0.8, br" yields gzip, then br, then
    // identity. Names that match no case below, such as "zstd", are dropped.
    item = item.substr(0, item.find(';'));
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (item == "br")
      out.push_back({"br", ".br"});
    else if (item == "gzip")
      out.push_back({"gzip", ".gz"});
    else if (item == "deflate")
      out.push_back({"deflate", ".zz"});
    else if (item == "identity") {
      out.push_back({"", ""});
      identity = true;
    }
  }
  if (!identity)
    out.push_back({"", ""});
  return out;
}

std::string_view content_type(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".css", "text/css"},       {".html", "text/html"},        {".ico", "image/vnd.microsoft.icon"},
      {".js", "text/javascript"}, {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},  {".ttf", "font/ttf"},          {".txt", "text/plain"},
      {".woff", "font/woff"},     {".woff2", "font/woff2"},
  };
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot counts only in the last path segment: in "v1.2/app" the dot at 2 lies before the slash
  // at 4, so the name has no extension and gets the default type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(name.substr(dot));
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [ext, type] : types)
      if (ext == extension)
        return type;
  }
  return "application/octet-stream";
}

// A page of ours is neither reread as another type nor shown inside another site's frame.
void protect_page(Response& response) {
  response.headers.set("x-content-type-options", "nosniff");
  response.headers.set("x-frame-options", "DENY");
  response.headers.set("content-security-policy", "frame-ancestors 'none'");
}

std::string entity_tag(const WebUiAsset& asset) {
  std::string hex;
  for (auto b : asset.sha256)
    hex += fmt::format("{:02x}", b);
  return "\"" + hex + "\"";
}

// Formats Unix seconds in UTC, as the literal "GMT" requires; 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT". The day and month names follow the process's C locale, so it must keep English names.
std::string http_date(std::uint64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::optional<Response> serve(const Request& request, std::string_view name, std::uint16_t status) {
  for (const AssetCoding& coding : accepted_codings(request)) {
    // For "app.js" and "gzip, br" this looks up "app.js.gz", then "app.js.br", then "app.js", and
    // the first one present wins.
    auto asset = ui_asset_lookup(std::string(name) + std::string(coding.suffix));
    if (!asset)
      continue;
    Response response = Response::empty(status);
    // The type comes from the plain name; with the suffix on, "app.js.br" would fall to the
    // default type.
    const std::string_view type = content_type(name);
    response.headers.set("content-type", std::string(type));
    if (type == "text/html")
      protect_page(response);
    if (!coding.name.empty())
      response.headers.set("content-encoding", std::string(coding.name));
    const std::string tag = entity_tag(*asset);
    response.headers.set("etag", tag);
    if (asset->last_modified)
      response.headers.set("last-modified", http_date(*asset->last_modified));
    if (auto match = request.headers.get("if-none-match")) {
      std::string_view wanted = *match;
      // Quotes are stripped from both sides, so a client's tag matches with or without them. A
      // match returns before the body is set but after the headers, so the 304 still carries the
      // tag and date.
      if (wanted.size() >= 2 && wanted.front() == '"' && wanted.back() == '"')
        wanted = wanted.substr(1, wanted.size() - 2);
      if (wanted == std::string_view(tag).substr(1, tag.size() - 2)) {
        response.status = 304;
        return response;
      }
    }
    // The connection sends a HEAD answer's head alone.
    response.body = std::string(asset->data);
    return response;
  }
  return std::nullopt;
}

} // namespace

// Finds an asset by exact name with a binary search, so web_ui_assets must be sorted by path in
// byte order, with forward slashes; an entry out of order could be missed. Backslashes in the
// request are turned to slashes first.
std::optional<WebUiAsset> ui_asset_lookup(std::string_view path) {
  std::string key(path);
  std::ranges::replace(key, '\\', '/');
  auto assets = web_ui_assets();
  auto it = std::ranges::lower_bound(assets, std::string_view(key), {}, &WebUiAsset::path);
  if (it == assets.end() || it->path != key)
    return std::nullopt;
  return *it;
}

boost::asio::awaitable<Response> web_ui_handler(Request& request) {
  if (request.method != Method::Get && request.method != Method::Head)
    co_return Response::text(405, "Method not allowed");
  std::string name = objects::percent_decode(request.path()).text;
  // Asset names have no leading slash: "//a/b.js" becomes "a/b.js". For a path of slashes alone
  // the search returns npos, which min cuts to the length, leaving an empty name that becomes the
  // index page.
  name.erase(0, std::min(name.find_first_not_of('/'), name.size()));
  if (name.empty() || name.ends_with('/'))
    name += index_file;
  else if (ui_asset_lookup(name + "/" + std::string(index_file))) {
    // With an asset "docs/index.html", a request for "/docs" is sent to "/docs/", so that relative
    // links in the page resolve inside the directory.
    Response moved = Response::text(301, "Moved permanently");
    moved.headers.set("location", "/" + name + "/");
    co_return moved;
  }
  if (auto found = serve(request, name, 200))
    co_return std::move(*found);
  // An unknown path gets the index page with status 200, not a 404.
  if (auto fallback = serve(request, index_file, 200))
    co_return std::move(*fallback);
  Response page = Response::empty(404);
  page.headers.set("content-type", "text/html; charset=utf-8");
  protect_page(page);
  page.body = "<!DOCTYPE html><html><head><title>404 Not Found</title></head>"
              "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>";
  co_return page;
}

} // namespace qx::apiserver
