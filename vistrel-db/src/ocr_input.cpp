#include "vistrel/db/ocr_input.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "vistrel/core/json_reader.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::db {

namespace {

using core::JsonError;
using core::JsonFieldPresence;
using core::JsonFieldSpec;
using core::JsonReader;
using core::JsonValueKind;
using Void = std::expected<void, JsonError>;

constexpr std::array<JsonFieldSpec, 12> kOcrFields{{
    {"block_num", JsonFieldPresence::defaulted},
    {"conf", JsonFieldPresence::defaulted},
    {"page_num", JsonFieldPresence::defaulted},
    {"left", JsonFieldPresence::defaulted},
    {"height", JsonFieldPresence::defaulted},
    {"level", JsonFieldPresence::defaulted},
    {"text", JsonFieldPresence::defaulted},
    {"par_num", JsonFieldPresence::defaulted},
    {"top", JsonFieldPresence::defaulted},
    {"word_num", JsonFieldPresence::defaulted},
    {"width", JsonFieldPresence::defaulted},
    {"line_num", JsonFieldPresence::defaulted},
}};

constexpr std::array<JsonFieldSpec, 21> kAxFields{{
    {"role", JsonFieldPresence::required},
    {"text", JsonFieldPresence::required},
    {"depth", JsonFieldPresence::required},
    {"bounds", JsonFieldPresence::optional},
    {"on_screen", JsonFieldPresence::optional},
    {"automation_id", JsonFieldPresence::optional},
    {"class_name", JsonFieldPresence::optional},
    {"value", JsonFieldPresence::optional},
    {"help_text", JsonFieldPresence::optional},
    {"url", JsonFieldPresence::optional},
    {"placeholder", JsonFieldPresence::optional},
    {"role_description", JsonFieldPresence::optional},
    {"subrole", JsonFieldPresence::optional},
    {"is_enabled", JsonFieldPresence::optional},
    {"is_focused", JsonFieldPresence::optional},
    {"is_selected", JsonFieldPresence::optional},
    {"is_expanded", JsonFieldPresence::optional},
    {"is_password", JsonFieldPresence::optional},
    {"is_keyboard_focusable", JsonFieldPresence::optional},
    {"accelerator_key", JsonFieldPresence::optional},
    {"access_key", JsonFieldPresence::optional},
}};

constexpr std::array<JsonFieldSpec, 4> kBoundsFields{{
    {"left", JsonFieldPresence::required},
    {"top", JsonFieldPresence::required},
    {"width", JsonFieldPresence::required},
    {"height", JsonFieldPresence::required},
}};

Void read_into(JsonReader& r, std::string& out) {
  VISTREL_TRY(auto s, r.read_string());
  out = std::move(s);
  return {};
}

Void read_opt(JsonReader& r, std::optional<std::string>& out) {
  VISTREL_TRY(auto null, r.read_if_null());
  if (null) {
    out.reset();
    return {};
  }
  VISTREL_TRY(auto s, r.read_string());
  out = std::move(s);
  return {};
}

Void read_opt(JsonReader& r, std::optional<bool>& out) {
  VISTREL_TRY(auto null, r.read_if_null());
  if (null) {
    out.reset();
    return {};
  }
  VISTREL_TRY(auto b, r.read_bool());
  out = b;
  return {};
}

Void read_f32(JsonReader& r, float& out) {
  VISTREL_TRY(auto n, r.read_number());
  out = static_cast<float>(n.as_double());
  return {};
}

Void read_bounds(JsonReader& r, std::optional<AxBounds>& out) {
  VISTREL_TRY(auto null, r.read_if_null());
  if (null) {
    out.reset();
    return {};
  }
  AxBounds b;
  core::JsonRecordSpec spec{"AxBounds", kBoundsFields, true};
  VISTREL_TRY_VOID(core::read_json_record(r, spec, [&](JsonReader& rd, std::size_t i) -> Void {
    switch (i) {
      case 0:
        return read_f32(rd, b.left);
      case 1:
        return read_f32(rd, b.top);
      case 2:
        return read_f32(rd, b.width);
      default:
        return read_f32(rd, b.height);
    }
  }));
  out = b;
  return {};
}

Void read_ocr_block(JsonReader& r, OcrTextBlock& b) {
  std::array<std::string*, 12> slots{&b.block_num, &b.conf,    &b.page_num, &b.left,     &b.height, &b.level,
                                     &b.text,      &b.par_num, &b.top,      &b.word_num, &b.width,  &b.line_num};
  core::JsonRecordSpec spec{"OcrTextBlock", kOcrFields, true};
  return core::read_json_record(r, spec, [&](JsonReader& rd, std::size_t i) { return read_into(rd, *slots[i]); });
}

Void read_ax_node(JsonReader& r, AxNode& n) {
  core::JsonRecordSpec spec{"AxNode", kAxFields, true};
  return core::read_json_record(r, spec, [&](JsonReader& rd, std::size_t i) -> Void {
    switch (i) {
      case 0:
        return read_into(rd, n.role);
      case 1:
        return read_into(rd, n.text);
      case 2: {
        VISTREL_TRY(auto d, rd.read_u8());
        n.depth = d;
        return {};
      }
      case 3:
        return read_bounds(rd, n.bounds);
      case 4:
        return read_opt(rd, n.on_screen);
      case 5:
        return read_opt(rd, n.automation_id);
      case 6:
        return read_opt(rd, n.class_name);
      case 7:
        return read_opt(rd, n.value);
      case 8:
        return read_opt(rd, n.help_text);
      case 9:
        return read_opt(rd, n.url);
      case 10:
        return read_opt(rd, n.placeholder);
      case 11:
        return read_opt(rd, n.role_description);
      case 12:
        return read_opt(rd, n.subrole);
      case 13:
        return read_opt(rd, n.is_enabled);
      case 14:
        return read_opt(rd, n.is_focused);
      case 15:
        return read_opt(rd, n.is_selected);
      case 16:
        return read_opt(rd, n.is_expanded);
      case 17:
        return read_opt(rd, n.is_password);
      case 18:
        return read_opt(rd, n.is_keyboard_focusable);
      case 19:
        return read_opt(rd, n.accelerator_key);
      default:
        return read_opt(rd, n.access_key);
    }
  });
}

template <class T, class F>
std::expected<std::vector<T>, JsonError> read_list(std::string_view text, F read_one) {
  JsonReader r(text);
  VISTREL_TRY(auto kind, r.peek_kind());
  if (kind != JsonValueKind::array) {
    VISTREL_TRY(auto found, r.describe_next());
    return std::unexpected(r.invalid_type(found, "a sequence"));
  }
  std::vector<T> out;
  VISTREL_TRY_VOID(r.begin_array());
  for (std::size_t i = 0;; ++i) {
    VISTREL_TRY(auto more, r.next_element());
    if (!more) break;
    core::JsonPathGuard guard(r, i);
    T item;
    VISTREL_TRY_VOID(read_one(r, item));
    out.push_back(std::move(item));
  }
  VISTREL_TRY_VOID(r.finish());
  return out;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// from_chars in general form, plus a leading "+"; hex, white space and locale forms fail.
template <class F>
std::optional<F> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (ieq(body, "nan")) return std::numeric_limits<F>::quiet_NaN();
  // Only digits may start the number (from_chars takes "inf"/"nan" forms only whole, handled above).
  if (!((body.front() >= '0' && body.front() <= '9') || body.front() == '.')) return std::nullopt;
  F v{};
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives the infinity, underflow zero, as the nearest value would.
    auto e = body.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    v = tiny ? F{0} : std::numeric_limits<F>::infinity();
    ec = std::errc{};  // p still marks where the number ends
  }
  if (ec != std::errc{} || p != body.data() + body.size()) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

std::expected<std::vector<OcrTextBlock>, OcrReadError> parse_ocr_text_blocks(std::string_view text) {
  return read_list<OcrTextBlock>(text, read_ocr_block);
}

std::expected<std::vector<AxNode>, OcrReadError> parse_ax_nodes(std::string_view text) {
  return read_list<AxNode>(text, read_ax_node);
}

std::int64_t read_ocr_integer(std::string_view text) {
  if (text.empty()) return 0;
  bool neg = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  // Accumulated as a negative number so that the minimum value fits.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    char ch = text[i];
    if (ch < '0' || ch > '9') return 0;
    int d = ch - '0';
    if (acc < (kMin + d) / 10) return 0;
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  if (acc == kMin) return 0;
  return -acc;
}

std::optional<double> read_ocr_number(std::string_view text) { return parse_decimal<double>(text); }

std::optional<float> read_ocr_float(std::string_view text) { return parse_decimal<float>(text); }

}  // namespace vistrel::db
