#pragma once
// The codes and domains of the errors qx-bridge raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::bridge::codes {

// clang-format off
// Connection values kept from the store.
inline constexpr InlineCode kept_value_not_stored{"qx_bridge::connection::130", "qx_bridge::connection:server/libraries/qx-bridge/src/connection.cpp[130]"};

// The connection store in files.
inline constexpr InlineCode connection_store_io{"qx_bridge::connection::file::33", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[33]"};
inline constexpr InlineCode corrupt_connection_record{"qx_bridge::connection::file::40", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[40]"};
inline constexpr InlineCode connection_path_without_folder{"qx_bridge::connection::file::128", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[128]"};
inline constexpr InlineCode no_connection_configured{"qx_bridge::connection::file::223", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[223]"};
inline constexpr InlineCode upsert_without_connection{"qx_bridge::connection::file::154", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[154]"};
inline constexpr InlineCode connection_without_name{"qx_bridge::connection::file::163", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[163]"};
inline constexpr InlineCode connection_name_not_a_file_name{"qx_bridge::connection::file::276", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[276]"};
inline constexpr InlineCode connection_name_taken{"qx_bridge::connection::file::174", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[174]"};
inline constexpr InlineCode record_not_serializable{"qx_bridge::connection::file::195", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[195]"};
inline constexpr InlineCode document_not_serializable{"qx_bridge::connection::file::202", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[202]"};
// clang-format on

} // namespace qx::bridge::codes
