#pragma once
// The small enumerations of the API with their wire texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vistrel/core/language.hpp"
#include "vistrel/db/content_type.hpp"
#include "vistrel/settings/value_sets.hpp"

namespace vistrel::engine::api {

enum class HdDefaultMode : std::uint8_t { ask, always, never };
enum class PowerMode : std::uint8_t { auto_, performance, battery_saver };
// The command line's retention choice: Media, All.
using RetentionMode = settings::RetentionMode;

// What a search covers (the wire texts below are the API's).
using db::ContentType;
enum class Order : std::uint8_t { ascending, descending };

enum class McpTransport : std::uint8_t { http, stdio };
enum class McpAuthMode : std::uint8_t { headers, o_auth };

std::string_view wire_text(HdDefaultMode v) noexcept;  // "ask", "always", "never"
std::string_view wire_text(PowerMode v) noexcept;      // "auto", "performance", "battery_saver"
std::string_view wire_text(RetentionMode v) noexcept;  // "media", "all"
std::string_view wire_text(ContentType v) noexcept;    // "all", "ocr", ...
std::string_view wire_text(Order v) noexcept;          // "ascending", "descending"
std::string_view wire_text(McpTransport v) noexcept;   // "http", "stdio"
std::string_view wire_text(McpAuthMode v) noexcept;    // "headers", "o_auth"

// "All", "OCR", "Audio", "Input", "Accessibility", "Memory": logs, cache keys, analytics.
std::string_view display_name(ContentType v) noexcept;

// A wire text (exact, case-sensitive); nullopt for any other text.
template <class E>
std::optional<E> from_wire_text(std::string_view text) noexcept;

// The accepted texts in table order, for "unknown variant" messages.
template <class E>
std::span<const std::string_view> wire_texts() noexcept;

// "expected one of `a`, `b`, `c`" for three or more, "expected `a` or `b`" for two: the part
// after "unknown variant `x`, ".
std::string expected_variants(std::span<const std::string_view> names);

// The lower-case English name of the language (english ... javanese).
void language_text(core::Language language, std::string& sink);
std::string language_text(core::Language language);

}  // namespace vistrel::engine::api
