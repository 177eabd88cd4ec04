// Log levels, target=level directives and the filters they make.
#include "qx/common/logging.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "qx/common/env.hpp"

namespace qx::common {

// --- Levels, directives and filters ------------------------------------------------------------

namespace {
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

// A level that may also be "off" (or 0).
std::expected<LogLevel, std::string> parse_level_filter(std::string_view text) {
  std::string word = lower(text);
  if (word == "off" || word == "0")
    return LogLevel::Off;
  if (auto level = parse_log_level(text))
    return *level;
  return std::unexpected(
      R"(error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5)");
}
} // namespace

std::expected<LogLevel, std::string> parse_log_level(std::string_view text) {
  std::string word = lower(text);
  if (word == "trace" || word == "5")
    return LogLevel::Trace;
  if (word == "debug" || word == "4")
    return LogLevel::Debug;
  if (word == "info" || word == "3")
    return LogLevel::Info;
  if (word == "warn" || word == "2")
    return LogLevel::Warn;
  if (word == "error" || word == "1")
    return LogLevel::Error;
  return std::unexpected(
      R"(error parsing level: expected one of "error", "warn", "info", "debug", "trace", or a number 1-5)");
}

std::expected<LogDirective, std::string> parse_log_directive(std::string_view text) {
  text = trim(text);
  if (text.empty())
    return std::unexpected("invalid filter directive: empty directive");
  if (text.find_first_of("[]{}") != std::string_view::npos)
    return std::unexpected("invalid filter directive: span filters are not supported");
  auto valid_target = [](std::string_view target) {
    return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
      return std::isspace(static_cast<unsigned char>(c)) != 0 || c == ',' || c == '=';
    });
  };

  auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    if (auto level = parse_level_filter(text))
      return LogDirective{std::nullopt, *level};
    if (!valid_target(text))
      return std::unexpected("invalid filter directive: invalid target");
    return LogDirective{std::string(text), LogLevel::Trace};
  }
  std::string_view target = text.substr(0, equals);
  std::string_view level_text = text.substr(equals + 1);
  if (!valid_target(target) || level_text.find('=') != std::string_view::npos)
    return std::unexpected("invalid filter directive: invalid target");
  auto level = parse_level_filter(level_text);
  if (!level)
    return std::unexpected(level.error());
  return LogDirective{std::string(target), *level};
}

void LogFilter::add(LogDirective directive) { directives_.push_back(std::move(directive)); }

LogLevel LogFilter::threshold(std::string_view target) const {
  const LogDirective* best = nullptr;
  std::ptrdiff_t best_rank = -2;
  for (const LogDirective& d : directives_) {
    std::ptrdiff_t rank = -1;
    if (d.target) {
      const std::string& t = *d.target;
      bool covers =
          target == t || (target.size() > t.size() + 1 && target.starts_with(t) && target.substr(t.size(), 2) == "::");
      if (!covers)
        continue;
      rank = static_cast<std::ptrdiff_t>(t.size());
    }
    if (rank >= best_rank) { // a later directive for the same target replaces an earlier one
      best = &d;
      best_rank = rank;
    }
  }
  return best != nullptr ? best->level : LogLevel::Off;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  LogLevel min = threshold(target);
  return level != LogLevel::Off && min != LogLevel::Off && level >= min;
}

namespace {
constexpr const char* filter_env_var = "SPDLOG_LEVEL";

void add_listed_directives(LogFilter& filter, std::span<const std::string> directives) {
  for (const std::string& text : directives) {
    auto directive = parse_log_directive(text);
    if (!directive) {
      logging_notice(
          fmt::format("Unable to parse log directive '{}': {}. Ignoring directive.", text, directive.error()));
      continue;
    }
    filter.add(*std::move(directive));
  }
}
} // namespace

LogFilter build_log_filter(LogLevel base, std::span<const std::string> directives, bool with_environment) {
  LogFilter filter;
  if (with_environment) {
    if (std::optional<std::string> value = env_text(filter_env_var)) {
      std::string_view rest = *value;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view entry = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (entry.empty())
          continue;
        if (auto directive = parse_log_directive(entry))
          filter.add(*std::move(directive));
        else
          fmt::print(stderr, "warning: ignoring invalid {} directive '{}': {}\n", filter_env_var, entry,
                     directive.error());
      }
    }
  }
  filter.add(LogDirective{std::nullopt, base});
  add_listed_directives(filter, directives);
  return filter;
}

} // namespace qx::common
