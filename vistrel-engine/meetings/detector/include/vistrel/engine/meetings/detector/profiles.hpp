#pragma once
// The fixed table of meeting applications: how each one (or its web page) is recognised, which
// accessibility findings mean "in a call", and how many are needed. Profiles are known by their
// index in the table.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::engine::meetings::detector {

// In their fixed order.
enum class RuleKind : std::uint8_t {
  automation_id,
  automation_id_contains,
  keyboard_shortcut,
  role_match,
  menu_bar_item,
  menu_item_id,
  name_contains,
  window_title,
};

std::string_view rule_kind_name(RuleKind kind);

struct MeetingUiRule {
  MeetingUiRule() = default;
  MeetingUiRule(RuleKind kind, std::string first, std::string second = {})
      : kind(kind), first(std::move(first)), second(std::move(second)) {}
  RuleKind kind = RuleKind::automation_id;
  std::string first;   // for role_match the role, compared exactly
  std::string second;  // role_match only: the words to look for
  bool operator==(const MeetingUiRule&) const = default;
};

struct MeetingAppProfile {
  std::vector<MeetingUiRule> rules;
  std::vector<std::string> app_names;  // lower case
  std::vector<std::string> process_names;
  std::vector<std::string> url_patterns;
  std::vector<std::string> title_words;
  std::uint32_t signal_threshold = 1;
  bool operator==(const MeetingAppProfile&) const = default;
};

inline constexpr std::size_t kProfileCount = 12;

// The twelve profiles in table order.
std::vector<MeetingAppProfile> meeting_app_profiles();

}  // namespace vistrel::engine::meetings::detector
