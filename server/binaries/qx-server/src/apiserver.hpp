#pragma once

#include <string>
#include <string_view>

namespace qx::server {

// The body of the program's entry. Runs on the main thread before any runtime exists.
int apiserver_main(int argc, char** argv);

// PATH rebuilt from QX_BEFORE_PATH, PATH and QX_AFTER_PATH; empty when both extra lists are empty
// and PATH stays as it is.
std::string rebuilt_search_path(std::string_view before, std::string_view path, std::string_view after);

} // namespace qx::server
