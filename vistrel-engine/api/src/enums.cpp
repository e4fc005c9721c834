#include "vistrel/engine/api/enums.hpp"

#include <array>

#include <fmt/format.h>

namespace vistrel::engine::api {

namespace {
constexpr std::array<std::string_view, 3> kHd{"ask", "always", "never"};
constexpr std::array<std::string_view, 3> kPower{"auto", "performance", "battery_saver"};
constexpr std::array<std::string_view, 2> kRetention{"media", "all"};
constexpr std::array<std::string_view, 6> kContent{"all", "ocr", "audio", "input", "accessibility", "memory"};
constexpr std::array<std::string_view, 6> kContentDisplay{"All", "OCR", "Audio", "Input", "Accessibility", "Memory"};
constexpr std::array<std::string_view, 2> kOrder{"ascending", "descending"};
constexpr std::array<std::string_view, 2> kTransport{"http", "stdio"};
constexpr std::array<std::string_view, 2> kAuth{"headers", "o_auth"};

template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

std::string_view wire_text(HdDefaultMode v) noexcept { return kHd[static_cast<std::size_t>(v)]; }
std::string_view wire_text(PowerMode v) noexcept { return kPower[static_cast<std::size_t>(v)]; }
std::string_view wire_text(RetentionMode v) noexcept { return v == RetentionMode::All ? "all" : "media"; }
std::string_view wire_text(ContentType v) noexcept { return kContent[static_cast<std::size_t>(v)]; }
std::string_view wire_text(Order v) noexcept { return kOrder[static_cast<std::size_t>(v)]; }
std::string_view wire_text(McpTransport v) noexcept { return kTransport[static_cast<std::size_t>(v)]; }
std::string_view wire_text(McpAuthMode v) noexcept { return kAuth[static_cast<std::size_t>(v)]; }
std::string_view display_name(ContentType v) noexcept { return kContentDisplay[static_cast<std::size_t>(v)]; }

template <>
std::optional<HdDefaultMode> from_wire_text<HdDefaultMode>(std::string_view t) noexcept {
  return lookup<HdDefaultMode>(kHd, t);
}
template <>
std::optional<PowerMode> from_wire_text<PowerMode>(std::string_view t) noexcept {
  return lookup<PowerMode>(kPower, t);
}
template <>
std::optional<RetentionMode> from_wire_text<RetentionMode>(std::string_view t) noexcept {
  if (t == "media") return RetentionMode::Media;
  if (t == "all") return RetentionMode::All;
  return std::nullopt;
}
template <>
std::optional<ContentType> from_wire_text<ContentType>(std::string_view t) noexcept {
  if (t == "All") return ContentType::All;
  return lookup<ContentType>(kContent, t);
}
template <>
std::optional<Order> from_wire_text<Order>(std::string_view t) noexcept {
  return lookup<Order>(kOrder, t);
}
template <>
std::optional<McpTransport> from_wire_text<McpTransport>(std::string_view t) noexcept {
  return lookup<McpTransport>(kTransport, t);
}
template <>
std::optional<McpAuthMode> from_wire_text<McpAuthMode>(std::string_view t) noexcept {
  return lookup<McpAuthMode>(kAuth, t);
}

template <>
std::span<const std::string_view> wire_texts<HdDefaultMode>() noexcept {
  return kHd;
}
template <>
std::span<const std::string_view> wire_texts<PowerMode>() noexcept {
  return kPower;
}
template <>
std::span<const std::string_view> wire_texts<RetentionMode>() noexcept {
  return kRetention;
}
template <>
std::span<const std::string_view> wire_texts<ContentType>() noexcept {
  // What the query reader accepts, "All" first.
  static constexpr std::array<std::string_view, 7> names{"All",   "all",           "ocr",   "audio",
                                                         "input", "accessibility", "memory"};
  return names;
}
template <>
std::span<const std::string_view> wire_texts<Order>() noexcept {
  return kOrder;
}
template <>
std::span<const std::string_view> wire_texts<McpTransport>() noexcept {
  return kTransport;
}
template <>
std::span<const std::string_view> wire_texts<McpAuthMode>() noexcept {
  return kAuth;
}

std::string expected_variants(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

void language_text(core::Language language, std::string& sink) { sink += core::language_name(language); }

std::string language_text(core::Language language) { return std::string(core::language_name(language)); }

}  // namespace vistrel::engine::api
