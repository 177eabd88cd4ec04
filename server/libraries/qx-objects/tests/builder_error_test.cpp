/*
 * Checks how a BuilderError looks once it is a QxError: its name field becomes the domain, the
 * message depends on the variant, and the typed value can still be read back.
 */
#include "qx/error.hpp"

#include <gtest/gtest.h>

namespace builder_error_test {

using qx::ApiError;
using qx::BuilderError;
using qx::QxError;

TEST(BuilderError, UnsetFieldIsNamedBetweenBackquotes) {
  QxError e = BuilderError::uninitialized_field("FunctionVersionBuilderError", "collection_id");
  EXPECT_EQ(e.message(), "`collection_id` must be initialized");
  EXPECT_EQ(e.qx_error().debug(), "UninitializedField(\"collection_id\")");
  const BuilderError* source = e.get_if<BuilderError>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->variant, BuilderError::Variant::UninitializedField);
  EXPECT_EQ(source->text, "collection_id");
}

TEST(BuilderError, EveryVariantIsInternalWithCode5000) {
  const BuilderError cases[] = {
      BuilderError::uninitialized_field("TableNodeResponseBuilderError", "name"),
      BuilderError{"UserDBBuilderError", BuilderError::Variant::ValidationError,
                   "password hash and system user exclude each other"},
  };
  for (const BuilderError& b : cases) {
    QxError e(b);
    EXPECT_EQ(e.domain(), b.name);
    // The code is the builder's own name plus a fixed suffix, so two builders differ in domain but
    // share the number 5000.
    EXPECT_EQ(e.code(), b.name + "::5000");
    EXPECT_EQ(e.api_error(), ApiError::InternalError);
  }
  // A validation text is the whole message, unchanged, while the debug form escapes its inner
  // quotes with backslashes.
  QxError invalid = BuilderError{"UserDBBuilderError", BuilderError::Variant::ValidationError, "no \"quotes\" lost"};
  EXPECT_EQ(invalid.message(), "no \"quotes\" lost");
  EXPECT_EQ(invalid.qx_error().debug(), "ValidationError(\"no \\\"quotes\\\" lost\")");
}

} // namespace builder_error_test
