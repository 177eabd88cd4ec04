/*
 * Parses, checks and derives absolute paths. A path is held as its elements joined by "/" without
 * the leading slash, and the root is the empty string; the operations that add or remove elements
 * treat the root separately for that reason. Text from outside enters through parse or child,
 * which apply the same element check.
 */
#include "qx/storage/path.hpp"

namespace qx::storage {

namespace {
constexpr std::size_t max_element_length = 100;

// Other code relies on this set: local temporary files use "~" to stay apart from object names,
// and external URIs insert elements without percent-encoding. Widening it can break both.
bool is_element_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-';
}

// Calls f on each "/"-separated segment of text, including empty ones.
template <class F> void for_each_segment(std::string_view text, F&& f) {
  while (true) {
    auto slash = text.find('/');
    // With no slash left, find gives npos and substr takes the whole rest. "a//b" yields "a", ""
    // and "b", and an empty text yields one empty segment.
    f(text.substr(0, slash));
    if (slash == std::string_view::npos)
      return;
    text.remove_prefix(slash + 1);
  }
}
} // namespace

bool is_valid_path_element(std::string_view element) {
  // The dot is an allowed character, so "." and ".." must be refused by name.
  if (element.empty() || element.size() > max_element_length || element == "." || element == "..")
    return false;
  for (char c : element)
    if (!is_element_char(c))
      return false;
  return true;
}

StorageResult<SPath> SPath::parse(std::string_view text) {
  auto invalid = [&](std::string reason) {
    return std::unexpected(StorageError::InvalidPath{std::string(text), std::move(reason)});
  };
  if (text.empty())
    return invalid("path cannot be empty");
  if (text.front() != '/')
    return invalid("path must be absolute");
  if (text.size() > 1 && text.back() == '/')
    return invalid("path cannot end with /");
  // The root must return here: its rest is empty and would be refused below as an empty element.
  if (text == "/")
    return SPath();

  std::string_view rest = text.substr(1);
  // Structure first, then the characters: an empty or relative element says more than its letters.
  std::string_view structure;
  for_each_segment(rest, [&](std::string_view e) {
    // The walk cannot be stopped early, so later segments are skipped to keep the first reason.
    if (!structure.empty())
      return;
    if (e.empty())
      structure = "path cannot contain empty elements";
    else if (e == "." || e == "..")
      structure = "path cannot contain '.' or '..' elements";
  });
  if (!structure.empty())
    return invalid(std::string(structure));

  std::string_view bad;
  bool found = false;
  for_each_segment(rest, [&](std::string_view e) {
    if (!found && !is_valid_path_element(e)) {
      bad = e;
      found = true;
    }
  });
  if (found)
    return invalid(StorageError(StorageError::InvalidPathElement{std::string(bad)}).message());
  return SPath(std::string(rest));
}

StorageResult<SPath> SPath::child(std::string_view element) const {
  if (!is_valid_path_element(element))
    return std::unexpected(StorageError::InvalidPathElement{std::string(element)});
  // Joining onto the root's empty text would store a leading slash.
  if (is_root())
    return SPath(std::string(element));
  std::string joined;
  joined.reserve(joined_.size() + 1 + element.size());
  joined.append(joined_).append("/").append(element);
  return SPath(std::move(joined));
}

StorageResult<SPath> SPath::parent() const {
  if (is_root())
    return std::unexpected(StorageError::InvalidPath{to_string(), "cannot take parent of root path"});
  auto slash = joined_.rfind('/');
  // "a/b" gives "a"; a single element has no slash and gives the root.
  return SPath(slash == std::string::npos ? std::string() : joined_.substr(0, slash));
}

StorageResult<SPath> SPath::with_postfix(std::string_view postfix) const {
  if (is_root())
    return std::unexpected(StorageError::InvalidPath{to_string(), "cannot append postfix to root path"});
  auto slash = joined_.rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(joined_) : std::string_view(joined_).substr(slash + 1);
  std::string element = fmt::format("{}-{}", last, postfix);
  auto up = QX_TRY(parent());
  // The lengthened name goes through child to be checked again: a 98-character element with the
  // postfix "ab" reaches 101 characters and is refused.
  return up.child(element);
}

} // namespace qx::storage
