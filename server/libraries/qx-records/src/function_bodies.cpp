/*
 * Turns the errors of registering a function or patching one into two texts: message() gives a
 * sentence for a reader, and debug() gives the variant's name with its arguments. Both switch over
 * the same kind and read the same fields, so a new kind needs a case in each. The helpers write
 * lists and table references in the notation that debug() uses.
 */
#include "qx/records/function_bodies.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qx::records {

namespace {
// The switch has no default, so the last return is reached only by a value outside the three
// enumerators.
std::string_view decorator_word(Decorator d) {
  switch (d) {
  case Decorator::Publisher: return "Publisher";
  case Decorator::Transformer: return "Transformer";
  case Decorator::Subscriber: return "Subscriber";
  }
  return "Publisher";
}

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  // The separator goes before each name but the first, so an empty list gives "[]". The {:?}
  // format adds the quotes and escapes special characters within a name.
  for (std::size_t i = 0; i < names.size(); ++i)
    out += fmt::format("{}{:?}", i == 0 ? "" : ", ", names[i]);
  return out + "]";
}

// VersionedTableRef { collection: Some("c"), table: "t", versions: "HEAD" }, or without the versions
// TableRef { collection: None, table: "t" }.
std::string reference_debug(const objects::TableDependency& reference, bool versioned) {
  // The collection is formatted beforehand because its two forms differ in shape: a quoted name
  // inside Some(...), or a bare None.
  const std::string collection =
      reference.collection ? fmt::format("Some({:?})", reference.collection->str()) : std::string("None");
  if (!versioned)
    return fmt::format("TableRef {{ collection: {}, table: {:?} }}", collection, reference.table.str());
  return fmt::format("VersionedTableRef {{ collection: {}, table: {:?}, versions: {:?} }}", collection,
                     reference.table.str(), reference.versions.to_string());
}
} // namespace

// The fields a, b and c are shared slots whose meaning depends on the kind. For example, a is the
// collection in TableAlreadyExists but the table in FrozenTableAlreadyExists, where b is the
// collection and c the state. Whoever fills in an error has to follow the order used here.
std::string RegisterFunctionError::message() const {
  using K = Kind;
  switch (kind) {
  case K::TableAlreadyExists:
    return fmt::format("Tables [{}] already exists in collection '{}'", fmt::join(names, ", "), a);
  case K::DependencyTableDoesNotExist: return fmt::format("Dependency table '{}' does not exist", a);
  case K::SelfTrigger: return fmt::format("Table '{}' cannot trigger its own function", a);
  case K::TriggerTableDoesNotExist: return fmt::format("Trigger table '{}' does not exist", a);
  case K::FrozenTableAlreadyExists:
    return fmt::format("Table '{}' exists in collection '{}' but is in frozen state: {}", a, b, c);
  case K::PrivateTableDependency: return fmt::format("Cannot use private table '{}/{}' from another collection", a, b);
  case K::DuplicateTableDefinition: return fmt::format("Duplicate output tables defined: [{}]", fmt::join(names, ", "));
  case K::ConnectionKindRequired:
    // ConnectionKindRequired is the one kind that reads decorator; the next case has the word
    // transformer fixed in its text.
    return fmt::format("A {} function must declare the connection kind it uses", decorator_word(decorator));
  case K::ConnectionKindNotAllowed:
    return fmt::format("A transformer function cannot declare a connection kind (got '{}')", a);
  case K::CollectionHasNoConnection:
    return fmt::format("Collection '{}' has no connection; a publisher/subscriber requires one", a);
  case K::ConnectionKindMismatch:
    return fmt::format("Connection kind '{}' does not match collection '{}' connection kind '{}'", a, b, c);
  case K::InvalidCronTriggerConfig:
    // An empty a means the problem lies in the whole configuration, so b continues "the
    // configuration ..." and an example follows. Otherwise a is the member: "mask" with "is given
    // twice" ends as "mask" is given twice. Doubled braces in the format string print as single
    // ones.
    if (a.empty())
      return fmt::format("Invalid cron trigger configuration: the configuration {}; give a JSON object such as "
                         "{{\"mask\": \"*/5 * * * *\"}}, with optional \"start\" and \"end\" date-times",
                         b);
    return fmt::format("Invalid cron trigger configuration: \"{}\" {}", a, b);
  }
  return {};
}

std::string RegisterFunctionError::debug() const {
  using K = Kind;
  // Uses the structured reference when the error carries one and falls back to a as a quoted
  // string. Only the dependency kind asks for versions; the two trigger kinds print a plain
  // TableRef.
  const auto reference_of = [&](bool versioned) {
    return reference ? reference_debug(*reference, versioned) : fmt::format("{:?}", a);
  };
  switch (kind) {
  case K::TableAlreadyExists: return fmt::format("TableAlreadyExists({}, {:?})", quoted_list(names), a);
  case K::DependencyTableDoesNotExist: return fmt::format("DependencyTableDoesNotExist({})", reference_of(true));
  case K::SelfTrigger: return fmt::format("SelfTrigger({})", reference_of(false));
  case K::TriggerTableDoesNotExist: return fmt::format("TriggerTableDoesNotExist({})", reference_of(false));
  case K::FrozenTableAlreadyExists: return fmt::format("FrozenTableAlreadyExists({:?}, {:?}, {:?})", a, b, c);
  case K::PrivateTableDependency: return fmt::format("PrivateTableDependency({:?}, {:?})", a, b);
  case K::DuplicateTableDefinition: return fmt::format("DuplicateTableDefinition({})", quoted_list(names));
  case K::ConnectionKindRequired: return fmt::format("ConnectionKindRequired({})", decorator_word(decorator));
  case K::ConnectionKindNotAllowed: return fmt::format("ConnectionKindNotAllowed({:?})", a);
  case K::CollectionHasNoConnection: return fmt::format("CollectionHasNoConnection({:?})", a);
  // Declared kind, the collection's kind, the collection: the order the message does not follow.
  case K::ConnectionKindMismatch: return fmt::format("ConnectionKindMismatch({:?}, {:?}, {:?})", a, c, b);
  case K::InvalidCronTriggerConfig: return fmt::format("InvalidCronTriggerConfig({:?}, {:?})", a, b);
  }
  return {};
}

// The three kinds carry the same single value, patch_of, so only the variant name differs.
std::string CreateFunctionPatchError::debug() const {
  switch (kind) {
  case Kind::WrongCollection: return fmt::format("WrongCollection({})", patch_of.text());
  case Kind::WrongFunction: return fmt::format("WrongFunction({})", patch_of.text());
  case Kind::DeletedParent: return fmt::format("DeletedParent({})", patch_of.text());
  }
  return {};
}

std::string CreateFunctionPatchError::message() const {
  switch (kind) {
  case Kind::WrongCollection:
    return fmt::format("patch_of {} resolves to a function in a different collection than the URL", patch_of.text());
  case Kind::WrongFunction:
    return fmt::format("patch_of {} resolves to a different function than the one named in the URL", patch_of.text());
  case Kind::DeletedParent: return fmt::format("patch_of {} resolves to a deleted function", patch_of.text());
  }
  return {};
}

} // namespace qx::records
