/*
 * Checks the web UI asset table against a fixed path list and freshly computed SHA-256 digests,
 * then checks which spellings of a path the lookup accepts. Both tests compare data pointers
 * rather than contents, so equal bytes at another address would fail.
 */
#include "qx/apiserver/web_assets.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace web_assets_test {

using namespace qx::apiserver;

TEST(WebUiAssets, TheTableHoldsThePagesFilesSortedWithTheirDigests) {
  const std::vector<std::string_view> expected = {"assets/index-BBLNXSD-.js",
                                                  "assets/index-Bkq-jfiB.css",
                                                  "fonts/IBMPlexSans-Italic.ttf",
                                                  "fonts/IBMPlexSans.ttf",
                                                  "images/favicon/apple-touch-quorilex-icon.png",
                                                  "images/favicon/quorilex-favicon.ico",
                                                  "images/favicon/quorilex-favicon.svg",
                                                  "index.html"};
  std::vector<std::string_view> paths;
  for (const WebUiAsset& asset : web_ui_assets()) {
    paths.push_back(asset.path);
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(asset.data.data()), asset.data.size(), digest.data());
    EXPECT_EQ(digest, asset.sha256) << asset.path;
    EXPECT_TRUE(asset.created && asset.last_modified) << asset.path;
    EXPECT_FALSE(asset.data.empty()) << asset.path;
    auto found = ui_asset_lookup(asset.path);
    // Fatal, unlike the checks around it, because the next line dereferences the result.
    ASSERT_TRUE(found) << asset.path;
    EXPECT_EQ(found->data.data(), asset.data.data()) << "handed out without a copy";
  }
  // Vector equality covers order and count too, so an added, missing, repeated or reordered file
  // fails here even when its digest is right.
  EXPECT_EQ(paths, expected);
}

TEST(WebUiAssets, LookupTakesBackslashesAsSlashesAndNothingElse) {
  EXPECT_EQ(ui_asset_lookup("assets\\index-BBLNXSD-.js")->data.data(),
            ui_asset_lookup("assets/index-BBLNXSD-.js")->data.data());
  // Near misses must find nothing: the lookup does not fold case, decode %2E, strip a leading "/"
  // or "./", match directories or prefixes, or accept .gz and .br names.
  for (std::string_view missing : {"", "/index.html", "Index.html", "index%2Ehtml", "assets", "images/favicon/",
                                   "index.html.gz", "index.html.br", "./index.html", "index.htm", "index.html/"})
    EXPECT_FALSE(ui_asset_lookup(missing)) << missing;
}

} // namespace web_assets_test
