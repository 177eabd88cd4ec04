#pragma once
// The server catalog: small YAML documents that describe the server to the worker runtime and to the
// server itself. The local form reads them from the etc folder and never writes them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qx::bridge {

namespace asio = boost::asio;

enum class CatalogEntry : std::uint8_t {
  ServerVersion_yaml,
  AllowedPythonVersions_yaml,
  AvailablePythonVersions_yaml,
  ValidPythonVersions_yaml,
  ServerBuildManifest_yaml,
};

// "server-version.yaml", ...
std::string_view catalog_file_name(CatalogEntry entry);
// "Server Version", ...
std::string_view catalog_display_name(CatalogEntry entry);
// "ServerVersion_yaml", ...
std::string_view catalog_debug_name(CatalogEntry entry);

struct EtcError {
  static constexpr std::string_view type_name = "EtcError";

  enum class Kind : std::uint16_t {
    EtcStoreLocationCreationError = 0,
    NotFoundError = 1,
    ReadError = 2,
    SerializationError = 3,
  };

  Kind kind;
  // The path of codes 0 to 2.
  std::filesystem::path location;
  // The entry of code 3.
  CatalogEntry content = CatalogEntry::ServerVersion_yaml;
  // The cause of codes 0, 2 and 3.
  std::string cause;

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

class ServerCatalog {
public:
  virtual ~ServerCatalog() = default;
  // The document's bytes; none when the catalog has no such document.
  virtual asio::awaitable<std::expected<std::optional<std::string>, EtcError>> read(const CatalogEntry& entry) = 0;
};

class EtcFolderCatalog final : public ServerCatalog {
public:
  // The folder exists (start-up made it); reads run on `blocking`.
  EtcFolderCatalog(std::filesystem::path folder, asio::any_io_executor blocking)
      : folder_(std::move(folder)), blocking_(std::move(blocking)) {}

  // Read on the blocking executor. A missing file (or folder) logs a warning and gives none.
  asio::awaitable<std::expected<std::optional<std::string>, EtcError>> read(const CatalogEntry& entry) override;

private:
  std::filesystem::path folder_;
  asio::any_io_executor blocking_;
};

} // namespace qx::bridge
