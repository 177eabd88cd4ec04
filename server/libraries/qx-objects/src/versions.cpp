/*
 * Parses, prints, shifts and orders table versions, and reads the table references that carry
 * them. A dependency is cut into parts by match_dependency; its version part goes to
 * parse_versions_expression, which finds the shape and has parse_version read the individual
 * versions. Triggers take the same path without versions. The parts are views into the caller's
 * text, and the results are built from them before the parse returns. The to_string methods write
 * the same syntax back, in a normalised form.
 */
#include "qx/objects/versions.hpp"
#include "qx/objects/versions_order.hpp"

#include <re2/re2.h>

#include "qx/objects/parse.hpp"
#include "qx/objects/regex.hpp"
#include "qx/objects/types/basic/integer.hpp"

namespace qx::objects {

namespace {

constexpr std::string_view single_version_expected = "a single version, HEAD, INITIAL or fixed";
constexpr std::string_view versions_expected =
    "<VERSIONS> being a single version, a range of versions or a list of versions";
constexpr std::string_view dependency_expected =
    "a table dependency, a [<COLLECTION>/]<TABLE>[@<VERSIONS>] with <COLLECTION> and <NAME> being a [_A-Za-z0-9] "
    "word of up to 100 characters each and <VERSIONS> being a single version, a range of versions or a list of "
    "versions";
constexpr std::string_view trigger_expected = "trigger name, a [<COLLECTION>/]<TABLE> with <COLLECTION> and <NAME> "
                                              "being a [_A-Za-z0-9] word of up to 100 characters each";

// Copies both views into the error, which may therefore outlive the caller's text.
std::unexpected<QxError> could_not_parse(std::string_view text, std::string_view expected) {
  return fail(ParserError::could_not_parse(std::string(text), std::string(expected)));
}

// Keeps the data pointer of the piece, so the result borrows from the text that was matched.
std::string_view view_of(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// Joins lambdas into one visitor for std::visit, with one overload for each alternative.
template <class... F> struct VersionVisitor : F... { using F::operator()...; };
template <class... F> VersionVisitor(F...) -> VersionVisitor<F...>;

// The number of a HEAD~n or INITIAL~n: 1 to 7 digits by the pattern, so it always fits.
std::optional<std::int64_t> read_index(std::string_view digits) {
  // The parser's own error is dropped; callers report the full version text instead.
  auto value = parse_decimal<std::int64_t>(digits);
  return value ? std::optional(*value) : std::nullopt;
}

} // namespace

// A Head offset is zero or negative and is negated for printing: -2 gives "HEAD~2". Carets are not
// restored, so "HEAD^^" also comes back as "HEAD~2".
std::string Version::to_string() const {
  return std::visit(
      VersionVisitor{
          [](const Fixed& v) { return std::string(v.id.text()); },
          [](const Head& v) { return v.offset == 0 ? std::string("HEAD") : fmt::format("HEAD~{}", -v.offset); },
          [](const Initial& v) { return v.offset == 0 ? std::string("INITIAL") : fmt::format("INITIAL~{}", v.offset); },
      },
      value);
}

// None prints as an empty string, which parse_versions_expression reads back as None.
std::string TableVersions::to_string() const {
  return std::visit(VersionVisitor{
                        [](None) { return std::string(); },
                        [](const Single& v) { return v.version.to_string(); },
                        [](const List& v) {
                          std::string out;
                          for (const Version& version : v.versions) {
                            if (!out.empty())
                              out += ',';
                            out += version.to_string();
                          }
                          return out;
                        },
                        [](const Range& v) { return v.from.to_string() + ".." + v.to.to_string(); },
                        [](New) { return std::string("NEW"); },
                    },
                    value);
}

// Reads one version. "HEAD^^" and "HEAD~2" both give a head offset of -2, "INITIAL~3" gives an
// initial offset of 3, and a text in one of the two id forms gives a fixed version. An empty text
// matches no branch and is refused.
Result<Version> parse_version(std::string_view text) {
  static const Regex pattern(R"(^(HEAD(?P<head_back>\^{0,10})|HEAD~(?P<head_minus>[0-9]{1,7})|)"
                             R"(INITIAL(?P<initial_forward>\^{0,10})|INITIAL~(?P<initial_plus>[0-9]{1,7})|)"
                             R"((?P<id>([A-Za-z0-9]{26}|[0-9]{8}[A-Za-z]{1,3}[0-9]{1,10})))$)");
  // Groups: 1 the alternation, 2 head_back, 3 head_minus, 4 initial_forward, 5 initial_plus, 6 id.
  re2::StringPiece head_back, head_minus, initial_forward, initial_plus, id;
  // The first nullptr skips the outer group. The remaining arguments are filled by position, so
  // adding or moving a group in the pattern means changing this list too.
  if (!RE2::PartialMatch(text, pattern.re2(), nullptr, &head_back, &head_minus, &initial_forward, &initial_plus, &id))
    return could_not_parse(text, single_version_expected);
  // A group that did not take part has no data; one that matched nothing ("HEAD") has an empty one.
  if (head_back.data() != nullptr)
    return Version::head(-static_cast<std::int64_t>(head_back.size()));
  if (head_minus.data() != nullptr) {
    auto n = read_index(view_of(head_minus));
    if (!n)
      return could_not_parse(text, "a version HEAD index");
    // Offsets from HEAD count backwards, hence the sign. "HEAD~0" gives 0 and is the same as
    // "HEAD".
    return Version::head(-*n);
  }
  if (initial_forward.data() != nullptr)
    return Version::initial(static_cast<std::int64_t>(initial_forward.size()));
  if (initial_plus.data() != nullptr) {
    auto n = read_index(view_of(initial_plus));
    if (!n)
      return could_not_parse(text, "a version INITIAL index");
    return Version::initial(*n);
  }
  // The pattern matched and no HEAD or INITIAL group took part, so the id group must have. The id
  // type still applies its own check.
  auto fixed = QX_TRY(LogicalTableDataVersionId::parse(view_of(id)));
  return Version::fixed(std::move(fixed));
}

// The expression pattern is
//   (?<new>NEW)|^((?<single>V)|(?<list>V(,V)+)|(?<range>V..V))$
// searched leftmost-first. Its second branch is anchored at the start, so it can only match the
// whole text from position 0, where "NEW" is tried before it; at any later position only "NEW" can
// match. Deciding the branches in that order with whole-text matches gives the same answer and
// lets the matcher skip capturing groups, which cost most of the time here.
Result<TableVersions> parse_versions_expression(std::string_view text) {
  // No version was asked for, which is a valid answer and not an error; none of the patterns below
  // would accept an empty text.
  if (text.empty())
    return TableVersions{TableVersions::None{}};
// A macro, because joining adjacent string literals lets the three patterns share one definition
// of a version. Its id branch takes 26 characters only, which is narrower than the one in
// parse_version.
#define QX_ONE_VERSION R"((HEAD(\^{0,10})|HEAD(~[0-9]{1,7})|INITIAL(\^{0,10})|INITIAL(\~[0-9]{1,7})|[A-Za-z0-9]{26}))"
  static const Regex single_pattern("^" QX_ONE_VERSION "$");
  static const Regex list_pattern("^" QX_ONE_VERSION "(," QX_ONE_VERSION ")+$");
  static const Regex range_pattern("^" QX_ONE_VERSION ".." QX_ONE_VERSION "$");
#undef QX_ONE_VERSION
  enum class Shape { New, Single, List, Range, None };
  Shape shape = Shape::None;
  // The order of these tests matters. A 26-character id with NEW somewhere after its start is
  // still a Single, because the search for "NEW" comes last; one that begins with NEW is taken as
  // New here.
  if (text.starts_with("NEW"))
    shape = Shape::New;
  else if (single_pattern.search(text))
    shape = Shape::Single;
  else if (list_pattern.search(text))
    shape = Shape::List;
  else if (range_pattern.search(text))
    shape = Shape::Range;
  else if (text.find("NEW") != std::string_view::npos)
    shape = Shape::New;

  switch (shape) {
  case Shape::New: return TableVersions{TableVersions::New{}};
  case Shape::Single: return TableVersions{TableVersions::Single{QX_TRY(parse_version(text))}};
  case Shape::List: {
    std::vector<Version> versions;
    std::string_view rest = text;
    // Without a further comma, substr(0, npos) is the whole rest, so the last version is parsed
    // before the loop ends. "HEAD,HEAD~1" gives two versions in their written order, and the first
    // one that fails ends the parse.
    while (true) {
      auto comma = rest.find(',');
      versions.push_back(QX_TRY(parse_version(rest.substr(0, comma))));
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
    return TableVersions{TableVersions::List{std::move(versions)}};
  }
  case Shape::Range: {
    // The pattern takes any two characters between the ends; only ".." separates them here.
    std::vector<Version> ends;
    // "HEAD~2..HEAD" is cut into "HEAD~2" and "HEAD". With other characters between the ends, such
    // as "HEAD--HEAD", nothing is cut and parse_version refuses the whole text.
    std::string_view rest = text;
    while (true) {
      auto dots = rest.find("..");
      ends.push_back(QX_TRY(parse_version(rest.substr(0, dots))));
      if (dots == std::string_view::npos)
        break;
      rest.remove_prefix(dots + 2);
    }
    // Guards the index below: with fewer than two ends, size() - 2 would wrap round.
    if (ends.size() < 2)
      return could_not_parse(text, versions_expected);
    return TableVersions{TableVersions::Range{std::move(ends[ends.size() - 2]), std::move(ends.back())}};
  }
  case Shape::None: break;
  }
  return could_not_parse(text, versions_expected);
}

// Moves every version relative to HEAD one step back: "HEAD~2..HEAD" becomes "HEAD~3..HEAD~1".
// None is treated as HEAD and so becomes HEAD~1. Fixed and INITIAL versions stay as they are, and
// so does NEW.
TableVersions previous_versions(const TableVersions& versions) {
  // Takes its argument by value, so the caller's versions are not changed.
  auto back = [](Version v) {
    if (auto* head = std::get_if<Version::Head>(&v.value))
      head->offset -= 1;
    return v;
  };
  return std::visit(
      VersionVisitor{
          [](TableVersions::None) { return TableVersions{TableVersions::Single{Version::head(-1)}}; },
          [&](const TableVersions::Single& v) { return TableVersions{TableVersions::Single{back(v.version)}}; },
          [&](const TableVersions::List& v) {
            TableVersions::List list;
            list.versions.reserve(v.versions.size());
            for (const Version& version : v.versions)
              list.versions.push_back(back(version));
            return TableVersions{std::move(list)};
          },
          [&](const TableVersions::Range& v) {
            return TableVersions{TableVersions::Range{back(v.from), back(v.to)}};
          },
          [](TableVersions::New) { return TableVersions{TableVersions::New{}}; },
      },
      versions.value);
}

namespace {

// The views point into the text given to the match function and must not outlive it. An empty
// optional means that the part was not written at all.
struct ReferenceParts {
  std::optional<std::string_view> collection;
  std::string_view table;
  std::optional<std::string_view> versions;
};

// Only cuts the text; whether the parts are proper names is decided later by try_from. "c/t@HEAD"
// gives c, t and HEAD. Since the table part may not contain "@" and the version part may not be
// empty, "t@" does not match.
std::optional<ReferenceParts> match_dependency(std::string_view text) {
  static const Regex pattern(R"(^((?P<collection>[^/]+)/)?(?P<table>[^@]+)(@(?P<versions>[^/@]+))?$)");
  re2::StringPiece collection, table, versions;
  // The two nullptr arguments skip the groups that include the "/" and the "@", so the views hold
  // the bare parts.
  if (!RE2::PartialMatch(text, pattern.re2(), nullptr, &collection, &table, nullptr, &versions))
    return std::nullopt;
  return ReferenceParts{
      collection.data() != nullptr ? std::optional(view_of(collection)) : std::nullopt,
      view_of(table),
      versions.data() != nullptr ? std::optional(view_of(versions)) : std::nullopt,
  };
}

// The table part excludes "/", so "a/b/c" is refused here. An "@" is not special: "t@HEAD" matches
// as one table name and is left to the name check.
std::optional<ReferenceParts> match_trigger(std::string_view text) {
  static const Regex pattern(R"(^((?P<collection>[^/]+)/)?(?P<table>[^/]+)$)");
  re2::StringPiece collection, table;
  if (!RE2::PartialMatch(text, pattern.re2(), nullptr, &collection, &table))
    return std::nullopt;
  return ReferenceParts{
      collection.data() != nullptr ? std::optional(view_of(collection)) : std::nullopt,
      view_of(table),
      std::nullopt,
  };
}

// A missing collection is a success with an empty optional, while one that is written but invalid
// is an error.
Result<std::optional<CollectionName>> collection_of(const ReferenceParts& parts) {
  if (!parts.collection)
    return std::optional<CollectionName>();
  return std::optional<CollectionName>(QX_TRY(CollectionName::try_from(*parts.collection)));
}

// Shared by the two dependency types; decltype takes the name type from the `table` member, so
// each type gets its own name check. With several bad parts, the versions are reported first, then
// the collection, then the table.
template <class Dependency> Result<Dependency> parse_dependency(std::string_view text) {
  std::optional<ReferenceParts> parts = match_dependency(text);
  if (!parts)
    return could_not_parse(text, dependency_expected);
  TableVersions versions =
      parts->versions ? QX_TRY(parse_versions_expression(*parts->versions)) : TableVersions{TableVersions::None{}};
  auto collection = QX_TRY(collection_of(*parts));
  auto table = QX_TRY(decltype(Dependency::table)::try_from(parts->table));
  return Dependency{std::move(collection), std::move(table), std::move(versions)};
}

// The trigger counterpart of parse_dependency: `Trigger` must be an aggregate with the collection
// first and the table second.
template <class Trigger> Result<Trigger> parse_trigger(std::string_view text) {
  std::optional<ReferenceParts> parts = match_trigger(text);
  if (!parts)
    return could_not_parse(text, trigger_expected);
  auto collection = QX_TRY(collection_of(*parts));
  auto table = QX_TRY(decltype(Trigger::table)::try_from(parts->table));
  return Trigger{std::move(collection), std::move(table)};
}

// Triggers pass a null `versions`. For None the "@" is left out as well, because a bare "t@" could
// not be parsed again.
std::string reference_text(const std::optional<CollectionName>& collection, std::string_view table,
                           const TableVersions* versions) {
  std::string out;
  if (collection)
    out += collection->str() + "/";
  out += table;
  if (versions != nullptr && !versions->is_none())
    out += "@" + versions->to_string();
  return out;
}

} // namespace

Result<TableDependency> parse_table_dependency(std::string_view text) {
  return parse_dependency<TableDependency>(text);
}
Result<TableDependencyDto> parse_table_dependency_dto(std::string_view text) {
  return parse_dependency<TableDependencyDto>(text);
}
Result<TableTrigger> parse_table_trigger(std::string_view text) { return parse_trigger<TableTrigger>(text); }
Result<TableTriggerDto> parse_table_trigger_dto(std::string_view text) { return parse_trigger<TableTriggerDto>(text); }

std::string TableDependency::to_string() const { return reference_text(collection, table.view(), &versions); }
std::string TableDependencyDto::to_string() const { return reference_text(collection, table.view(), &versions); }
std::string TableTrigger::to_string() const { return reference_text(collection, table.view(), nullptr); }
std::string TableTriggerDto::to_string() const { return reference_text(collection, table.view(), nullptr); }

// Different kinds are ordered by their position in the variant, not by age. Within a kind, ids
// compare as text and offsets as numbers, so HEAD~2 (-2) comes before HEAD (0). Once the indexes
// are equal, std::get on `b` cannot throw.
std::weak_ordering version_order(const Version& a, const Version& b) {
  if (a.value.index() != b.value.index())
    return a.value.index() <=> b.value.index();
  if (const auto* fixed = std::get_if<Version::Fixed>(&a.value))
    return std::string_view(fixed->id.text()) <=> std::string_view(std::get<Version::Fixed>(b.value).id.text());
  if (const auto* head = std::get_if<Version::Head>(&a.value))
    return head->offset <=> std::get<Version::Head>(b.value).offset;
  return std::get<Version::Initial>(a.value).offset <=> std::get<Version::Initial>(b.value).offset;
}

std::weak_ordering versions_order(const TableVersions& a, const TableVersions& b) {
  using V = TableVersions;
  if (a.value.index() != b.value.index())
    return a.value.index() <=> b.value.index();
  if (const auto* single = std::get_if<V::Single>(&a.value))
    return version_order(single->version, std::get<V::Single>(b.value).version);
  if (const auto* list = std::get_if<V::List>(&a.value)) {
    const auto& other = std::get<V::List>(b.value).versions;
    // The first differing pair decides. If there is none, the shorter list comes first, so "HEAD"
    // and "HEAD~1" as a list precede the same two followed by a third.
    for (std::size_t i = 0; i < list->versions.size() && i < other.size(); ++i)
      if (auto c = version_order(list->versions[i], other[i]); c != 0)
        return c;
    return list->versions.size() <=> other.size();
  }
  if (const auto* range = std::get_if<V::Range>(&a.value)) {
    const auto& other = std::get<V::Range>(b.value);
    // The start of the range weighs more; the end counts only when both starts are equivalent.
    if (auto c = version_order(range->from, other.from); c != 0)
      return c;
    return version_order(range->to, other.to);
  }
  return std::weak_ordering::equivalent; // None, New
}

std::weak_ordering operator<=>(const TableVersions& a, const TableVersions& b) { return versions_order(a, b); }

} // namespace qx::objects
