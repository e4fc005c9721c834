#include "vistrel/a11y/tree/types.hpp"

#include <nlohmann/json.hpp>

#include "vistrel/a11y/error.hpp"

namespace vistrel::a11y {

using nlohmann::ordered_json;

std::string_view kind_name(A11yErrorKind kind) {
  switch (kind) {
    case A11yErrorKind::fixture:
      return "fixture";
    case A11yErrorKind::backend:
      return "backend";
    case A11yErrorKind::walk:
      break;
  }
  return "walk";
}

std::string A11yError::to_string() const { return context.empty() ? message : context + ": " + message; }

std::string_view exclusion_reason_text(ExclusionReason r) {
  switch (static_cast<std::uint8_t>(r)) {
    case 0:
      return "incognito/private browsing";
    case 1:
      return "excluded app";
    case 2:
      return "user-configured ignored window";
    case 3:
      return "not in included windows list";
    default:
      return "user-configured ignored URL";
  }
}

namespace {
template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}
}  // namespace

ordered_json to_json(const AccessibilityNodeBounds& b) {
  ordered_json j;
  j["left"] = b.left;
  j["top"] = b.top;
  j["width"] = b.width;
  j["height"] = b.height;
  return j;
}

ordered_json to_json(const AccessibilityLine& l) {
  ordered_json j;
  j["char_start"] = l.char_start;
  j["char_count"] = l.char_count;
  j["bounds"] = to_json(l.bounds);
  return j;
}

ordered_json to_json(const AccessibilityNode& n) {
  ordered_json j;
  j["role"] = n.role;
  j["text"] = n.text;
  j["depth"] = n.depth;
  j["bounds"] = n.bounds ? to_json(*n.bounds) : ordered_json(nullptr);
  j["on_screen"] = opt(n.on_screen);
  if (n.lines) {
    ordered_json lines = ordered_json::array();
    for (const auto& l : *n.lines) lines.push_back(to_json(l));
    j["lines"] = std::move(lines);
  } else {
    j["lines"] = nullptr;
  }
  j["automation_id"] = opt(n.automation_id);
  j["class_name"] = opt(n.class_name);
  j["value"] = opt(n.value);
  j["help_text"] = opt(n.help_text);
  j["url"] = opt(n.url);
  j["placeholder"] = opt(n.placeholder);
  j["role_description"] = opt(n.role_description);
  j["subrole"] = opt(n.subrole);
  j["is_enabled"] = opt(n.is_enabled);
  j["is_focused"] = opt(n.is_focused);
  j["is_selected"] = opt(n.is_selected);
  j["is_expanded"] = opt(n.is_expanded);
  j["is_password"] = opt(n.is_password);
  j["is_keyboard_focusable"] = opt(n.is_keyboard_focusable);
  j["accelerator_key"] = opt(n.accelerator_key);
  j["access_key"] = opt(n.access_key);
  return j;
}

ordered_json nodes_to_json(const std::vector<AccessibilityNode>& nodes) {
  ordered_json a = ordered_json::array();
  for (const auto& n : nodes) a.push_back(to_json(n));
  return a;
}

ordered_json to_json(const TreeSnapshot& s) {
  ordered_json j;
  j["app_name"] = s.app_name;
  j["window_name"] = s.window_name;
  j["text"] = s.text;
  j["nodes"] = nodes_to_json(s.nodes);
  j["browser_url"] = opt(s.browser_url);
  j["document_path"] = opt(s.document_path);
  j["walk_duration_ms"] = std::chrono::duration<double, std::milli>(s.walk_duration).count();
  j["node_count"] = s.node_count;
  j["content_hash"] = s.content_hash;
  j["simhash"] = s.simhash;
  j["max_depth_reached"] = s.max_depth_reached;
  j["captured_at_ns"] = s.captured_at.time_since_epoch().count();
  j["truncated"] = s.truncated;
  j["truncation_reason"] = s.truncation_reason;
  return j;
}

ordered_json to_json(const TreeWalkOutcome& o) {
  if (auto* f = std::get_if<WalkFound>(&o)) return ordered_json{{"Found", to_json(f->snapshot)}};
  if (auto* s = std::get_if<WalkSkipped>(&o)) {
    return ordered_json{{"Skipped", std::string(exclusion_reason_text(s->reason))}};
  }
  return "NotFound";
}

}  // namespace vistrel::a11y
