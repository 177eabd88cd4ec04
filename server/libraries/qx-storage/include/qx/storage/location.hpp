#pragma once
// Where every stored artifact lives below an entity's storage prefix: bundles, stages, checkpoints
// and table data.

#include <optional>
#include <string>
#include <string_view>

#include "qx/objects/types/basic/id.hpp"
#include "qx/storage/error.hpp"
#include "qx/storage/path.hpp"

namespace qx::storage {

// What a location is built from. Ids are written in their 26-character text; the other elements
// are written as given and must follow the element rule.
struct LocationParts {
  // The entity's storage prefix, an SPath text such as "/" or "/data".
  std::string base_path = "/";
  std::optional<objects::CollectionId> collection = std::nullopt;
  std::optional<objects::BundleId> bundle = std::nullopt;
  std::optional<objects::StageId> stage = std::nullopt;
  // A function's checkpoints live under its stage identifier.
  std::optional<objects::StageId> checkpoint = std::nullopt;
  std::optional<std::string> d_element = std::nullopt;
  std::optional<std::string> x_element = std::nullopt;
  // Follows the x-element.
  std::optional<std::string> f_element = std::nullopt;
  std::optional<std::string> w_element = std::nullopt;
  // Adds the "r" marker after the w-element.
  bool r_marker = false;
  std::optional<objects::TableId> table = std::nullopt;
  std::optional<objects::TableVersionId> table_version = std::nullopt;
  std::optional<std::string> p_element = std::nullopt;
};

// A storage layout version. Entities record the version they were stored with, so a new layout
// can be added beside the current one.
class LocationBuilder {
public:
  virtual ~LocationBuilder() = default;
  virtual std::string_view name() const = 0;
  // The location; with a postfix its last element e becomes e + "-" + postfix.
  virtual StorageResult<SPath> build(std::optional<std::string_view> postfix) const = 0;
};

// The layout of storage version V1.
class V1LocationBuilder final : public LocationBuilder {
public:
  explicit V1LocationBuilder(LocationParts parts) : parts_(std::move(parts)) {}

  std::string_view name() const override { return "V1"; }
  StorageResult<SPath> build(std::optional<std::string_view> postfix) const override;

  const LocationParts& parts() const { return parts_; }

private:
  LocationParts parts_;
};

} // namespace qx::storage
