/*
 * Builds the two texts of an AuthError from one table that the variant list macro expands into a
 * switch. A variant that carries text has it appended to its message and shown quoted in its debug
 * form.
 */
#include "qx/objects/auth_error.hpp"

#include <fmt/format.h>

namespace qx::objects {

namespace {
struct VariantInfo {
  std::string_view name;
  bool carries;
  std::string_view text;
};

VariantInfo info(AuthError::Variant variant) {
  switch (variant) {
#define QX_DETAIL_AUTH_CASE(name, code, carries, text)                                                                 \
  case AuthError::Variant::name: return {#name, carries, text};
    QX_AUTH_ERROR_VARIANTS(QX_DETAIL_AUTH_CASE)
#undef QX_DETAIL_AUTH_CASE
  }
  // Reached when the value matches no listed variant.
  return {"AuthenticationFailed", false, "Authentication failed"};
}
} // namespace

std::string AuthError::message() const {
  VariantInfo v = info(variant_);
  return v.carries ? std::string(v.text) + text_ : std::string(v.text);
}

std::string AuthError::debug() const {
  VariantInfo v = info(variant_);
  return v.carries ? fmt::format("{}({:?})", v.name, text_) : std::string(v.name);
}

} // namespace qx::objects
