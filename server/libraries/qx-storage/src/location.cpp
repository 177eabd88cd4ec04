/*
 * Turns a set of location parts into one path below the base path. The parts are tested in a fixed
 * order and the first one present picks the layout, so a bundle wins over a stage, and a stage
 * over a checkpoint or any data element. Elements are added through SPath::child, which checks
 * each of them, and the first failure is returned as the result.
 */
#include "qx/storage/location.hpp"

#include <initializer_list>

namespace qx::storage {

namespace {
// The views may point to temporaries made in the caller's braces, such as a name with its suffix
// added: those live until the full call expression ends, so nothing here may keep a view for
// later.
StorageResult<SPath> append(SPath path, std::initializer_list<std::string_view> elements) {
  for (std::string_view e : elements) {
    auto next = path.child(e);
    if (!next)
      return next;
    path = std::move(*next);
  }
  return path;
}

StorageResult<SPath> v1_location(const LocationParts& p) {
  auto base = SPath::parse(p.base_path);
  if (!base || !p.collection)
    return base;
  const std::string c = p.collection->to_text();

  if (p.bundle)
    return append(std::move(*base), {"bundles", "c", c, "f", p.bundle->to_text() + ".tar.zst"});
  if (p.stage)
    return append(std::move(*base), {"stages", "c", c, "f", p.stage->to_text()});
  if (p.checkpoint)
    return append(std::move(*base), {"checkpoints", "c", c, "f", p.checkpoint->to_text()});

  if (p.d_element) {
    auto data = append(std::move(*base), {"c", c, "d", *p.d_element});
    if (!data || !p.table)
      return data;
    auto table = append(std::move(*data), {"t", p.table->to_text()});
    if (!table)
      return table;
    // A table's contents exist only under a version, so a table alone is refused instead of
    // yielding a folder path.
    if (!p.table_version)
      return std::unexpected(StorageError::InvalidPath{table->to_string(), "table set without table_version"});
    if (!p.p_element)
      return table->child(p.table_version->to_text() + ".t");
    return append(std::move(*table), {p.table_version->to_text(), "p", *p.p_element + ".p"});
  }
  if (p.w_element) {
    auto w = append(std::move(*base), {"c", c, "w", *p.w_element});
    if (!w || !p.r_marker)
      return w;
    return w->child("r");
  }
  if (p.x_element) {
    auto x = append(std::move(*base), {"c", c, "x", *p.x_element});
    if (!x || !p.f_element)
      return x;
    return append(std::move(*x), {"f", *p.f_element});
  }
  return append(std::move(*base), {"c", c});
}
} // namespace

StorageResult<SPath> V1LocationBuilder::build(std::optional<std::string_view> postfix) const {
  auto location = v1_location(parts_);
  if (!location || !postfix)
    return location;
  return location->with_postfix(*postfix);
}

} // namespace qx::storage
