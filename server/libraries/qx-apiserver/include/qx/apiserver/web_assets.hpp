#pragma once
// The web user interface: its files, compiled into the program from the UI's build output, and the
// server that answers every public path outside the API from them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/apiserver/transport.hpp"

namespace qx::apiserver {

struct WebUiAsset {
  std::string_view path;                      // relative, "/" between folders
  std::optional<std::uint64_t> created;       // seconds since the epoch
  std::optional<std::uint64_t> last_modified; // seconds since the epoch
  std::array<std::uint8_t, 32> sha256;
  std::string_view data;
};

// Every asset, sorted by path in byte order.
std::span<const WebUiAsset> web_ui_assets();

// The asset with exactly this path ("\" taken as "/"), if any.
std::optional<WebUiAsset> ui_asset_lookup(std::string_view path);

// The asset server: GET and HEAD only; a path that names no asset answers "index.html" with 200, so
// that the application loads from any of its own paths.
boost::asio::awaitable<Response> web_ui_handler(Request& request);

} // namespace qx::apiserver
