/*
 * Turns a stored storage error, a variant with one struct per kind of failure, into a text for
 * people, a text for logs and an API error class. Both texts visit the variant with a set of
 * lambdas, one per kind. A failure that came from a store carries that store's own message inside
 * it, and both texts pass it on. The API class does not depend on the texts.
 */
#include "qx/storage/error.hpp"

#include <fmt/format.h>

namespace qx::storage {

namespace {
// Merges the lambdas into one object whose overloaded call operators std::visit picks from by the
// type held. A kind that no lambda accepts does not compile, so a new kind needs a line in both
// visits below.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
} // namespace

std::string StorageError::message() const {
  using S = StorageError;
  return std::visit(
      Overloaded{
          [](const S::ConfigurationError& e) { return "Configuration error: " + e.text; },
          [](const S::CouldNotCreateObjectStore& e) { return "Could not create ObjectStore: " + e.error.message; },
          [](const S::InvalidPath& e) { return fmt::format("Invalid path {}: {}", e.path, e.reason); },
          [](const S::PathNotInMount& e) { return fmt::format("Path {} not in mount {}", e.path, e.mount); },
          [](const S::InvalidPathElement& e) {
            return fmt::format("Path element name {} must be an ASCII alphanumeric plus . - _ and not more than 100 "
                               "characters long",
                               e.element);
          },
          [](const S::CouldNotWriteToObjectStore& e) {
            return fmt::format("Could not write {}: {}", e.path, e.error.message);
          },
          [](const S::CouldNotReadFromObjectStore& e) {
            return fmt::format("Could not read {}: {}", e.path, e.error.message);
          },
          [](const S::CouldNotDeleteFromObjectStore& e) {
            return fmt::format("Could not delete {}: {}", e.path, e.error.message);
          },
          [](const S::AlreadyExists& e) { return "Already exists " + e.path; },
          [](const S::NotFound& e) { return "Not found " + e.path; },
          [](const S::StreamError& e) { return "Error reading object store stream: " + e.error.message; },
      },
      value_);
}

// The {:?} format quotes and escapes each text, so that an empty path or a line break stays
// visible: NotFound with the path a/b gives NotFound("a/b").
std::string StorageError::debug() const {
  using S = StorageError;
  return std::visit(
      Overloaded{
          [](const S::ConfigurationError& e) { return fmt::format("ConfigurationError({:?})", e.text); },
          [](const S::CouldNotCreateObjectStore& e) {
            return fmt::format("CouldNotCreateObjectStore({:?})", e.error.message);
          },
          [](const S::InvalidPath& e) { return fmt::format("InvalidPath({:?}, {:?})", e.path, e.reason); },
          [](const S::PathNotInMount& e) { return fmt::format("PathNotInMount({:?}, {:?})", e.path, e.mount); },
          [](const S::InvalidPathElement& e) { return fmt::format("InvalidPathElement({:?})", e.element); },
          [](const S::CouldNotWriteToObjectStore& e) {
            return fmt::format("CouldNotWriteToObjectStore({:?}, {:?})", e.path, e.error.message);
          },
          [](const S::CouldNotReadFromObjectStore& e) {
            return fmt::format("CouldNotReadFromObjectStore({:?}, {:?})", e.path, e.error.message);
          },
          [](const S::CouldNotDeleteFromObjectStore& e) {
            return fmt::format("CouldNotDeleteFromObjectStore({:?}, {:?})", e.path, e.error.message);
          },
          [](const S::AlreadyExists& e) { return fmt::format("AlreadyExists({:?})", e.path); },
          [](const S::NotFound& e) { return fmt::format("NotFound({:?})", e.path); },
          [](const S::StreamError& e) { return fmt::format("StreamError({:?})", e.error.message); },
      },
      value_);
}

ApiError StorageError::api_error() const {
  using S = StorageError;
  // Failures of the store itself are internal errors whatever their code() is.
  if (std::holds_alternative<S::CouldNotCreateObjectStore>(value_) ||
      std::holds_alternative<S::CouldNotWriteToObjectStore>(value_) ||
      std::holds_alternative<S::CouldNotReadFromObjectStore>(value_) ||
      std::holds_alternative<S::CouldNotDeleteFromObjectStore>(value_) ||
      std::holds_alternative<S::StreamError>(value_))
    return ApiError::InternalError;
  // The other kinds, such as InvalidPath or NotFound, are classed by their code. A new kind ends
  // up here unless it is added to the list above.
  return api_error_from_code(code());
}

} // namespace qx::storage
