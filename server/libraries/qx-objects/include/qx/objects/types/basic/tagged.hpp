#pragma once
// A reference to an entity by id or by name, as paths and query keys carry it: "~" followed by the
// entity's id, or else the entity's name under its own rule.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "qx/error.hpp"
#include "qx/objects/fixed_string.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::objects {

template <FixedString Name, class IdT, class NameT> class Tagged {
public:
  static constexpr std::string_view type_name = Name;
  static constexpr SqlKind sql_kind = SqlKind::Text;
  using Id = IdT;
  using EntityName = NameT;

  explicit Tagged(IdT id) : value_(std::move(id)) {}
  explicit Tagged(NameT name) : value_(std::move(name)) {}

  // "~" and an id gives the id form; its failure is the id's. Any other text is a name.
  static Result<Tagged> parse(std::string_view text) {
    if (text.starts_with('~')) {
      auto id = QX_TRY(IdT::parse(text.substr(1)));
      return Tagged(std::move(id));
    }
    auto name = QX_TRY(NameT::try_from(text));
    return Tagged(std::move(name));
  }
  static Result<Tagged> from_text(std::string_view text) { return parse(text); }

  bool is_id() const { return std::holds_alternative<IdT>(value_); }
  const IdT* id() const { return std::get_if<IdT>(&value_); }
  const NameT* name() const { return std::get_if<NameT>(&value_); }
  const std::variant<IdT, NameT>& value() const { return value_; }

  // The text it was read from: "~" and the id, or the name.
  std::string to_string() const { return is_id() ? "~" + id()->to_text() : name()->str(); }
  std::string debug() const {
    return is_id() ? fmt::format("Id({})", id()->to_text()) : fmt::format("Name({})", name()->debug());
  }
  // The id's text or the name; is_id tells which.
  SqlValue to_sql_value() const {
    return SqlValue(std::in_place_type<std::string>, is_id() ? id()->to_text() : name()->str());
  }

  friend bool operator==(const Tagged&, const Tagged&) = default;

private:
  std::variant<IdT, NameT> value_;
};

using CollectionIdName = Tagged<"CollectionIdName", CollectionId, CollectionName>;
using FunctionIdName = Tagged<"FunctionIdName", FunctionId, FunctionName>;
using GroupIdName = Tagged<"GroupIdName", GroupId, GroupName>;
using ProjectIdName = Tagged<"ProjectIdName", ProjectId, ProjectName>;
using RoleIdName = Tagged<"RoleIdName", RoleId, RoleName>;
using TableIdName = Tagged<"TableIdName", TableId, TableName>;
using UserIdName = Tagged<"UserIdName", UserId, UserName>;

} // namespace qx::objects

template <qx::objects::FixedString Name, class IdT, class NameT>
struct fmt::formatter<qx::objects::Tagged<Name, IdT, NameT>> : fmt::formatter<std::string_view> {
  auto format(const qx::objects::Tagged<Name, IdT, NameT>& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
