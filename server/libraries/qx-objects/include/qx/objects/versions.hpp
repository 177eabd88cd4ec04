#pragma once
// Which versions of a table a function reads: the newest (HEAD), some steps back from it, the first
// (INITIAL) or some steps after it, a fixed table data version, a list or a range of these, or NEW.
// And the two table references that carry them: a dependency "[collection/]table[@versions]" and a
// trigger "[collection/]table".

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"

namespace qx::objects {

struct Version {
  struct Fixed {
    LogicalTableDataVersionId id;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  // The newest version, moved back by the offset's magnitude; the offset is zero or negative.
  struct Head {
    std::int64_t offset = 0;
    friend bool operator==(const Head&, const Head&) = default;
  };
  // The first version, moved forward by the offset; the offset is zero or positive.
  struct Initial {
    std::int64_t offset = 0;
    friend bool operator==(const Initial&, const Initial&) = default;
  };

  std::variant<Fixed, Head, Initial> value;

  static Version head(std::int64_t offset = 0) { return {Head{offset}}; }
  static Version initial(std::int64_t offset = 0) { return {Initial{offset}}; }
  static Version fixed(LogicalTableDataVersionId id) { return {Fixed{std::move(id)}}; }

  // "HEAD", "HEAD~2", "INITIAL", "INITIAL~1" or the id's text; it parses back to the same value.
  std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
};

struct TableVersions {
  struct None {
    friend bool operator==(None, None) = default;
  };
  struct Single {
    Version version;
    friend bool operator==(const Single&, const Single&) = default;
  };
  // Two or more, in the order written, duplicates kept.
  struct List {
    std::vector<Version> versions;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Range {
    Version from;
    Version to;
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct New {
    friend bool operator==(New, New) = default;
  };

  std::variant<None, Single, List, Range, New> value;

  bool is_none() const { return std::holds_alternative<None>(value); }
  // "" for None, "NEW", or the versions joined by "," (a list) or ".." (a range).
  std::string to_string() const;

  friend bool operator==(const TableVersions&, const TableVersions&) = default;
  // The order of versions_order, so that records holding versions order as a whole.
  friend std::weak_ordering operator<=>(const TableVersions& a, const TableVersions& b);
};

Result<Version> parse_version(std::string_view text);
Result<TableVersions> parse_versions_expression(std::string_view text);
// The same expression one version earlier: every Head moves back by one, None becomes HEAD^.
TableVersions previous_versions(const TableVersions& versions);

// A table dependency as the catalog keeps it: the table's name is taken as written.
struct TableDependency {
  std::optional<CollectionName> collection;
  TableName table;
  TableVersions versions;

  std::string to_string() const;
  friend bool operator==(const TableDependency&, const TableDependency&) = default;
};

// A table dependency as a request carries it: the table's name must be a table name.
struct TableDependencyDto {
  std::optional<CollectionName> collection;
  TableNameDto table;
  TableVersions versions;

  std::string to_string() const;
  friend bool operator==(const TableDependencyDto&, const TableDependencyDto&) = default;
};

struct TableTrigger {
  std::optional<CollectionName> collection;
  TableName table;

  std::string to_string() const;
  friend bool operator==(const TableTrigger&, const TableTrigger&) = default;
};

struct TableTriggerDto {
  std::optional<CollectionName> collection;
  TableNameDto table;

  std::string to_string() const;
  friend bool operator==(const TableTriggerDto&, const TableTriggerDto&) = default;
};

Result<TableDependency> parse_table_dependency(std::string_view text);
Result<TableDependencyDto> parse_table_dependency_dto(std::string_view text);
Result<TableTrigger> parse_table_trigger(std::string_view text);
Result<TableTriggerDto> parse_table_trigger_dto(std::string_view text);

} // namespace qx::objects
