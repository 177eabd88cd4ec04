// The codes, kinds and messages of the table services' refusals, as clients see them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/error.hpp"
#include "qx/tables/errors.hpp"

namespace tables_errors_test {

using qx::ApiError;
using qx::QxError;
using qx::tables::DeleteTableError;
using qx::tables::SampleError;

// One expectation: an error already converted to QxError while the row is built, beside what its
// code(), api_error() and message() must return.
struct Case {
  QxError error;
  std::string code;
  ApiError kind;
  std::string message;
};

TEST(TableErrors, CodesKindsAndMessages) {
  using V = SampleError::Variant;
  std::vector<Case> cases;
  // The detail text is appended to a fixed prefix, so "bad" comes out as "SQL Error: bad".
  cases.push_back(
      {QxError(SampleError{V::SqlError, "bad"}), "SampleError::0000", ApiError::InputError, "SQL Error: bad"});
  // Here the detail is the table's name and lands in quotes mid-sentence. The adjacent literals
  // join into one string, so the space ending the first piece is part of the expected message.
  cases.push_back({QxError(SampleError{V::ForbiddenSqlTableReference, "t1"}), "SampleError::0001", ApiError::InputError,
                   "The sample query may only read the sampled table 't1'; referencing other tables or file-reading "
                   "functions (read_csv/read_parquet/read_ipc/read_json) is not allowed"});
  // In these rows the 5xxx codes go with InternalError and the 0xxx codes with InputError.
  cases.push_back({QxError(SampleError{V::LazyFrameError, "x"}), "SampleError::5000", ApiError::InternalError,
                   "Could not create lazy frame to get sample: x"});
  cases.push_back({QxError(SampleError{V::ParquetFile, "x"}), "SampleError::5002", ApiError::InternalError,
                   "Could not create Parquet file to get sample, error: x"});
  cases.push_back({QxError(SampleError{V::CsvFile, "x"}), "SampleError::5003", ApiError::InternalError,
                   "Could not create CSV file to get sample, error: x"});
  cases.push_back({QxError(SampleError{V::JsonFile, "x"}), "SampleError::5004", ApiError::InternalError,
                   "Could not create JSON file to get sample, error: x"});
  // The three strings fill the message in order: table, collection, state. The number 0000 recurs
  // from SampleError, so the prefix tells the two codes apart.
  cases.push_back({QxError(DeleteTableError{DeleteTableError::Variant::TableNotFrozen, "orders", "sales", "A"}),
                   "DeleteTableError::0000", ApiError::InputError,
                   "Table 'orders' exists in collection 'sales' but it is not in frozen state: A"});
  // EXPECT rather than ASSERT: a mismatch in one row still lets the later rows be checked.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    // The expected code is printed on failure to tell which row broke.
    EXPECT_EQ(c.error.api_error(), c.kind) << c.code;
    EXPECT_EQ(c.error.message(), c.message) << c.code;
  }
}

} // namespace tables_errors_test
