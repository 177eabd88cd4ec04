#pragma once
// The messages a service reports to its caller beside its data, and the success envelope.
// Placeholder until the exchange records land; replaced by them.

#include <optional>
#include <string>
#include <vector>

namespace qx::tower {

struct Message {
  std::string code;
  std::string group;
  std::string message;
  std::optional<std::string> template_;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> link;
};

struct ReqCtx {
  std::vector<Message> errors;
  std::vector<Message> warnings;
  std::vector<Message> notifications;
};

template <class T> struct CtxResponse {
  std::string version = "1";
  ReqCtx context;
  T data;
};

// The value of services that answer no data.
struct Unit {
  friend constexpr bool operator==(Unit, Unit) = default;
};

} // namespace qx::tower
