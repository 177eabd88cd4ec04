/*
 * Pins what callers see of a storage error: its number, its message, whether it counts as bad
 * input or an internal fault, and its debug form. A table covers codes 0 to 10, and each row is
 * checked first on the StorageError itself and then on the QxError made from it. The last test
 * sends an error through QX_TRY, where that conversion happens on the way out of a function.
 */
#include "qx/storage/error.hpp"

#include <gtest/gtest.h>

namespace error_test {

using qx::ApiError;
using qx::storage::StorageError;
using qx::storage::StoreError;

struct Case {
  StorageError error;
  // Bare number of the variant. The domain and the padding to four digits appear only after
  // conversion, so 9 becomes "StorageError::0009" and 10 becomes "StorageError::0010".
  std::uint16_t code;
  std::string message;
  ApiError kind;
};

TEST(StorageError, CodesMessagesAndKinds) {
  // Rows that wrap a StoreError are the InternalError ones, and their messages end with its text,
  // here "disk full".
  const StoreError store{"disk full"};
  const std::vector<Case> cases = {
      {StorageError::ConfigurationError{"No root mount found"}, 0, "Configuration error: No root mount found",
       ApiError::InputError},
      {StorageError::CouldNotCreateObjectStore{store}, 1, "Could not create ObjectStore: disk full",
       ApiError::InternalError},
      {StorageError::InvalidPath{"a/b", "path must be absolute"}, 2, "Invalid path a/b: path must be absolute",
       ApiError::InputError},
      {StorageError::PathNotInMount{"/x", "/data"}, 3, "Path /x not in mount /data", ApiError::InputError},
      {StorageError::InvalidPathElement{"b c"}, 4,
       "Path element name b c must be an ASCII alphanumeric plus . - _ and not more than 100 characters long",
       ApiError::InputError},
      {StorageError::CouldNotWriteToObjectStore{"/c/x", store}, 5, "Could not write /c/x: disk full",
       ApiError::InternalError},
      {StorageError::CouldNotReadFromObjectStore{"/c/x", store}, 6, "Could not read /c/x: disk full",
       ApiError::InternalError},
      {StorageError::CouldNotDeleteFromObjectStore{"/c/x", store}, 7, "Could not delete /c/x: disk full",
       ApiError::InternalError},
      {StorageError::AlreadyExists{"/c/x"}, 8, "Already exists /c/x", ApiError::InputError},
      {StorageError::NotFound{"/c/x"}, 9, "Not found /c/x", ApiError::InputError},
      {StorageError::StreamError{store}, 10, "Error reading object store stream: disk full", ApiError::InternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);

    // Converts a copy, so c.error is still whole for the comparison that ends the loop body.
    qx::QxError converted = StorageError(c.error);
    EXPECT_EQ(converted.domain(), "StorageError");
    EXPECT_EQ(converted.code(), fmt::format("StorageError::{:04}", c.code));
    EXPECT_EQ(converted.api_error(), c.kind);
    EXPECT_EQ(converted.message(), c.message);
    // The assertion ends the test on null, which keeps the next line from dereferencing it.
    ASSERT_NE(converted.get_if<StorageError>(), nullptr);
    EXPECT_EQ(*converted.get_if<StorageError>(), c.error);
  }
}

TEST(StorageError, DebugFormNamesTheVariantAndItsValues) {
  EXPECT_EQ(StorageError(StorageError::InvalidPath{"a", "path must be absolute"}).debug(),
            R"(InvalidPath("a", "path must be absolute"))");
  EXPECT_EQ(StorageError(StorageError::NotFound{"/c/x"}).debug(), R"(NotFound("/c/x"))");
}

TEST(StorageError, ReachesCallersThroughQxTry) {
  auto inner = []() -> qx::storage::StorageResult<int> { return std::unexpected(StorageError::NotFound{"/a"}); };
  // The two lambdas have different error types, so QX_TRY has to convert as well as return early.
  // On failure the addition is not reached.
  auto outer = [&]() -> qx::Result<int> { return QX_TRY(inner()) + 1; };
  auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "StorageError::0009");
  EXPECT_EQ(r.error().message(), "Not found /a");
}

} // namespace error_test
