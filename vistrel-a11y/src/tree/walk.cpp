#include "vistrel/a11y/tree/walk.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <tuple>

#include <sched.h>

#include "vistrel/a11y/tree/documents.hpp"
#include "vistrel/a11y/tree/exclusions.hpp"
#include "vistrel/a11y/tree/nodes.hpp"
#include "vistrel/a11y/tree/rules.hpp"
#include "vistrel/core/siphash.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"

#include "log_targets.hpp"

namespace vistrel::a11y {

using core::trim_unicode_whitespace;
using core::window_text_lower;

namespace {

// Printable ASCII other than the space: never white space, and a whole character.
bool solid_ascii(char c) { return c > 0x20 && c < 0x7F; }

// Most texts start and end with a visible ASCII character and have nothing to trim.
std::string_view trimmed(std::string_view raw) {
  if (!raw.empty() && solid_ascii(raw.front()) && solid_ascii(raw.back())) return raw;
  return trim_unicode_whitespace(raw);
}

template <class A>
bool in(const A& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

enum class EditorMode : std::uint8_t { TerminalFocused, OutsideTerminal };

struct WalkState {
  std::string text;
  std::vector<AccessibilityNode> nodes;
  std::vector<core::WindowPattern> ignored;
  std::string lower_app;
  std::chrono::nanoseconds time_limit{0};
  runtime::Instant start{};
  std::optional<LineBudget> line_budget;
  std::uint64_t node_count = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t node_limit = 0;
  std::uint64_t max_depth_reached = 0;
  AxRect window{};
  MonitorBounds monitor{};
  std::uint64_t max_lines_per_node = 0;
  float messaging_timeout = 0;
  float line_split_factor = 1;
  bool stopped = false;
  bool popup_ignored = false;
  std::uint8_t truncation_reason = 0;
  std::optional<EditorMode> editor_mode;
  bool in_web_area = false;
  bool in_terminal_list = false;
};

std::optional<AxRect> read_frame(AxPlatform& ax, const AxElement& e) {
  auto p = ax.read_point(e, "AXPosition");
  if (!p) return std::nullopt;
  auto s = ax.read_size(e, "AXSize");
  if (!s) return std::nullopt;
  return AxRect{p->x, p->y, s->width, s->height};
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

class Walk {
 public:
  Walk(AxPlatform& ax, runtime::Clock& clock, WalkState& st) : ax_(ax), clock_(clock), st_(st) {}

  bool should_stop() {
    std::uint8_t reason = 0;
    if (st_.node_count >= st_.node_limit) {
      reason = 2;
    } else if (clock_.now() - st_.start >= st_.time_limit) {
      reason = 1;
    } else {
      return false;
    }
    if (!st_.stopped) {
      st_.stopped = true;
      st_.truncation_reason = reason;
    }
    return true;
  }

  void push_text(std::string_view raw) { push_trimmed(trimmed(raw)); }

  void push_trimmed(std::string_view t) {
    if (t.empty()) return;
    if (!st_.text.empty()) st_.text.push_back('\n');
    st_.text.append(t);
  }

  void visit(const AxElement& el, std::uint64_t depth) {
    if (should_stop() || depth >= st_.max_depth) return;
    ++st_.node_count;
    st_.max_depth_reached = std::max(st_.max_depth_reached, depth);
    if (st_.node_count % 100 == 0) sched_yield();

    ax_.set_messaging_timeout(el, st_.messaging_timeout);
    auto role = ax_.read_string(el, "AXRole");
    if (!role) return;
    if (in(SKIPPED_ROLES, *role)) return;
    const bool web_area = *role == "AXWebArea";
    if (web_area && st_.editor_mode) st_.in_web_area = true;

    bool recordable = in(RECORDABLE_ROLES, *role);
    const bool terminal_list = st_.editor_mode && st_.in_web_area && *role == "AXList" && depth >= 20;
    if (terminal_list && *st_.editor_mode == EditorMode::OutsideTerminal) return;

    if (recordable && (!st_.editor_mode || *st_.editor_mode == EditorMode::OutsideTerminal || st_.in_terminal_list)) {
      build_node(el, *role, depth);
    } else if (web_area) {
      if (!st_.ignored.empty() && web_area_ignored(el)) {
        st_.popup_ignored = true;
        return;
      }
      if (auto v = non_empty(ax_.read_string(el, "AXValue"))) push_text(*v);
    } else if (*role == "AXGroup") {
      if (auto v = non_empty(ax_.read_string(el, "AXValue"))) push_text(*v);
    }

    if (should_stop()) return;
    const std::uint64_t child_depth = web_area ? 0 : depth + 1;
    auto children = ax_.read_list(el, "AXChildren");
    if (!children) return;
    const bool saved = st_.in_terminal_list;
    if (terminal_list) st_.in_terminal_list = true;
    // visit() checks the limits first; a limit once hit stays hit, so the flag ends the loop.
    for (const auto& child : *children) {
      if (st_.stopped) break;
      visit(child, child_depth);
    }
    st_.in_terminal_list = saved;
  }

  bool web_area_ignored(const AxElement& el) {
    if (auto title = ax_.read_string(el, "AXTitle");
        title && core::window_matches_any_pattern(st_.ignored, st_.lower_app, window_text_lower(*title))) {
      return true;
    }
    auto url = ax_.read_string(el, "AXURL");
    return url && core::window_matches_any_pattern(st_.ignored, st_.lower_app, window_text_lower(*url));
  }

  void build_node(const AxElement& el, const std::string& role, std::uint64_t depth) {
    std::optional<std::string> chosen;
    bool from_value = false;
    const bool field = role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox";
    if (role == "AXStaticText" || field) {
      chosen = non_empty(ax_.read_string(el, "AXValue"));
      from_value = chosen.has_value();
    }
    if (!chosen) chosen = non_empty(ax_.read_string(el, "AXTitle"));
    if (!chosen) chosen = non_empty(ax_.read_string(el, "AXDescription"));
    if (!chosen) return;
    const std::string_view text = trimmed(*chosen);
    push_trimmed(text);

    AccessibilityNode& node = st_.nodes.emplace_back();
    node.role = role;
    node.text = std::string(text);
    node.depth = static_cast<std::uint8_t>(std::min<std::uint64_t>(depth, 255));
    if (field && from_value) node.value = node.text;

    const auto reference = reference_rect(st_.monitor, st_.window);
    if (auto frame = read_frame(ax_, el)) {
      if (reference) node.bounds = normalise_bounds(*frame, *reference);
      node.on_screen = overlaps_window(*frame, st_.window);
    }
    fill_properties(node, el, role);

    if (reference && (role == "AXStaticText" || (role == "AXTextArea" && from_value))) {
      LineContext ctx{&ax_, &clock_, &st_.line_budget, *reference, st_.max_lines_per_node, st_.line_split_factor};
      node.lines = compute_lines(ctx, el, node.text, node.bounds, node.on_screen);
    }
  }

  void fill_properties(AccessibilityNode& node, const AxElement& el, const std::string& role) {
    node.automation_id = ax_.read_string(el, "AXIdentifier");
    node.subrole = ax_.read_string(el, "AXSubrole");
    node.role_description = ax_.read_string(el, "AXRoleDescription");
    node.help_text = ax_.read_string(el, "AXHelp");
    if (!is_interactive_role(role)) return;
    node.placeholder = ax_.read_string(el, "AXPlaceholderValue");
    node.url = ax_.read_string(el, "AXURL");
    node.is_enabled = ax_.read_bool(el, "AXEnabled");
    node.is_focused = ax_.read_bool(el, "AXFocused");
    node.is_selected = ax_.read_bool(el, "AXSelected");
    node.is_expanded = ax_.read_bool(el, "AXExpanded");
  }

 private:
  AxPlatform& ax_;
  runtime::Clock& clock_;
  WalkState& st_;
};

std::optional<AxElement> first_window_in(AxPlatform& ax, const AxElement& app, std::string_view attribute) {
  auto list = ax.read_list(app, attribute);
  if (!list) return std::nullopt;
  for (const auto& e : *list) {
    auto role = ax.read_string(e, "AXRole");
    if (role && in(WINDOW_ROLES, *role)) return e;
  }
  return std::nullopt;
}

std::string debug_opt(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({:?})", *s) : std::string("None");
}

}  // namespace

std::uint64_t content_hash(std::string_view text) { return static_cast<std::uint64_t>(core::hash_str(text)); }

namespace {
// Decodes the code point at `i` (stray bytes count as themselves) and its length.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0; };
  if (b < 0x80) return {b, 1};
  if ((b >> 5) == 0x6 && i + 1 < s.size()) return {char32_t((b & 0x1F) << 6 | cont(1)), 2};
  if ((b >> 4) == 0xE && i + 2 < s.size()) return {char32_t((b & 0x0F) << 12 | cont(1) << 6 | cont(2)), 3};
  if ((b >> 3) == 0x1E && i + 3 < s.size()) {
    return {char32_t((b & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3)), 4};
  }
  return {b, 1};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::uint64_t simhash(std::string_view text) {
  std::vector<std::string_view> words;
  words.reserve(text.size() / 4 + 1);
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    bool space;
    std::size_t len = 1;
    if (b < 0x80) {
      space = b == 0x20 || (b >= 0x09 && b <= 0x0D);  // the ASCII white space
    } else {
      char32_t c;
      std::tie(c, len) = decode(text, i);
      space = is_white_space(c);
    }
    if (space) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  if (words.empty()) return 0;
  const std::size_t k = std::min<std::size_t>(words.size(), 3);

  // Each window's hash votes per bit. The votes are counted as set bits per position: byte j of
  // lanes[i] counts bit 8 * i + j, flushed into `ones` before a byte can overflow.
  static constexpr auto spread = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      for (unsigned j = 0; j < 8; ++j) t[v] |= std::uint64_t{(v >> j) & 1} << (8 * j);
    }
    return t;
  }();
  std::array<std::uint64_t, 64> ones{};
  std::array<std::uint64_t, 8> lanes{};
  auto flush = [&] {
    for (unsigned i = 0; i < 8; ++i) {
      for (unsigned j = 0; j < 8; ++j) ones[8 * i + j] += (lanes[i] >> (8 * j)) & 0xFF;
      lanes[i] = 0;
    }
  };
  std::string window;
  const std::size_t windows = words.size() - k + 1;
  unsigned pending = 0;
  for (std::size_t s = 0; s < windows; ++s) {
    window.clear();
    for (std::size_t j = s; j < s + k; ++j) {
      window.append(words[j]);
      window.push_back('\xFF');
    }
    const std::uint64_t v =
        core::siphash13(std::span(reinterpret_cast<const std::uint8_t*>(window.data()), window.size()));
    for (unsigned i = 0; i < 8; ++i) lanes[i] += spread[(v >> (8 * i)) & 0xFF];
    if (++pending == 255) {
      flush();
      pending = 0;
    }
  }
  flush();
  // A bit is set when more windows have it than not (ties give 0).
  std::uint64_t out = 0;
  for (unsigned i = 0; i < 8; ++i) {
    for (unsigned j = 0; j < 8; ++j) {
      if (2 * ones[8 * i + j] > windows) out |= std::uint64_t{1} << (8 * i + j);
    }
  }
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

AxTreeWalker::AxTreeWalker(TreeWalkerConfig config, std::shared_ptr<AxPlatform> ax,
                           std::shared_ptr<runtime::Clock> clock)
    : config_(std::move(config)), ax_(std::move(ax)), clock_(std::move(clock)) {
  if (!clock_) clock_ = runtime::real_clock();
}

A11yResult<TreeWalkOutcome> AxTreeWalker::walk_focused_window() {
  AxPlatform& ax = *ax_;
  runtime::Clock& clock = *clock_;
  const auto start = clock.now();

  // Focused application.
  AxElement app;
  std::int32_t pid = 0;
  std::string name;
  if (auto fa = ax.read_element(ax.system_wide(), "AXFocusedApplication"); fa && *fa && fa->pid() != 0) {
    app = *fa;
    pid = fa->pid();
    if (auto ra = ax.running_application(pid); ra && ra->name) name = *ra->name;
  } else {
    bool found = false;
    for (const auto& ra : ax.running_applications()) {
      if (!ra.active) continue;
      pid = ra.pid;
      name = ra.name.value_or("");
      app = ax.application(pid);
      log::debug(kWalkTarget, "focused AX app fallback via NSWorkspace: pid={} app={}", pid, name);
      found = true;
      break;
    }
    if (!found) return WalkNotFound{};
  }

  const std::string lower_app = window_text_lower(name);
  if (is_excluded_app(lower_app)) return WalkSkipped{ExclusionReason::ExcludedApp};
  auto ignored = core::compile_window_patterns(config_.ignored_windows);
  auto included = core::compile_window_patterns(config_.included_windows);
  if (core::window_matches_any_pattern(ignored, lower_app, "")) return WalkSkipped{ExclusionReason::IgnoredWindow};

  ax.set_messaging_timeout(app, config_.messaging_timeout);
  enhance_accessibility(ax, clock, EnhancedAxRegistry::process(), app, pid, name);

  std::optional<AxElement> window = ax.read_element(app, "AXFocusedWindow");
  if (!window) {
    if ((window = ax.read_element(app, "AXMainWindow"))) {
      log::debug(kWalkTarget, "focused window fallback: AXMainWindow for pid={} app={}", pid, name);
    } else if ((window = first_window_in(ax, app, "AXWindows"))) {
      log::debug(kWalkTarget, "focused window fallback: AXWindows[0] for pid={} app={}", pid, name);
    } else if ((window = first_window_in(ax, app, "AXChildren"))) {
      log::debug(kWalkTarget, "focused window fallback: app child AXWindow for pid={} app={}", pid, name);
    } else {
      return WalkNotFound{};
    }
  }

  const std::string title = ax.read_string(*window, "AXTitle").value_or("");
  if (config_.ignore_private_windows) {
    auto id = ax.read_string(*window, "AXIdentifier");
    if (identifier_looks_private(id ? std::optional<std::string_view>(*id) : std::nullopt)) {
      return WalkSkipped{ExclusionReason::PrivateBrowsing};
    }
    if (config_.private_window_check && config_.private_window_check->is_private(name, title)) {
      return WalkSkipped{ExclusionReason::PrivateBrowsing};
    }
  }
  const std::string lower_title = window_text_lower(title);
  if (core::window_matches_any_pattern(ignored, lower_app, lower_title)) {
    return WalkSkipped{ExclusionReason::IgnoredWindow};
  }
  if (!core::window_passes_include_patterns(included, lower_app, lower_title)) {
    return WalkSkipped{ExclusionReason::NotIncluded};
  }

  WalkState st;
  st.text.reserve(4096);
  st.nodes.reserve(std::min<std::size_t>(nodes_hint_.load(std::memory_order_relaxed), 16384));
  st.ignored = std::move(ignored);
  st.lower_app = lower_app;
  st.time_limit = config_.walk_timeout_override.value_or(config_.walk_timeout);
  st.start = start;
  if (config_.line_budget_enabled) {
    st.line_budget = LineBudget{config_.line_budget_max_calls, clock.now() + config_.line_budget_window, 0};
  }
  st.max_depth = config_.max_depth;
  st.node_limit = config_.max_nodes_override.value_or(config_.max_nodes);
  st.monitor = config_.monitor_bounds;
  st.max_lines_per_node = config_.max_lines_per_node;
  st.messaging_timeout = config_.messaging_timeout;
  st.line_split_factor = config_.line_split_factor;
  std::string window_name = title;
  if (is_editor_app(lower_app)) {
    st.max_depth = std::max<std::uint64_t>(st.max_depth, 40);
    auto label = terminal_label(ax, app);
    if (label) window_name = *label;
    st.editor_mode = label ? EditorMode::TerminalFocused : EditorMode::OutsideTerminal;
  }
  if (auto frame = read_frame(ax, *window); frame && frame->width > 0 && frame->height > 0) st.window = *frame;

  Walk walk(ax, clock, st);
  walk.visit(*window, 0);

  if (st.popup_ignored) {
    log::debug(kWalkTarget, "skipping capture: browser extension popup matched ignored window in app={}", name);
    return WalkSkipped{ExclusionReason::IgnoredWindow};
  }

  TreeSnapshot snap;
  snap.text = std::string(cut_at_char_boundary(st.text, config_.max_text_bytes));
  snap.content_hash = content_hash(snap.text);
  snap.simhash = simhash(snap.text);
  snap.walk_duration = clock.now() - start;

  if (is_browser_app(lower_app)) {
    snap.browser_url = browser_url(ax, *window, name, title);
  } else {
    snap.document_path = resolve_document_path(ax, *window, lower_app, clock);
  }
  log::debug(kWalkTarget, "tree walk: app={}, window={}, nodes={}, text_len={}, url={}, doc={}, duration={}ms", name,
             window_name, st.node_count, snap.text.size(), debug_opt(snap.browser_url), debug_opt(snap.document_path),
             std::chrono::duration<double, std::milli>(snap.walk_duration).count());

  snap.captured_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now());
  snap.app_name = std::move(name);
  snap.window_name = std::move(window_name);
  nodes_hint_.store(std::max<std::size_t>(st.nodes.size(), 16), std::memory_order_relaxed);
  snap.nodes = std::move(st.nodes);
  snap.node_count = st.node_count;
  snap.max_depth_reached = st.max_depth_reached;
  snap.truncated = st.stopped;
  snap.truncation_reason = st.truncation_reason;
  return WalkFound{std::move(snap)};
}

IgnoredUrlFilter::IgnoredUrlFilter(std::shared_ptr<TreeWalker> inner, std::vector<std::string> ignored_urls)
    : inner_(std::move(inner)), ignored_urls_(std::move(ignored_urls)) {}

A11yResult<TreeWalkOutcome> IgnoredUrlFilter::walk_focused_window() {
  auto r = inner_->walk_focused_window();
  if (!r) return std::unexpected(A11yError{A11yErrorKind::walk, {}, r.error().to_string()});
  auto* found = std::get_if<WalkFound>(&*r);
  if (!found || !found->snapshot.browser_url) return r;
  if (url_matches_ignored(*found->snapshot.browser_url, ignored_urls_)) return WalkSkipped{ExclusionReason::IgnoredUrl};
  return r;
}

}  // namespace vistrel::a11y
