#include "vistrel/engine/api/query.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "vistrel/core/utf8.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::api {

namespace {

constexpr std::string_view kLogTarget = "vistrel_engine::api::query";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  if (core::is_valid_utf8(bytes)) return bytes;
  return core::utf8_lossy(bytes);
}

// Rust-like integer reading: optional sign, digits only, range checked.
template <class T>
std::expected<T, std::string> parse_int(std::string_view v) {
  if (v.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = v;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  } else if (digits.front() == '-' && std::is_signed_v<T>) {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  // Accumulate in the widest type, checking the kind's range digit by digit.
  using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  Wide value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (negative) {
      if (value < (static_cast<Wide>(std::numeric_limits<T>::min()) + d) / 10) {
        return std::unexpected(std::string("number too small to fit in target type"));
      }
      value = value * 10 - d;
    } else {
      if (value > (static_cast<Wide>(std::numeric_limits<T>::max()) - static_cast<Wide>(d)) / 10) {
        return std::unexpected(std::string("number too large to fit in target type"));
      }
      value = value * 10 + d;
    }
  }
  return static_cast<T>(value);
}

}  // namespace

std::string QueryStringRejection::body_text() const { return "Failed to deserialize query string: " + message; }

server::Response QueryStringRejection::into_response() const {
  std::string text = body_text();
  log::trace(kLogTarget, log::Fields{{"status", 400}, {"text", text}, {"kind", "QueryStringRejection"}},
             "rejecting request");
  return server::Response::text(400, std::move(text));
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::expected<std::uint32_t, std::string> parse_query_u32(std::string_view v) { return parse_int<std::uint32_t>(v); }
std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view v) { return parse_int<std::uint64_t>(v); }
std::expected<std::int32_t, std::string> parse_query_i32(std::string_view v) { return parse_int<std::int32_t>(v); }
std::expected<std::int64_t, std::string> parse_query_i64(std::string_view v) { return parse_int<std::int64_t>(v); }

std::expected<double, std::string> parse_query_float(std::string_view v) {
  if (v.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  std::string_view s = v;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], with at least one digit in the mantissa.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::unexpected(std::string("invalid float literal"));
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == exp_start) return std::unexpected(std::string("invalid float literal"));
  }
  if (i != s.size()) return std::unexpected(std::string("invalid float literal"));
  // from_chars wants a digit on both sides of the point.
  std::string padded;
  padded.reserve(s.size() + 2);
  if (s.front() == '.') padded += '0';
  for (std::size_t k = 0; k < s.size(); ++k) {
    padded += s[k];
    if (s[k] == '.' && (k + 1 == s.size() || s[k + 1] == 'e' || s[k + 1] == 'E')) padded += '0';
  }
  double value = 0;
  const auto r = std::from_chars(padded.data(), padded.data() + padded.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero (as a decimal-to-float reader rounds).
    const auto e = padded.find_first_of("eE");
    const bool tiny = e != std::string::npos && padded.find('-', e) != std::string::npos;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc{}) {
    return std::unexpected(std::string("invalid float literal"));
  }
  return negative ? -value : value;
}

std::expected<bool, std::string> parse_query_bool(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

std::expected<std::string, std::string> parse_query_text(std::string_view v) { return std::string(v); }

std::expected<std::vector<std::string>, std::string> parse_query_text_list(std::string_view v) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = v.find(',', start);
    out.emplace_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::expected<std::optional<Instant>, std::string> deserialize_time_param(std::string_view v) {
  if (v.empty()) return std::optional<Instant>{};
  VISTREL_TRY(auto t, routes::time::parse_time_param(v));
  return std::optional<Instant>{t};
}

std::expected<Instant, std::string> deserialize_time_param_required(std::string_view v) {
  return routes::time::parse_time_param(v);
}

std::expected<std::vector<std::int64_t>, std::string> deserialize_id_list(std::string_view v) {
  std::vector<std::int64_t> out;
  const auto pieces = *parse_query_text_list(v);
  for (const auto& piece : pieces) {
    VISTREL_TRY(auto n, parse_int<std::int64_t>(piece));
    out.push_back(n);
  }
  return out;
}

std::expected<bool, std::string> deserialize_flag(std::string_view v) { return routes::parse_bool_param(v); }

std::expected<std::optional<bool>, std::string> deserialize_opt_flag(std::string_view v) {
  if (v.empty()) return std::optional<bool>{};
  VISTREL_TRY(auto b, routes::parse_bool_param(v));
  return std::optional<bool>{b};
}

std::expected<std::optional<std::vector<std::string>>, std::string> deserialize_tag_list(std::string_view v) {
  std::vector<std::string> out;
  const auto pieces = *parse_query_text_list(v);
  for (const auto& piece : pieces) {
    const auto t = core::trim_unicode_whitespace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  if (out.empty()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>{std::move(out)};
}

std::expected<ContentType, std::string> parse_query_content_type(std::string_view v) {
  if (auto c = from_wire_text<ContentType>(v)) return *c;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected {}", v, expected_variants(wire_texts<ContentType>())));
}

std::expected<Order, std::string> parse_query_order(std::string_view v) {
  if (auto o = from_wire_text<Order>(v)) return *o;
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", v, expected_variants(wire_texts<Order>())));
}

std::expected<std::int64_t, server::Response> read_path_i64(const server::Request& request, std::string_view name) {
  const auto text = request.param(name).value_or("");
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc{} || p != end)
    return std::unexpected(server::Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", text)));
  return v;
}

std::map<std::string, std::string> read_query_map(std::optional<std::string_view> query) {
  std::map<std::string, std::string> out;
  if (!query) return out;
  for (auto& [name, value] : parse_query_pairs(*query)) out[std::move(name)] = std::move(value);
  return out;
}

// ---- the generic reader ----

template <class T>
std::expected<T, QueryStringRejection> read_query(std::optional<std::string_view> query) {
  const auto fields = query_fields<T>();
  T out{};
  std::vector<bool> seen(fields.size(), false);
  const auto pairs = query ? parse_query_pairs(*query) : std::vector<std::pair<std::string, std::string>>{};
  // First pass: every member that is not deferred, at once; the rest is set aside.
  std::vector<const std::pair<std::string, std::string>*> set_aside;
  const auto read_one = [&](const std::pair<std::string, std::string>& pair,
                            bool deferred_pass) -> std::expected<bool, QueryStringRejection> {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      if (f.name != pair.first) continue;
      if (f.deferred != deferred_pass) return false;
      if (seen[i]) return std::unexpected(QueryStringRejection{fmt::format("duplicate field `{}`", f.name)});
      seen[i] = true;
      if (auto r = f.read(pair.second, out); !r) return std::unexpected(QueryStringRejection{std::move(r.error())});
      return true;
    }
    return false;
  };
  for (const auto& pair : pairs) {
    VISTREL_TRY(auto r, read_one(pair, false));
    if (!r) set_aside.push_back(&pair);
  }
  for (const auto* pair : set_aside) {
    VISTREL_TRY_VOID(read_one(*pair, true));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == QueryPresence::required && !seen[i]) {
      return std::unexpected(QueryStringRejection{fmt::format("missing field `{}`", fields[i].name)});
    }
  }
  return out;
}

// ---- member tables ----

namespace {

template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
  using type = C;
};

template <auto Member, auto Parse>
std::expected<void, std::string> set(std::string_view text, typename member_of<decltype(Member)>::type& out) {
  VISTREL_TRY(auto v, Parse(text));
  out.*Member = std::move(v);
  return {};
}

using P = QueryPresence;
using K = QueryKind;

// One row: name, kind, presence, default text, member.
#define VQ_TEXT(T, m, name, pres, def) \
  QueryField<T> { name, K::text, pres, def, &set<&T::m, parse_query_text> }
#define VQ_U32(T, m, name, pres, def) \
  QueryField<T> { name, K::u32, pres, def, &set<&T::m, parse_query_u32> }
#define VQ_U64(T, m, name, pres, def) \
  QueryField<T> { name, K::u64, pres, def, &set<&T::m, parse_query_u64> }
#define VQ_I32(T, m, name, pres, def) \
  QueryField<T> { name, K::i32, pres, def, &set<&T::m, parse_query_i32> }
#define VQ_I64(T, m, name, pres, def) \
  QueryField<T> { name, K::i64, pres, def, &set<&T::m, parse_query_i64> }
#define VQ_FLOAT(T, m, name, pres, def) \
  QueryField<T> { name, K::float_, pres, def, &set<&T::m, parse_query_float> }
#define VQ_BOOL(T, m, name, pres, def) \
  QueryField<T> { name, K::boolean, pres, def, &set<&T::m, parse_query_bool> }
#define VQ_TIME(T, m, name) \
  QueryField<T> { name, K::instant, P::optional, "", &set<&T::m, deserialize_time_param> }
#define VQ_TIME_REQ(T, m, name) \
  QueryField<T> { name, K::instant, P::required, "", &set<&T::m, deserialize_time_param_required> }
#define VQ_TEXT_LIST(T, m, name, pres) \
  QueryField<T> { name, K::text_list, pres, "", &set<&T::m, parse_query_text_list> }
#define VQ_ID_LIST(T, m, name, pres) \
  QueryField<T> { name, K::integer_list, pres, "", &set<&T::m, deserialize_id_list> }

}  // namespace

#define VQ_TABLE(T, ...)                               \
  template <>                                          \
  std::span<const QueryField<T>> query_fields<T>() {   \
    static const QueryField<T> rows[] = {__VA_ARGS__}; \
    return rows;                                       \
  }                                                    \
  template std::expected<T, QueryStringRejection> read_query<T>(std::optional<std::string_view>);

#define VQ_FLAG(m, name) \
  QueryField<SearchQuery> { name, K::flag, P::defaulted, "false", &set<&SearchQuery::m, deserialize_flag> }
#define VQ_OPT_FLAG(m, name) \
  QueryField<SearchQuery> { name, K::opt_flag, P::optional, "", &set<&SearchQuery::m, deserialize_opt_flag> }

VQ_TABLE(
    SearchQuery, VQ_TEXT(SearchQuery, q, "q", P::optional, ""),
    (QueryField<SearchQuery>{"content_type", K::content_type, P::defaulted, "all",
                             &set<&SearchQuery::content_type, parse_query_content_type>}),
    VQ_TIME(SearchQuery, start_time, "start_time"), VQ_TIME(SearchQuery, end_time, "end_time"),
    VQ_TEXT(SearchQuery, app_name, "app_name", P::optional, ""),
    VQ_TEXT(SearchQuery, window_name, "window_name", P::optional, ""),
    VQ_TEXT(SearchQuery, frame_name, "frame_name", P::optional, ""), VQ_FLAG(include_frames, "include_frames"),
    VQ_U64(SearchQuery, min_length, "min_length", P::optional, ""),
    VQ_U64(SearchQuery, max_length, "max_length", P::optional, ""),
    VQ_ID_LIST(SearchQuery, speaker_ids, "speaker_ids", P::optional), VQ_OPT_FLAG(focused, "focused"),
    VQ_OPT_FLAG(on_screen, "on_screen"), VQ_TEXT(SearchQuery, browser_url, "browser_url", P::optional, ""),
    VQ_TEXT(SearchQuery, speaker_name, "speaker_name", P::optional, ""), VQ_FLAG(include_cloud, "include_cloud"),
    VQ_U64(SearchQuery, max_content_length, "max_content_length", P::optional, ""),
    VQ_TEXT(SearchQuery, device_name, "device_name", P::optional, ""),
    VQ_TEXT(SearchQuery, machine_id, "machine_id", P::optional, ""), VQ_FLAG(filter_pii, "filter_pii"),
    (QueryField<SearchQuery>{"tags", K::tag_list, P::optional, "", &set<&SearchQuery::tags, deserialize_tag_list>}),
    (QueryField<SearchQuery>{"limit", K::u32, P::defaulted, "20", &set<&SearchQuery::limit, parse_query_u32>, true}),
    (QueryField<SearchQuery>{"offset", K::u32, P::defaulted, "0", &set<&SearchQuery::offset, parse_query_u32>, true}))

VQ_TABLE(KeywordSearchRequest, VQ_TEXT(KeywordSearchRequest, query, "query", P::required, ""),
         VQ_U32(KeywordSearchRequest, limit, "limit", P::defaulted, "20"),
         VQ_U32(KeywordSearchRequest, offset, "offset", P::defaulted, "0"),
         VQ_TIME(KeywordSearchRequest, start_time, "start_time"), VQ_TIME(KeywordSearchRequest, end_time, "end_time"),
         VQ_BOOL(KeywordSearchRequest, fuzzy_match, "fuzzy_match", P::defaulted, "false"),
         (QueryField<KeywordSearchRequest>{"order", K::order, P::defaulted, "descending",
                                           &set<&KeywordSearchRequest::order, parse_query_order>}),
         VQ_TEXT_LIST(KeywordSearchRequest, app_names, "app_names", P::optional),
         VQ_BOOL(KeywordSearchRequest, group, "group", P::defaulted, "false"))

VQ_TABLE(ActivitySummaryQuery, VQ_TIME_REQ(ActivitySummaryQuery, start_time, "start_time"),
         VQ_TIME_REQ(ActivitySummaryQuery, end_time, "end_time"),
         VQ_TEXT(ActivitySummaryQuery, app_name, "app_name", P::optional, ""),
         VQ_TEXT(ActivitySummaryQuery, q, "q", P::optional, ""),
         VQ_BOOL(ActivitySummaryQuery, include_recording, "include_recording", P::defaulted, "true"),
         VQ_BOOL(ActivitySummaryQuery, include_memories, "include_memories", P::defaulted, "true"),
         VQ_BOOL(ActivitySummaryQuery, include_snippets, "include_snippets", P::defaulted, "true"),
         VQ_BOOL(ActivitySummaryQuery, include_guidance, "include_guidance", P::defaulted, "true"),
         VQ_U32(ActivitySummaryQuery, max_snippets, "max_snippets", P::defaulted, "8"),
         VQ_U64(ActivitySummaryQuery, max_snippet_chars, "max_snippet_chars", P::defaulted, "500"),
         VQ_U32(ActivitySummaryQuery, max_memories, "max_memories", P::defaulted, "5"))

VQ_TABLE(NextValidFrameQuery, VQ_I64(NextValidFrameQuery, frame_id, "frame_id", P::required, ""),
         VQ_TEXT(NextValidFrameQuery, direction, "direction", P::defaulted, "forward"),
         VQ_I32(NextValidFrameQuery, limit, "limit", P::defaulted, "50"))

VQ_TABLE(ElementsQuery, VQ_TEXT(ElementsQuery, q, "q", P::optional, ""),
         VQ_I64(ElementsQuery, frame_id, "frame_id", P::optional, ""),
         VQ_TEXT(ElementsQuery, source, "source", P::optional, ""),
         VQ_TEXT(ElementsQuery, role, "role", P::optional, ""), VQ_TIME(ElementsQuery, start_time, "start_time"),
         VQ_TIME(ElementsQuery, end_time, "end_time"), VQ_TEXT(ElementsQuery, app_name, "app_name", P::optional, ""),
         VQ_BOOL(ElementsQuery, on_screen, "on_screen", P::optional, ""),
         VQ_U32(ElementsQuery, limit, "limit", P::defaulted, "50"),
         VQ_U32(ElementsQuery, offset, "offset", P::defaulted, "0"))

VQ_TABLE(StoragePreviewQuery, VQ_U32(StoragePreviewQuery, older_than_days, "older_than_days", P::optional, ""),
         VQ_TIME(StoragePreviewQuery, start, "start"), VQ_TIME(StoragePreviewQuery, end, "end"))

VQ_TABLE(FrameElementsQuery, VQ_TEXT(FrameElementsQuery, source, "source", P::optional, ""))
VQ_TABLE(FrameTextQuery, VQ_TEXT(FrameTextQuery, query, "query", P::optional, ""))
VQ_TABLE(GetFrameQuery, VQ_BOOL(GetFrameQuery, redact_pii, "redact_pii", P::defaulted, "false"))
VQ_TABLE(BackupQuery, VQ_TEXT(BackupQuery, path, "path", P::optional, ""))
VQ_TABLE(ValidateMediaParams, VQ_TEXT(ValidateMediaParams, file_path, "file_path", P::required, ""))

VQ_TABLE(GetUnnamedSpeakersRequest, VQ_U32(GetUnnamedSpeakersRequest, limit, "limit", P::required, ""),
         VQ_U32(GetUnnamedSpeakersRequest, offset, "offset", P::required, ""),
         VQ_ID_LIST(GetUnnamedSpeakersRequest, speaker_ids, "speaker_ids", P::optional))

VQ_TABLE(GetSimilarSpeakersRequest, VQ_I64(GetSimilarSpeakersRequest, speaker_id, "speaker_id", P::required, ""),
         VQ_U32(GetSimilarSpeakersRequest, limit, "limit", P::required, ""))

VQ_TABLE(ListMeetingsRequest, VQ_TIME(ListMeetingsRequest, start_time, "start_time"),
         VQ_TIME(ListMeetingsRequest, end_time, "end_time"),
         VQ_U32(ListMeetingsRequest, limit, "limit", P::defaulted, "20"),
         VQ_U32(ListMeetingsRequest, offset, "offset", P::defaulted, "0"),
         VQ_TEXT(ListMeetingsRequest, q, "q", P::optional, ""))

VQ_TABLE(ListMemoriesQuery, VQ_TEXT(ListMemoriesQuery, q, "q", P::optional, ""),
         VQ_TEXT(ListMemoriesQuery, source, "source", P::optional, ""),
         VQ_TEXT(ListMemoriesQuery, tags, "tags", P::optional, ""),
         VQ_FLOAT(ListMemoriesQuery, min_importance, "min_importance", P::optional, ""),
         VQ_TEXT(ListMemoriesQuery, start_time, "start_time", P::optional, ""),
         VQ_TEXT(ListMemoriesQuery, end_time, "end_time", P::optional, ""),
         VQ_U32(ListMemoriesQuery, limit, "limit", P::defaulted, "20"),
         VQ_U32(ListMemoriesQuery, offset, "offset", P::defaulted, "0"),
         VQ_TEXT(ListMemoriesQuery, order_by, "order_by", P::optional, ""),
         VQ_TEXT(ListMemoriesQuery, order_dir, "order_dir", P::optional, ""))

VQ_TABLE(SearchSpeakersRequest, VQ_TEXT(SearchSpeakersRequest, name, "name", P::optional, ""))
VQ_TABLE(EventsQuery, VQ_BOOL(EventsQuery, images, "images", P::optional, ""))

VQ_TABLE(StoreListQuery, VQ_TEXT(StoreListQuery, q, "q", P::optional, ""),
         VQ_TEXT(StoreListQuery, category, "category", P::optional, ""),
         VQ_TEXT(StoreListQuery, sort, "sort", P::optional, ""),
         VQ_U32(StoreListQuery, limit, "limit", P::optional, ""),
         VQ_U32(StoreListQuery, offset, "offset", P::optional, ""))

VQ_TABLE(ListPipesQuery, VQ_BOOL(ListPipesQuery, include_executions, "include_executions", P::optional, ""))
VQ_TABLE(PipeExecutionsQuery, VQ_I32(PipeExecutionsQuery, limit, "limit", P::optional, ""))

VQ_TABLE(CalendarEventsQuery, VQ_I64(CalendarEventsQuery, hours_back, "hours_back", P::optional, ""),
         VQ_I64(CalendarEventsQuery, hours_ahead, "hours_ahead", P::optional, ""))

VQ_TABLE(GoogleCalendarEventsQuery, VQ_I64(GoogleCalendarEventsQuery, hours_back, "hours_back", P::optional, ""),
         VQ_I64(GoogleCalendarEventsQuery, hours_ahead, "hours_ahead", P::optional, ""),
         VQ_TEXT(GoogleCalendarEventsQuery, instance, "instance", P::optional, ""))

VQ_TABLE(GmailMessagesQuery, VQ_TEXT(GmailMessagesQuery, q, "q", P::optional, ""),
         VQ_U32(GmailMessagesQuery, max_results, "maxResults", P::optional, ""),
         VQ_TEXT(GmailMessagesQuery, page_token, "pageToken", P::optional, ""),
         VQ_TEXT(GmailMessagesQuery, instance, "instance", P::optional, ""))

VQ_TABLE(OAuthCallbackQuery, VQ_TEXT(OAuthCallbackQuery, code, "code", P::optional, ""),
         VQ_TEXT(OAuthCallbackQuery, state, "state", P::optional, ""),
         VQ_TEXT(OAuthCallbackQuery, error, "error", P::optional, ""),
         VQ_TEXT(OAuthCallbackQuery, realm_id, "realmId", P::optional, ""))

VQ_TABLE(InstanceQuery, VQ_TEXT(InstanceQuery, instance, "instance", P::optional, ""))
VQ_TABLE(PairStatusQuery, VQ_TEXT(PairStatusQuery, id, "id", P::required, ""))

}  // namespace vistrel::engine::api
