#pragma once
// The error of storage paths, mounts and object access.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "qx/error.hpp"

namespace qx::storage {

// A backend's own description of a failure (an operating-system error for local folders).
struct StoreError {
  std::string message;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

namespace detail {
template <class V, class Variant> inline constexpr bool is_alternative = false;
template <class V, class... Vs>
inline constexpr bool is_alternative<V, std::variant<Vs...>> = (std::is_same_v<V, Vs> || ...);
} // namespace detail

class StorageError {
public:
  struct ConfigurationError {
    std::string text;
    friend bool operator==(const ConfigurationError&, const ConfigurationError&) = default;
  };
  struct CouldNotCreateObjectStore {
    StoreError error;
    friend bool operator==(const CouldNotCreateObjectStore&, const CouldNotCreateObjectStore&) = default;
  };
  struct InvalidPath {
    std::string path;
    std::string reason;
    friend bool operator==(const InvalidPath&, const InvalidPath&) = default;
  };
  struct PathNotInMount {
    std::string path;
    std::string mount;
    friend bool operator==(const PathNotInMount&, const PathNotInMount&) = default;
  };
  struct InvalidPathElement {
    std::string element;
    friend bool operator==(const InvalidPathElement&, const InvalidPathElement&) = default;
  };
  struct CouldNotWriteToObjectStore {
    std::string path;
    StoreError error;
    friend bool operator==(const CouldNotWriteToObjectStore&, const CouldNotWriteToObjectStore&) = default;
  };
  struct CouldNotReadFromObjectStore {
    std::string path;
    StoreError error;
    friend bool operator==(const CouldNotReadFromObjectStore&, const CouldNotReadFromObjectStore&) = default;
  };
  struct CouldNotDeleteFromObjectStore {
    std::string path;
    StoreError error;
    friend bool operator==(const CouldNotDeleteFromObjectStore&, const CouldNotDeleteFromObjectStore&) = default;
  };
  struct AlreadyExists {
    std::string path;
    friend bool operator==(const AlreadyExists&, const AlreadyExists&) = default;
  };
  struct NotFound {
    std::string path;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct StreamError {
    StoreError error;
    friend bool operator==(const StreamError&, const StreamError&) = default;
  };

  // The alternatives in code order: a variant's code is its index.
  using Variant = std::variant<ConfigurationError, CouldNotCreateObjectStore, InvalidPath, PathNotInMount,
                               InvalidPathElement, CouldNotWriteToObjectStore, CouldNotReadFromObjectStore,
                               CouldNotDeleteFromObjectStore, AlreadyExists, NotFound, StreamError>;

  static constexpr std::string_view type_name = "StorageError";

  // From one of the variants above, and nothing else.
  template <class V>
  requires detail::is_alternative<std::remove_cvref_t<V>, Variant> StorageError(V&& value)
      : value_(std::forward<V>(value)) {}

  const Variant& value() const { return value_; }
  template <class V> const V* get_if() const { return std::get_if<V>(&value_); }

  std::uint16_t code() const { return static_cast<std::uint16_t>(value_.index()); }
  std::string message() const;
  // The variant's name and its values, e.g. NotFound("/c/x").
  std::string debug() const;
  // A store that cannot be created, written, read or deleted from is the server's failure, not the
  // request's; every other code is an input error.
  ApiError api_error() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

private:
  Variant value_;
};

template <class T> using StorageResult = std::expected<T, StorageError>;

} // namespace qx::storage

template <> struct fmt::formatter<qx::storage::StorageError> : fmt::formatter<std::string_view> {
  auto format(const qx::storage::StorageError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
