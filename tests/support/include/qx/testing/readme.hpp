#pragma once
// The README of the source tree, for the tests that check its tables against the server.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qx::testing {

// The README's text; empty when QX_SOURCE_DIR names no folder that holds one.
inline std::string readme() {
  const char* root = std::getenv("QX_SOURCE_DIR");
  if (root == nullptr)
    return {};
  std::ifstream in(std::filesystem::path(root) / "README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace qx::testing
