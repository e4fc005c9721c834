#include "vistrel/a11y/tree/nodes.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"

#include "log_targets.hpp"

namespace vistrel::a11y {

namespace {
std::atomic<bool> g_line_failure_logged{false};

void warn_line_failure(std::string_view attribute, AxStatus status) {
  if (g_line_failure_logged.exchange(true)) return;
  log::warn(kLinesTarget,
            "lines: AXUIElementCopyParameterizedAttributeValue({}) failed status={} \u2014 first failure (further "
            "failures suppressed); search highlights will fall back to paragraph bbox on this app",
            attribute, static_cast<std::int32_t>(status));
}

// Length in bytes of the UTF-8 sequence that starts with `b` (1 for stray bytes).
std::size_t seq_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  if ((b >> 3) == 0x1E) return 4;
  return 1;
}
}  // namespace

void reset_line_failure_warning_for_tests() { g_line_failure_logged.store(false); }

bool is_interactive_role(std::string_view role) {
  return std::find(INTERACTIVE_ROLES.begin(), INTERACTIVE_ROLES.end(), role) != INTERACTIVE_ROLES.end();
}

std::optional<AxRect> reference_rect(const MonitorBounds& m, const AxRect& window) {
  if (m.width > 0 && m.height > 0) return AxRect{m.x, m.y, m.width, m.height};
  if (window.width > 0 && window.height > 0) return window;
  return std::nullopt;
}

std::optional<AccessibilityNodeBounds> normalise_bounds(const AxRect& f, const AxRect& r) {
  const float left = static_cast<float>((f.x - r.x) / r.width);
  const float top = static_cast<float>((f.y - r.y) / r.height);
  const float w = static_cast<float>(f.width / r.width);
  const float h = static_cast<float>(f.height / r.height);
  if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  if (top > 1.1f || left > 1.1f || h <= 0.0f || w <= 0.0f || left < -0.1f || top < -0.1f) return std::nullopt;
  AccessibilityNodeBounds b;
  b.left = std::clamp(left, 0.0f, 1.0f);
  b.top = std::clamp(top, 0.0f, 1.0f);
  b.width = std::min(w, 1.0f - std::max(left, 0.0f));
  b.height = std::min(h, 1.0f - std::max(top, 0.0f));
  return b;
}

std::optional<bool> overlaps_window(const AxRect& f, const AxRect& w) {
  if (!(w.width > 0) || !(w.height > 0)) return std::nullopt;
  if (!(f.width > 0) || !(f.height > 0)) return false;
  return f.x < w.x + w.width && f.x + f.width > w.x && f.y < w.y + w.height && f.y + f.height > w.y;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t l = seq_len(static_cast<unsigned char>(text[i]));
    n += l == 4 ? 2 : 1;
    i += l;
  }
  return n;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += seq_len(static_cast<unsigned char>(text[i]))) ++n;
  return n;
}

std::optional<std::size_t> utf16_to_char_index(std::string_view text, std::size_t off) {
  std::size_t units = 0, chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (units == off) return chars;
    if (units > off) return std::nullopt;
    const std::size_t l = seq_len(static_cast<unsigned char>(text[i]));
    units += l == 4 ? 2 : 1;
    ++chars;
    i += l;
  }
  if (units == off) return chars;
  return std::nullopt;
}

bool LineBudget::take(std::chrono::steady_clock::time_point now) {
  if (calls + 1 > max_calls || now > deadline) return false;
  ++calls;
  return true;
}

std::optional<std::int64_t> line_for_index(AxPlatform& ax, const AxElement& e, std::int64_t index) {
  auto r = ax.line_for_index(e, index);
  if (!r) {
    warn_line_failure("AXLineForIndex", r.error());
    return std::nullopt;
  }
  return *r;
}

std::optional<AxRect> bounds_for_range(AxPlatform& ax, const AxElement& e, std::int64_t start, std::int64_t length) {
  auto r = ax.bounds_for_range(e, start, length);
  if (!r) {
    warn_line_failure("AXBoundsForRange", r.error());
    return std::nullopt;
  }
  return *r;
}

std::optional<std::vector<AccessibilityLine>> compute_lines(LineContext& ctx, const AxElement& element,
                                                            std::string_view text,
                                                            const std::optional<AccessibilityNodeBounds>& bounds,
                                                            std::optional<bool> on_screen) {
  if (on_screen != true || !bounds || !(bounds->width > 0) || !(bounds->height > 0)) return std::nullopt;
  const std::size_t chars = char_count(text);
  if (chars == 0) return std::nullopt;
  const float e = (bounds->width / bounds->height) / 0.55f * 1.6f;
  if (!(e > 0.0f) || !(std::max(ctx.line_split_factor, 1.0f) * e < static_cast<float>(chars))) return std::nullopt;
  if (!ctx.budget || !ctx.budget->has_value()) return std::nullopt;
  LineBudget& budget = **ctx.budget;
  auto take = [&] { return budget.take(ctx.clock->now()); };

  const auto n = static_cast<std::int64_t>(utf16_length(text));
  if (!take()) return std::nullopt;
  auto last = line_for_index(*ctx.ax, element, n - 1);
  if (!last || *last <= 0) return std::nullopt;

  const auto count =
      static_cast<std::int64_t>(std::min<std::uint64_t>(ctx.max_lines_per_node, static_cast<std::uint64_t>(*last) + 1));
  std::vector<std::int64_t> starts{0};
  std::int64_t lo = 0;
  for (std::int64_t k = 1; k < count; ++k) {
    std::int64_t hi = n;
    bool broke = false;
    while (lo < hi) {
      if (!take()) {
        broke = true;
        break;
      }
      const std::int64_t mid = lo + (hi - lo) / 2;
      auto ans = line_for_index(*ctx.ax, element, mid);
      if (!ans) {
        broke = true;
        break;
      }
      if (*ans < k) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (broke || lo <= starts.back()) break;
    starts.push_back(lo);
  }
  starts.push_back(n);

  std::vector<AccessibilityLine> lines;
  if (starts.size() >= 3) {
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      const std::int64_t s = starts[i], en = starts[i + 1];
      if (en <= s) continue;
      if (!take()) break;
      auto rect = bounds_for_range(*ctx.ax, element, s, en - s);
      if (!rect) continue;
      auto cs = utf16_to_char_index(text, static_cast<std::size_t>(s));
      auto ce = utf16_to_char_index(text, static_cast<std::size_t>(en));
      if (!cs || !ce) continue;
      auto b = normalise_bounds(*rect, ctx.reference);
      if (!b) continue;
      lines.push_back({static_cast<std::uint32_t>(*cs), static_cast<std::uint32_t>(*ce - *cs), *b});
    }
  }
  if (lines.size() < 2) return std::nullopt;
  return lines;
}

}  // namespace vistrel::a11y
