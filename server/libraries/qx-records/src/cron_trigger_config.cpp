/*
 * Reads a cron trigger's configuration from JSON text into a start, an end and a cron mask.
 * read_cron_trigger_config takes an object or a three-element array and gives a failure as one
 * string, while check_cron_trigger_config takes an object alone and names the member at fault.
 * Both parse the text first, then locate the members and only then read their values through
 * read_members. The located members are pointers into the parsed tree, so the tree has to outlive
 * that last step.
 */
#include "qx/records/cron_trigger_config.hpp"

#include <fmt/format.h>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/dxo/tree.hpp"
#include "qx/objects/types/basic/timestamp.hpp"

namespace qx::records {

namespace {

namespace dxo = objects::dxo;

// "+1", "-20", "1700000000000": epoch milliseconds, which the schedule's times are not.
bool schedule_text_is_millis(std::string_view text) {
  // One sign at most is dropped: "+-5" leaves "-5", which is not all digits, and "+" leaves
  // nothing, so both go on to the date parser. "2024" counts as milliseconds, so a bare year is
  // refused.
  if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// JSON null is a valid value meaning no bound, the same result read_time_member gives for an
// absent key.
std::expected<std::optional<objects::UtcDateTime>, dxo::ReadError> read_schedule_time(const dxo::Node& node) {
  if (node.is_null())
    return std::nullopt;
  if (node.kind != dxo::Node::Kind::String)
    return std::unexpected(dxo::invalid_type(node, "an RFC 3339 date-time"));
  // Digit-only text is turned away before the shared parser sees it. Both branches give the same
  // expected type, so one check below reports either failure against this node.
  auto parsed = schedule_text_is_millis(node.text)
                    ? std::unexpected(objects::TimestampError::invalid_timestamp(node.text))
                    : objects::parse_millis_or_datetime(node.text);
  if (!parsed)
    return std::unexpected(dxo::custom_error(node, parsed.error().message()));
  return *parsed;
}

std::expected<objects::CronMask, dxo::ReadError> read_schedule_mask(const dxo::Node& node) {
  if (node.kind != dxo::Node::Kind::String)
    return std::unexpected(dxo::invalid_type(node, "a string"));
  // The rule's own text is the reason, without the wrapping of a typed value's parse failure.
  auto printed = objects::parse_cron_mask(node.text);
  if (!printed)
    return std::unexpected(dxo::custom_error(node, printed.error().message()));
  // What try_from receives is the output of parse_cron_mask, not the caller's text, and its own
  // refusal is reported in the same way.
  auto mask = objects::CronMask::try_from(std::move(*printed));
  if (!mask)
    return std::unexpected(dxo::custom_error(node, mask.error().message()));
  return std::move(*mask);
}

constexpr std::string_view cron_config_name = "struct CronTriggerConfig";

// The three members, each where it was found; none is read yet.
struct Members {
  // Null means the key was not seen. A key whose value is JSON null still has a node here, which
  // is how a repeat of it is noticed.
  const dxo::Node* start = nullptr;
  const dxo::Node* end = nullptr;
  const dxo::Node* mask = nullptr;
};

// A failure of one member, named by its key.
struct MemberError {
  // Kept beside the error so that check_cron_trigger_config can name the member without parsing
  // the message.
  std::string member;
  dxo::ReadError error;
};

std::expected<Members, MemberError> object_members(const dxo::Node& node) {
  Members members;
  // keys, items and key_positions run in parallel, so one index serves all three. Unknown keys are
  // skipped, and a repeated known key fails at its second position. That happens before the test
  // for a missing mask: an object with two "start" keys and no "mask" reports "start".
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const std::string& key = node.keys[i];
    const dxo::Node** slot = key == "start"  ? &members.start
                             : key == "end"  ? &members.end
                             : key == "mask" ? &members.mask
                                             : nullptr;
    if (slot == nullptr)
      continue;
    if (*slot != nullptr)
      return std::unexpected(MemberError{key, dxo::duplicate_field(key, node.key_positions[i])});
    *slot = &node.items[i];
  }
  if (members.mask == nullptr)
    return std::unexpected(MemberError{"mask", dxo::missing_field("mask", node.end)});
  return members;
}

std::expected<std::optional<objects::UtcDateTime>, MemberError> read_time_member(const dxo::Node* node,
                                                                                 std::string_view key) {
  if (node == nullptr)
    return std::nullopt;
  auto value = read_schedule_time(*node);
  if (!value)
    return std::unexpected(MemberError{std::string(key), std::move(value).error().within_key(key)});
  return *value;
}

// Needs a non-null mask pointer, which object_members and the array branch both ensure; start and
// end may be null. Members are read in the order start, end, mask, and the first failure ends the
// reading, so a bad start hides a bad mask.
std::expected<CronTriggerConfig, MemberError> read_members(const Members& members) {
  auto start = read_time_member(members.start, "start");
  if (!start)
    return std::unexpected(std::move(start).error());
  auto end = read_time_member(members.end, "end");
  if (!end)
    return std::unexpected(std::move(end).error());
  auto mask = read_schedule_mask(*members.mask);
  if (!mask)
    return std::unexpected(MemberError{"mask", std::move(mask).error().within_key("mask")});
  return CronTriggerConfig{*start, *end, std::move(*mask)};
}

std::expected<CronTriggerConfig, dxo::ReadError> read_cron_config_node(const dxo::Node& node) {
  Members members;
  if (node.kind == dxo::Node::Kind::Object) {
    auto found = object_members(node);
    if (!found)
      return std::unexpected(std::move(found).error().error);
    members = *found;
  } else if (node.kind == dxo::Node::Kind::Array) {
    if (node.items.size() < 3)
      return std::unexpected(
          dxo::invalid_length(node.items.size(), std::string(cron_config_name) + " with 3 elements", node.end));
    if (node.items.size() > 3)
      return std::unexpected(dxo::invalid_length(node.items.size(), dxo::fewer_elements, node.items[3].pos));
    members = {&node.items[0], &node.items[1], &node.items[2]};
  } else {
    return std::unexpected(dxo::invalid_type(node, cron_config_name));
  }
  auto config = read_members(members);
  if (!config)
    return std::unexpected(std::move(config).error().error);
  return std::move(*config);
}

} // namespace

std::expected<CronTriggerConfig, std::string> read_cron_trigger_config(std::string_view text) {
  auto node = dxo::parse_json(text);
  if (!node)
    return std::unexpected(node.error().detail());
  auto config = read_cron_config_node(*node);
  if (!config)
    return std::unexpected(config.error().detail());
  return std::move(*config);
}

std::expected<CronTriggerConfig, CronTriggerConfigProblem> check_cron_trigger_config(std::string_view text) {
  auto node = dxo::parse_json(text);
  if (!node)
    return std::unexpected(CronTriggerConfigProblem{"", "is not JSON: " + node.error().detail()});
  // Stricter than read_cron_trigger_config, which would accept an array here. The empty member
  // name marks a problem with the whole text rather than with one key.
  if (node->kind != dxo::Node::Kind::Object)
    return std::unexpected(
        CronTriggerConfigProblem{"", fmt::format("is {}, not a JSON object", dxo::found_text(*node))});
  auto members = object_members(*node);
  if (!members) {
    // The member name cannot tell an absent mask from a repeated one, since both failures carry
    // "mask"; the start of the message decides. Repeated "start" or "end" keys can only be
    // duplicates.
    const bool missing = members.error().member == "mask" && !members.error().error.message.starts_with("duplicate");
    return std::unexpected(CronTriggerConfigProblem{
        members.error().member, missing
                                    ? std::string("is required: a five-field cron expression such as \"*/5 * * * *\"")
                                    : std::string("is given twice")});
  }
  auto config = read_members(*members);
  if (!config)
    return std::unexpected(
        CronTriggerConfigProblem{config.error().member, "is not valid: " + config.error().error.message});
  return std::move(*config);
}

} // namespace qx::records
