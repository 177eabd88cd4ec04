#pragma once
// A compiled pattern of the value types. Holders keep it in a function-local static, so each pattern
// is compiled once per process on first use and then shared by all threads without locking.

#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace qx::objects {

class Regex {
public:
  // A pattern that does not compile is a defect of the program: it stops the process.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches anywhere in the text; its own anchors decide how much must match.
  bool search(std::string_view text) const;
  const re2::RE2& re2() const { return *re_; }

private:
  std::unique_ptr<re2::RE2> re_;
};

} // namespace qx::objects
