#include "vistrel/engine/api/body.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "vistrel/engine/api/mcp_bodies.hpp"
#include "vistrel/engine/api/speaker_bodies.hpp"
#include "vistrel/engine/api/time_param.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::api {

using core::JsonFieldPresence;
using core::JsonFieldSpec;
using core::JsonPathGuard;
using core::JsonRecordSpec;
using core::JsonValueKind;

namespace {

constexpr std::string_view kLogTarget = "vistrel_engine::api::body";
// 127 levels nest; entering the 128th is "recursion limit exceeded".
constexpr core::JsonReadOptions kBodyReadOptions{.max_depth = 127, .allow_trailing = false};

template <class T>
std::expected<T, JsonError> mismatch(JsonReader& r, std::string_view expected) {
  VISTREL_TRY(auto found, r.describe_next());
  return std::unexpected(r.invalid_type(found, expected));
}

template <class T, class F>
std::expected<std::optional<T>, JsonError> nullable(JsonReader& r, F&& read) {
  VISTREL_TRY(auto is_null, r.read_if_null());
  if (is_null) return std::optional<T>{};
  VISTREL_TRY(auto v, read(r));
  return std::optional<T>{std::move(v)};
}

template <class T, class F>
std::expected<std::vector<T>, JsonError> list_of(JsonReader& r, F&& read_item) {
  VISTREL_TRY(auto kind, r.peek_kind());
  if (kind != JsonValueKind::array) return mismatch<std::vector<T>>(r, "a sequence");
  std::vector<T> out;
  VISTREL_TRY_VOID(
      core::for_each_json_element(r, [&](JsonReader& inner, std::size_t) -> std::expected<void, JsonError> {
        VISTREL_TRY(auto v, read_item(inner));
        out.push_back(std::move(v));
        return {};
      }));
  return out;
}

template <class T>
std::expected<T, JsonError> record(JsonReader& r) {
  T out{};
  VISTREL_TRY_VOID(json_tracked_read_record(r, out));
  return out;
}

// Past the member name and the quote: `string "secret"` becomes `string`, so a misplaced
// password never reaches a reply or a log.
std::string without_found_string(std::string message) {
  static constexpr std::string_view kPrefixes[] = {"invalid type: string \"", "invalid value: string \""};
  for (const auto prefix : kPrefixes) {
    if (!message.starts_with(prefix)) continue;
    std::size_t i = prefix.size();
    while (i < message.size() && message[i] != '"') i += message[i] == '\\' ? 2 : 1;
    if (i >= message.size()) return message;
    return std::string(prefix.substr(0, prefix.size() - 2)) + message.substr(i + 1);
  }
  return message;
}

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// ---- rejections ----

std::string_view body_rejection_kind_name(BodyRejectionKind kind) noexcept {
  switch (kind) {
    case BodyRejectionKind::WrongContentType:
      return "WrongContentType";
    case BodyRejectionKind::BodyTooLarge:
      return "BodyTooLarge";
    case BodyRejectionKind::BodyNotReadable:
      return "BodyNotReadable";
    case BodyRejectionKind::JsonSyntax:
      return "JsonSyntax";
    case BodyRejectionKind::JsonData:
      return "JsonData";
  }
  return "JsonSyntax";
}

std::uint16_t BodyRejection::status() const noexcept {
  switch (kind) {
    case BodyRejectionKind::WrongContentType:
      return 415;
    case BodyRejectionKind::BodyTooLarge:
      return 413;
    case BodyRejectionKind::BodyNotReadable:
    case BodyRejectionKind::JsonSyntax:
      return 400;
    case BodyRejectionKind::JsonData:
      return 422;
  }
  return 400;
}

std::string BodyRejection::body_text() const {
  switch (kind) {
    case BodyRejectionKind::WrongContentType:
      return "Expected request with `Content-Type: application/json`";
    case BodyRejectionKind::BodyTooLarge:
    case BodyRejectionKind::BodyNotReadable:
      return "Failed to buffer the request body: " + detail;
    case BodyRejectionKind::JsonSyntax:
      return "Failed to parse the request body as JSON: " + detail;
    case BodyRejectionKind::JsonData:
      return "Failed to deserialize the JSON body into the target type: " + detail;
  }
  return detail;
}

server::Response BodyRejection::into_response() const {
  std::string text = body_text();
  log::trace(kLogTarget, log::Fields{{"status", status()}, {"text", text}, {"kind", body_rejection_kind_name(kind)}},
             "rejecting request");
  return server::Response::text(status(), std::move(text));
}

JsonError normalize_json_error(JsonError error) {
  if (error.message.starts_with("duplicate key `")) {
    error.message = "duplicate field `" + error.message.substr(15);
  }
  error.message = without_found_string(std::move(error.message));
  return error;
}

BodyRejection body_rejection_from(JsonError error) {
  error = normalize_json_error(std::move(error));
  const auto kind =
      error.kind == core::JsonErrorKind::data ? BodyRejectionKind::JsonData : BodyRejectionKind::JsonSyntax;
  return {kind, error.to_string()};
}

bool is_json_content_type_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  const auto semi = value.find(';');
  const std::string_view essence = trim_ows(value.substr(0, semi));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  // Parameters: name=token or name="quoted".
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
  while (!rest.empty()) {
    std::size_t end = 0;
    bool quoted = false;
    for (; end < rest.size(); ++end) {
      if (rest[end] == '"') quoted = !quoted;
      if (rest[end] == '\\' && quoted)
        ++end;
      else if (rest[end] == ';' && !quoted)
        break;
    }
    if (quoted) return false;
    const std::string_view param = trim_ows(rest.substr(0, std::min(end, rest.size())));
    rest = end >= rest.size() ? std::string_view{} : rest.substr(end + 1);
    if (param.empty()) continue;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
    const std::string_view v = param.substr(eq + 1);
    if (!(is_token(v) || (v.size() >= 2 && v.front() == '"' && v.back() == '"'))) return false;
  }
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

bool is_json_content_type(const server::Headers& headers) {
  const auto v = headers.get("content-type");
  return v && is_json_content_type_value(*v);
}

boost::asio::awaitable<std::expected<std::string, BodyRejection>> read_json_body_bytes(server::Request& request) {
  if (!is_json_content_type(request.headers)) {
    co_return std::unexpected(BodyRejection{BodyRejectionKind::WrongContentType, {}});
  }
  auto body = co_await request.read_body();
  if (!body) {
    if (body.error().kind == server::BodyErrorKind::too_large) {
      co_return std::unexpected(BodyRejection{BodyRejectionKind::BodyTooLarge, "length limit exceeded"});
    }
    co_return std::unexpected(BodyRejection{BodyRejectionKind::BodyNotReadable, body.error().message});
  }
  co_return std::move(*body);
}

// ---- value readers ----

std::expected<std::string, JsonError> json_tracked_read_string(JsonReader& r) { return r.read_string(); }
std::expected<std::string, JsonError> json_tracked_next_string(JsonReader& r) { return r.read_string(); }
std::expected<std::optional<std::string>, JsonError> json_tracked_read_opt_string(JsonReader& r) {
  return nullable<std::string>(r, [](JsonReader& x) { return x.read_string(); });
}
std::expected<bool, JsonError> json_tracked_read_bool(JsonReader& r) { return r.read_bool(); }
std::expected<std::optional<bool>, JsonError> json_tracked_read_opt_bool(JsonReader& r) {
  return nullable<bool>(r, [](JsonReader& x) { return x.read_bool(); });
}
std::expected<std::int64_t, JsonError> json_tracked_read_i64(JsonReader& r) { return r.read_i64(); }
std::expected<std::optional<std::int64_t>, JsonError> json_tracked_read_opt_i64(JsonReader& r) {
  return nullable<std::int64_t>(r, [](JsonReader& x) { return x.read_i64(); });
}
std::expected<std::uint64_t, JsonError> json_tracked_read_u64(JsonReader& r) { return r.read_u64(); }
std::expected<std::optional<std::uint64_t>, JsonError> json_tracked_read_opt_u64(JsonReader& r) {
  return nullable<std::uint64_t>(r, [](JsonReader& x) { return x.read_u64(); });
}
std::expected<std::uint32_t, JsonError> json_tracked_read_u32(JsonReader& r) { return r.read_u32(); }
std::expected<std::optional<std::uint32_t>, JsonError> json_tracked_read_opt_u32(JsonReader& r) {
  return nullable<std::uint32_t>(r, [](JsonReader& x) { return x.read_u32(); });
}
std::expected<std::uint8_t, JsonError> json_tracked_read_u8(JsonReader& r) { return r.read_u8(); }
std::expected<double, JsonError> json_tracked_read_f64(JsonReader& r) { return r.read_f64(); }
std::expected<std::optional<double>, JsonError> json_tracked_read_opt_f64(JsonReader& r) {
  return nullable<double>(r, [](JsonReader& x) { return x.read_f64(); });
}
std::expected<std::vector<std::string>, JsonError> json_tracked_read_string_vec(JsonReader& r) {
  return list_of<std::string>(r, [](JsonReader& x) { return x.read_string(); });
}
std::expected<std::optional<std::vector<std::string>>, JsonError> json_tracked_read_opt_string_vec(JsonReader& r) {
  return nullable<std::vector<std::string>>(r, json_tracked_read_string_vec);
}
std::expected<std::vector<std::int64_t>, JsonError> json_tracked_read_i64_vec(JsonReader& r) {
  return list_of<std::int64_t>(r, [](JsonReader& x) { return x.read_i64(); });
}
std::expected<std::optional<std::vector<std::int64_t>>, JsonError> json_tracked_read_opt_i64_vec(JsonReader& r) {
  return nullable<std::vector<std::int64_t>>(r, json_tracked_read_i64_vec);
}
std::expected<JsonValue, JsonError> json_tracked_read_json_value(JsonReader& r) { return r.read_value(); }
std::expected<std::optional<JsonValue>, JsonError> json_tracked_read_opt_json_value(JsonReader& r) {
  return nullable<JsonValue>(r, [](JsonReader& x) { return x.read_value(); });
}
std::expected<JsonValue, JsonError> json_tracked_read_json_object(JsonReader& r) {
  VISTREL_TRY(auto kind, r.peek_kind());
  if (kind != JsonValueKind::object) return mismatch<JsonValue>(r, "a map");
  return r.read_value();
}
std::expected<std::optional<std::map<std::string, std::string>>, JsonError> json_tracked_read_opt_string_map(
    JsonReader& r) {
  return nullable<std::map<std::string, std::string>>(
      r, [](JsonReader& x) -> std::expected<std::map<std::string, std::string>, JsonError> {
        std::map<std::string, std::string> out;
        VISTREL_TRY_VOID(
            core::for_each_json_member(x, [&](JsonReader& m, std::string_view key) -> std::expected<void, JsonError> {
              if (out.contains(std::string(key)))
                return std::unexpected(m.data_error(fmt::format("duplicate field `{}`", key)));
              VISTREL_TRY(auto v, m.read_string());
              out.emplace(std::string(key), std::move(v));
              return {};
            }));
        return out;
      });
}

std::expected<void, JsonError> json_tracked_skip_value(JsonReader& r) {
  VISTREL_TRY(auto kind, r.peek_kind());
  if (kind == JsonValueKind::object) {
    VISTREL_TRY_VOID(r.begin_object());
    std::vector<std::string> keys;
    std::unordered_set<std::string> many;
    for (;;) {
      VISTREL_TRY(auto key, r.next_key());
      if (!key) return {};
      const std::string& k = *key;
      bool duplicate = false;
      if (keys.size() < 16) {
        duplicate = std::find(keys.begin(), keys.end(), k) != keys.end();
        if (!duplicate) keys.push_back(k);
      } else {
        if (many.empty()) many.insert(keys.begin(), keys.end());
        duplicate = !many.insert(k).second;
      }
      if (duplicate) return std::unexpected(r.data_error(fmt::format("duplicate field `{}`", k)));
      JsonPathGuard guard(r, std::string_view(k));
      VISTREL_TRY_VOID(json_tracked_skip_value(r));
    }
  }
  if (kind == JsonValueKind::array) {
    VISTREL_TRY_VOID(r.begin_array());
    for (std::size_t i = 0;; ++i) {
      VISTREL_TRY(auto more, r.next_element());
      if (!more) return {};
      JsonPathGuard guard(r, i);
      VISTREL_TRY_VOID(json_tracked_skip_value(r));
    }
  }
  return r.skip_value();
}

std::expected<core::JsonRawValue, JsonError> json_tracked_read_buffered_value(JsonReader& r) {
  // One pass checks syntax and depth and refuses duplicate keys inside, in document order.
  return r.read_raw_value_with([](JsonReader& x) { return json_tracked_skip_value(x); });
}

// ---- enumerations ----

namespace {

template <class E>
std::expected<E, JsonError> read_enum(JsonReader& r, bool allow_object_form) {
  VISTREL_TRY(auto kind, r.peek_kind());
  const auto from_text = [&](const std::string& text) -> std::expected<E, JsonError> {
    if (auto v = from_wire_text<E>(text)) return *v;
    return std::unexpected(
        r.data_error(fmt::format("unknown variant `{}`, expected {}", text, expected_variants(wire_texts<E>()))));
  };
  if (kind == JsonValueKind::string) {
    VISTREL_TRY(auto text, r.read_string());
    return from_text(text);
  }
  if (allow_object_form && kind == JsonValueKind::object) {
    // {"stdio": null}: exactly one member whose value is null.
    VISTREL_TRY_VOID(r.begin_object());
    VISTREL_TRY(auto key, r.next_key());
    if (!key) return std::unexpected(r.invalid_value("empty map", "map with a single key"));
    auto value = from_text(*key);
    if (!value) return value;
    {
      JsonPathGuard guard(r, std::string_view(*key));
      VISTREL_TRY_VOID(r.read_null());
    }
    VISTREL_TRY(auto end, r.next_key());
    if (end) return std::unexpected(r.invalid_value("map with more than one key", "map with a single key"));
    return value;
  }
  return mismatch<E>(r, "variant identifier");
}

}  // namespace

std::expected<HdDefaultMode, JsonError> read_hd_default_mode(JsonReader& r) {
  return read_enum<HdDefaultMode>(r, false);
}
std::expected<RetentionMode, JsonError> read_retention_mode(JsonReader& r) {
  return read_enum<RetentionMode>(r, false);
}
std::expected<PowerMode, JsonError> read_power_mode(JsonReader& r) { return read_enum<PowerMode>(r, false); }
std::expected<std::optional<HdDefaultMode>, JsonError> json_tracked_read_opt_hd_default_mode(JsonReader& r) {
  return nullable<HdDefaultMode>(r, read_hd_default_mode);
}
std::expected<PowerMode, JsonError> json_tracked_read_power_mode(JsonReader& r) { return read_power_mode(r); }
std::expected<std::optional<RetentionMode>, JsonError> json_tracked_read_opt_retention_mode(JsonReader& r) {
  return nullable<RetentionMode>(r, read_retention_mode);
}
std::expected<McpTransport, JsonError> read_mcp_transport(JsonReader& r) { return read_enum<McpTransport>(r, true); }
std::expected<McpAuthMode, JsonError> read_mcp_auth_mode(JsonReader& r) { return read_enum<McpAuthMode>(r, true); }
std::expected<Order, JsonError> read_order(JsonReader& r) { return read_enum<Order>(r, true); }

// ---- time members ----

std::expected<Instant, JsonError> deserialize_body_time(JsonReader& r) {
  VISTREL_TRY(auto text, r.read_string());
  auto t = routes::time::parse_time_param(text);
  if (!t) return std::unexpected(r.data_error(std::move(t.error())));
  return *t;
}

std::expected<std::optional<Instant>, JsonError> deserialize_body_time_opt(JsonReader& r) {
  VISTREL_TRY(auto is_null, r.read_if_null());
  if (is_null) return std::optional<Instant>{};
  VISTREL_TRY(auto text, r.read_string());
  if (text.empty()) return std::optional<Instant>{};
  auto t = routes::time::parse_time_param(text);
  if (!t) return std::unexpected(r.data_error(std::move(t.error())));
  return std::optional<Instant>{*t};
}

std::expected<Instant, JsonError> deserialize_message_time(JsonReader& r) { return deserialize_body_time(r); }

namespace {
std::expected<Instant, JsonError> read_rfc3339(JsonReader& r) {
  VISTREL_TRY(auto text, r.read_string());
  auto t = routes::time::parse_rfc3339_lenient(text);
  if (!t) return std::unexpected(r.invalid_value("string", "an RFC 3339 date and time"));
  return *t;
}
}  // namespace

// ---- records ----

template <class T>
std::expected<void, JsonError> json_tracked_read_record(JsonReader& reader, T& out) {
  const BodyTable<T>& table = body_table<T>();
  const JsonRecordSpec spec{table.type_name, table.specs, table.accept_array_form};
  return core::read_json_record(
      reader, spec, [&](JsonReader& r, std::size_t index) { return table.fields[index].read(r, out); },
      [](JsonReader& r, std::string_view) { return json_tracked_skip_value(r); });
}

std::expected<ContentData, JsonError> json_tracked_read_content_data(JsonReader& r) {
  VISTREL_TRY(auto raw, json_tracked_read_buffered_value(r));
  {
    JsonReader frames(raw, kBodyReadOptions);
    auto list = list_of<FrameContent>(frames, record<FrameContent>);
    if (list) return ContentData{std::move(*list)};
  }
  {
    JsonReader audio(raw, kBodyReadOptions);
    auto transcription = record<AudioTranscription>(audio);
    if (transcription) return ContentData{std::move(*transcription)};
  }
  return std::unexpected(r.data_error("data did not match any variant of untagged enum ContentData"));
}

std::expected<AddContentData, JsonError> json_tracked_read_add_content_data(JsonReader& r) {
  return record<AddContentData>(r);
}
std::expected<std::vector<SpeakerOldAssignment>, JsonError> json_tracked_read_speaker_old_assignments(JsonReader& r) {
  return list_of<SpeakerOldAssignment>(r, record<SpeakerOldAssignment>);
}
std::expected<std::vector<McpHeader>, JsonError> json_tracked_read_mcp_headers(JsonReader& r) {
  return list_of<McpHeader>(r, record<McpHeader>);
}
std::expected<std::optional<std::vector<VocabularyEntry>>, JsonError> json_tracked_read_opt_vocabulary(JsonReader& r) {
  return nullable<std::vector<VocabularyEntry>>(
      r, [](JsonReader& x) { return list_of<VocabularyEntry>(x, record<VocabularyEntry>); });
}
std::expected<std::optional<std::vector<MeetingRetranscribeVocabularyEntry>>, JsonError>
json_tracked_read_opt_meeting_vocabulary(JsonReader& r) {
  return nullable<std::vector<MeetingRetranscribeVocabularyEntry>>(r, [](JsonReader& x) {
    return list_of<MeetingRetranscribeVocabularyEntry>(x, record<MeetingRetranscribeVocabularyEntry>);
  });
}

// SlackSendRequest keeps the members that are not its own: object form only.
template <>
std::expected<void, JsonError> json_tracked_read_record<SlackSendRequest>(JsonReader& reader, SlackSendRequest& out) {
  const BodyTable<SlackSendRequest>& table = body_table<SlackSendRequest>();
  const JsonRecordSpec spec{table.type_name, table.specs, false};
  auto& other = out.other.get_ref<JsonValue::object_t&>();
  return core::read_json_record(
      reader, spec, [&](JsonReader& r, std::size_t index) { return table.fields[index].read(r, out); },
      [&](JsonReader& r, std::string_view key) -> std::expected<void, JsonError> {
        if (other.find(std::string(key)) != other.end()) {
          return std::unexpected(r.data_error(fmt::format("duplicate field `{}`", key)));
        }
        VISTREL_TRY(auto v, r.read_value());
        other.emplace(std::string(key), std::move(v));
        return {};
      });
}

// ---- member tables ----

namespace {

template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
  using type = C;
};

// Reads a member with a value reader and stores it.
template <auto Member, auto Read>
std::expected<void, JsonError> set(JsonReader& r, typename member_of<decltype(Member)>::type& out) {
  VISTREL_TRY(auto v, Read(r));
  out.*Member = std::move(v);
  return {};
}

constexpr auto Req = JsonFieldPresence::required;
constexpr auto Opt = JsonFieldPresence::optional;
constexpr auto Def = JsonFieldPresence::defaulted;

}  // namespace

#define VB_FIELD(T, m, name, pres, reader) \
  BodyField<T> { name, pres, &set<&T::m, reader> }
#define VB_SPEC(T, m, name, pres, reader) \
  JsonFieldSpec { name, pres }

// A table: the rows twice, once as readers and once as the shared reader's specs.
#define VB_TABLE(T, ARRAY_FORM, ...)                                                    \
  template <>                                                                           \
  const BodyTable<T>& body_table<T>() {                                                 \
    using Row = BodyField<T>;                                                           \
    static const Row rows[] = {__VA_ARGS__};                                            \
    static const std::vector<JsonFieldSpec> specs = [] {                                \
      std::vector<JsonFieldSpec> s;                                                     \
      for (const Row& r : rows) s.push_back({r.name, r.presence});                      \
      return s;                                                                         \
    }();                                                                                \
    static const BodyTable<T> table{#T, rows, specs, ARRAY_FORM};                       \
    return table;                                                                       \
  }                                                                                     \
  template std::expected<void, JsonError> json_tracked_read_record<T>(JsonReader&, T&); \
  template std::expected<T, BodyRejection> parse_json_body<T>(std::string_view);

template <class T>
std::expected<T, BodyRejection> parse_json_body(std::string_view bytes) {
  JsonReader reader(bytes, kBodyReadOptions);
  T out{};
  if (auto r = json_tracked_read_record(reader, out); !r)
    return std::unexpected(body_rejection_from(std::move(r.error())));
  if (auto r = reader.finish(); !r) return std::unexpected(body_rejection_from(std::move(r.error())));
  return out;
}

VB_TABLE(StartSessionRequest, true, VB_FIELD(StartSessionRequest, bound_to, "boundTo", Req, json_tracked_read_string),
         VB_FIELD(StartSessionRequest, meeting_id, "meetingId", Opt, json_tracked_read_opt_i64),
         VB_FIELD(StartSessionRequest, duration_secs, "durationSecs", Opt, json_tracked_read_opt_u64))

VB_TABLE(SettingsRequest, true,
         VB_FIELD(SettingsRequest, default_mode, "defaultMode", Opt, json_tracked_read_opt_hd_default_mode),
         VB_FIELD(SettingsRequest, interval_ms, "intervalMs", Opt, json_tracked_read_opt_u64))

VB_TABLE(ExtendSessionRequest, true,
         VB_FIELD(ExtendSessionRequest, additional_secs, "additionalSecs", Req, json_tracked_read_u64))

VB_TABLE(SetPowerModeRequest, true, VB_FIELD(SetPowerModeRequest, mode, "mode", Req, json_tracked_read_power_mode))

namespace {
std::expected<std::optional<Instant>, JsonError> read_opt_rfc3339(JsonReader& r) {
  return nullable<Instant>(r, read_rfc3339);
}
std::expected<std::optional<std::vector<OCRResult>>, JsonError> read_opt_ocr_results(JsonReader& r) {
  return nullable<std::vector<OCRResult>>(r, [](JsonReader& x) { return list_of<OCRResult>(x, record<OCRResult>); });
}
}  // namespace

VB_TABLE(OCRResult, true, VB_FIELD(OCRResult, text, "text", Req, json_tracked_read_string),
         VB_FIELD(OCRResult, text_json, "text_json", Opt, json_tracked_read_opt_string),
         VB_FIELD(OCRResult, ocr_engine, "ocr_engine", Opt, json_tracked_read_opt_string),
         VB_FIELD(OCRResult, focused, "focused", Opt, json_tracked_read_opt_bool))

VB_TABLE(FrameContent, true, VB_FIELD(FrameContent, file_path, "file_path", Req, json_tracked_read_string),
         VB_FIELD(FrameContent, timestamp, "timestamp", Opt, read_opt_rfc3339),
         VB_FIELD(FrameContent, app_name, "app_name", Opt, json_tracked_read_opt_string),
         VB_FIELD(FrameContent, window_name, "window_name", Opt, json_tracked_read_opt_string),
         VB_FIELD(FrameContent, ocr_results, "ocr_results", Opt, read_opt_ocr_results),
         VB_FIELD(FrameContent, tags, "tags", Opt, json_tracked_read_opt_string_vec))

VB_TABLE(AudioTranscription, true,
         VB_FIELD(AudioTranscription, transcription, "transcription", Req, json_tracked_read_string),
         VB_FIELD(AudioTranscription, transcription_engine, "transcription_engine", Req, json_tracked_read_string))

VB_TABLE(AddContentData, true, VB_FIELD(AddContentData, content_type, "content_type", Req, json_tracked_read_string),
         VB_FIELD(AddContentData, data, "data", Req, json_tracked_read_content_data))

VB_TABLE(AddContentRequest, true,
         VB_FIELD(AddContentRequest, device_name, "device_name", Req, json_tracked_read_string),
         VB_FIELD(AddContentRequest, content, "content", Req, json_tracked_read_add_content_data))

VB_TABLE(MergeVideosRequest, true,
         VB_FIELD(MergeVideosRequest, video_paths, "video_paths", Req, json_tracked_read_string_vec))
VB_TABLE(GetTagsBatchRequest, true,
         VB_FIELD(GetTagsBatchRequest, frame_ids, "frame_ids", Req, json_tracked_read_i64_vec))
VB_TABLE(AddTagsRequest, true, VB_FIELD(AddTagsRequest, tags, "tags", Req, json_tracked_read_string_vec))
VB_TABLE(RemoveTagsRequest, true, VB_FIELD(RemoveTagsRequest, tags, "tags", Req, json_tracked_read_string_vec))

VB_TABLE(EvictMediaRequest, true, VB_FIELD(EvictMediaRequest, start, "start", Req, deserialize_body_time),
         VB_FIELD(EvictMediaRequest, end, "end", Req, deserialize_body_time))

VB_TABLE(DeleteTimeRangeRequest, true, VB_FIELD(DeleteTimeRangeRequest, start, "start", Req, deserialize_body_time),
         VB_FIELD(DeleteTimeRangeRequest, end, "end", Req, deserialize_body_time),
         VB_FIELD(DeleteTimeRangeRequest, local_only, "local_only", Def, json_tracked_read_bool))

VB_TABLE(DeleteDeviceDataRequest, true,
         VB_FIELD(DeleteDeviceDataRequest, machine_id, "machine_id", Req, json_tracked_read_string))
VB_TABLE(RawSqlQuery, true, VB_FIELD(RawSqlQuery, query, "query", Req, json_tracked_read_string))

VB_TABLE(SetupRequest, true, VB_FIELD(SetupRequest, password, "password", Req, json_tracked_read_string))
VB_TABLE(LockRequest, true, VB_FIELD(LockRequest, password, "password", Req, json_tracked_read_string))
VB_TABLE(UnlockRequest, true, VB_FIELD(UnlockRequest, password, "password", Req, json_tracked_read_string))
VB_TABLE(SyncDownloadRequest, true, VB_FIELD(SyncDownloadRequest, hours, "hours", Def, json_tracked_read_u32))
VB_TABLE(SyncInitRequest, true, VB_FIELD(SyncInitRequest, token, "token", Req, json_tracked_read_string),
         VB_FIELD(SyncInitRequest, password, "password", Req, json_tracked_read_string),
         VB_FIELD(SyncInitRequest, machine_id, "machine_id", Opt, json_tracked_read_opt_string),
         VB_FIELD(SyncInitRequest, sync_interval_secs, "sync_interval_secs", Opt, json_tracked_read_opt_u64))
VB_TABLE(EnableRequest, true, VB_FIELD(EnableRequest, enabled, "enabled", Req, json_tracked_read_bool))
VB_TABLE(RunPipeBody, true,
         VB_FIELD(RunPipeBody, notification_context, "notification_context", Def, json_tracked_read_opt_json_value))
VB_TABLE(InstallRequest, true, VB_FIELD(InstallRequest, source, "source", Req, json_tracked_read_string))
VB_TABLE(FavoriteRequest, true, VB_FIELD(FavoriteRequest, favorite, "favorite", Req, json_tracked_read_bool))

template <>
std::expected<void, JsonError> json_tracked_read_record<PipeConfigPatch>(JsonReader& reader, PipeConfigPatch& out) {
  VISTREL_TRY(auto members, json_tracked_read_json_object(reader));
  out.members = std::move(members);
  return {};
}
template std::expected<PipeConfigPatch, BodyRejection> parse_json_body<PipeConfigPatch>(std::string_view);

VB_TABLE(TestRequest, true, VB_FIELD(TestRequest, credentials, "credentials", Req, json_tracked_read_json_object))

VB_TABLE(StoreReviewRequest, true, VB_FIELD(StoreReviewRequest, rating, "rating", Req, json_tracked_read_u8),
         VB_FIELD(StoreReviewRequest, comment, "comment", Opt, json_tracked_read_opt_string))

namespace {
// A generic value where null means none.
std::expected<std::optional<JsonValue>, JsonError> read_opt_value(JsonReader& r) {
  return json_tracked_read_opt_json_value(r);
}
}  // namespace

template <>
const BodyTable<SlackSendRequest>& body_table<SlackSendRequest>() {
  using T = SlackSendRequest;
  static const BodyField<T> rows[] = {
      VB_FIELD(T, text, "text", Opt, json_tracked_read_opt_string),
      VB_FIELD(T, blocks, "blocks", Opt, read_opt_value),
      VB_FIELD(T, attachments, "attachments", Opt, read_opt_value),
      VB_FIELD(T, instance, "instance", Opt, json_tracked_read_opt_string),
  };
  static const JsonFieldSpec specs[] = {{"text", Opt}, {"blocks", Opt}, {"attachments", Opt}, {"instance", Opt}};
  static const BodyTable<T> table{"SlackSendRequest", rows, specs, false};
  return table;
}
template std::expected<SlackSendRequest, BodyRejection> parse_json_body<SlackSendRequest>(std::string_view);

VB_TABLE(EvalRequestBody, true, VB_FIELD(EvalRequestBody, code, "code", Req, json_tracked_read_string),
         VB_FIELD(EvalRequestBody, url, "url", Opt, json_tracked_read_opt_string),
         VB_FIELD(EvalRequestBody, timeout_secs, "timeout_secs", Opt, json_tracked_read_opt_u64))

VB_TABLE(SpeakerOldAssignment, true,
         VB_FIELD(SpeakerOldAssignment, transcription_id, "transcription_id", Req, json_tracked_read_i64),
         VB_FIELD(SpeakerOldAssignment, old_speaker_id, "old_speaker_id", Req, json_tracked_read_i64))

VB_TABLE(VocabularyEntry, true, VB_FIELD(VocabularyEntry, word, "word", Req, json_tracked_read_string),
         VB_FIELD(VocabularyEntry, replacement, "replacement", Opt, json_tracked_read_opt_string))

VB_TABLE(MeetingRetranscribeVocabularyEntry, true,
         VB_FIELD(MeetingRetranscribeVocabularyEntry, word, "word", Req, json_tracked_read_string),
         VB_FIELD(MeetingRetranscribeVocabularyEntry, replacement, "replacement", Opt, json_tracked_read_opt_string))

VB_TABLE(StartMeetingRequest, true, VB_FIELD(StartMeetingRequest, app, "app", Opt, json_tracked_read_opt_string),
         VB_FIELD(StartMeetingRequest, title, "title", Opt, json_tracked_read_opt_string),
         VB_FIELD(StartMeetingRequest, attendees, "attendees", Opt, json_tracked_read_opt_string),
         VB_FIELD(StartMeetingRequest, id, "id", Opt, json_tracked_read_opt_i64))

VB_TABLE(StopMeetingRequest, true, VB_FIELD(StopMeetingRequest, id, "id", Opt, json_tracked_read_opt_i64),
         VB_FIELD(StopMeetingRequest, append_typed_text, "append_typed_text", Opt, json_tracked_read_opt_bool))

VB_TABLE(UpdateMeetingRequest, true,
         VB_FIELD(UpdateMeetingRequest, meeting_start, "meeting_start", Opt, json_tracked_read_opt_string),
         VB_FIELD(UpdateMeetingRequest, meeting_end, "meeting_end", Opt, json_tracked_read_opt_string),
         VB_FIELD(UpdateMeetingRequest, meeting_app, "meeting_app", Opt, json_tracked_read_opt_string),
         VB_FIELD(UpdateMeetingRequest, title, "title", Opt, json_tracked_read_opt_string),
         VB_FIELD(UpdateMeetingRequest, attendees, "attendees", Opt, json_tracked_read_opt_string),
         VB_FIELD(UpdateMeetingRequest, note, "note", Opt, json_tracked_read_opt_string))

VB_TABLE(BulkDeleteMeetingsRequest, true,
         VB_FIELD(BulkDeleteMeetingsRequest, ids, "ids", Req, json_tracked_read_i64_vec))
VB_TABLE(MergeMeetingsRequest, true, VB_FIELD(MergeMeetingsRequest, ids, "ids", Req, json_tracked_read_i64_vec))
VB_TABLE(SplitMeetingRequest, true, VB_FIELD(SplitMeetingRequest, at, "at", Req, json_tracked_read_string))

VB_TABLE(ExportRequest, true, VB_FIELD(ExportRequest, meeting_id, "meeting_id", Opt, json_tracked_read_opt_i64),
         VB_FIELD(ExportRequest, start, "start", Opt, json_tracked_read_opt_string),
         VB_FIELD(ExportRequest, end, "end", Opt, json_tracked_read_opt_string),
         VB_FIELD(ExportRequest, output_path, "output_path", Opt, json_tracked_read_opt_string))

VB_TABLE(McpHeader, true, VB_FIELD(McpHeader, name, "name", Req, json_tracked_read_string),
         VB_FIELD(McpHeader, value, "value", Def, json_tracked_read_string))

namespace {
std::expected<std::optional<std::vector<std::string>>, JsonError> read_opt_strings(JsonReader& r) {
  return json_tracked_read_opt_string_vec(r);
}
}  // namespace

VB_TABLE(UpsertBody, true, VB_FIELD(UpsertBody, name, "name", Req, json_tracked_read_string),
         VB_FIELD(UpsertBody, transport, "transport", Opt, json_tracked_read_opt_string),
         VB_FIELD(UpsertBody, url, "url", Def, json_tracked_read_string),
         VB_FIELD(UpsertBody, headers, "headers", Def, json_tracked_read_mcp_headers),
         VB_FIELD(UpsertBody, command, "command", Opt, json_tracked_read_opt_string),
         VB_FIELD(UpsertBody, args, "args", Opt, read_opt_strings),
         VB_FIELD(UpsertBody, env, "env", Opt, json_tracked_read_opt_string_map),
         VB_FIELD(UpsertBody, enabled, "enabled", Def, json_tracked_read_bool))

VB_TABLE(ProbeBody, true, VB_FIELD(ProbeBody, transport, "transport", Opt, json_tracked_read_opt_string),
         VB_FIELD(ProbeBody, url, "url", Def, json_tracked_read_string),
         VB_FIELD(ProbeBody, headers, "headers", Def, json_tracked_read_mcp_headers),
         VB_FIELD(ProbeBody, command, "command", Def, json_tracked_read_string),
         VB_FIELD(ProbeBody, args, "args", Def, json_tracked_read_string_vec),
         VB_FIELD(ProbeBody, env, "env", Opt, json_tracked_read_opt_string_map))

VB_TABLE(CallBody, true, VB_FIELD(CallBody, tool, "tool", Req, json_tracked_read_string),
         VB_FIELD(CallBody, arguments, "arguments", Def, json_tracked_read_json_value))

VB_TABLE(OAuthStartBody, true, VB_FIELD(OAuthStartBody, url, "url", Opt, json_tracked_read_opt_string),
         VB_FIELD(OAuthStartBody, name, "name", Opt, json_tracked_read_opt_string),
         VB_FIELD(OAuthStartBody, headers, "headers", Def, json_tracked_read_mcp_headers),
         VB_FIELD(OAuthStartBody, enabled, "enabled", Def, json_tracked_read_bool),
         VB_FIELD(OAuthStartBody, redirect_uri, "redirect_uri", Opt, json_tracked_read_opt_string))

// ---- speaker edits ----

VB_TABLE(UpdateSpeakerRequest, true, VB_FIELD(UpdateSpeakerRequest, id, "id", Req, json_tracked_read_i64),
         VB_FIELD(UpdateSpeakerRequest, name, "name", Opt, json_tracked_read_opt_string),
         VB_FIELD(UpdateSpeakerRequest, metadata, "metadata", Opt, json_tracked_read_opt_string))
VB_TABLE(DeleteSpeakerRequest, true, VB_FIELD(DeleteSpeakerRequest, id, "id", Req, json_tracked_read_i64))
VB_TABLE(MergeSpeakersRequest, true,
         VB_FIELD(MergeSpeakersRequest, speaker_to_keep_id, "speaker_to_keep_id", Req, json_tracked_read_i64),
         VB_FIELD(MergeSpeakersRequest, speaker_to_merge_id, "speaker_to_merge_id", Req, json_tracked_read_i64))
VB_TABLE(MarkAsHallucinationRequest, true,
         VB_FIELD(MarkAsHallucinationRequest, speaker_id, "speaker_id", Req, json_tracked_read_i64))
VB_TABLE(ReassignSpeakerRequest, true,
         VB_FIELD(ReassignSpeakerRequest, audio_chunk_id, "audio_chunk_id", Req, json_tracked_read_i64),
         VB_FIELD(ReassignSpeakerRequest, new_speaker_name, "new_speaker_name", Req, json_tracked_read_string),
         VB_FIELD(ReassignSpeakerRequest, propagate_similar, "propagate_similar", Def, json_tracked_read_bool))
VB_TABLE(UndoSpeakerReassignRequest, true,
         VB_FIELD(UndoSpeakerReassignRequest, old_assignments, "old_assignments", Req,
                  json_tracked_read_speaker_old_assignments))

// ---- configuration records ----

VB_TABLE(McpOAuthConfig, true, VB_FIELD(McpOAuthConfig, auth_url, "auth_url", Def, json_tracked_read_string),
         VB_FIELD(McpOAuthConfig, token_url, "token_url", Def, json_tracked_read_string),
         VB_FIELD(McpOAuthConfig, client_id, "client_id", Def, json_tracked_read_string),
         VB_FIELD(McpOAuthConfig, scopes, "scopes", Def, json_tracked_read_string_vec))

namespace {
std::expected<std::optional<McpOAuthConfig>, JsonError> read_opt_oauth(JsonReader& r) {
  return nullable<McpOAuthConfig>(r, record<McpOAuthConfig>);
}
}  // namespace

VB_TABLE(McpServerConfig, true, VB_FIELD(McpServerConfig, id, "id", Req, json_tracked_read_string),
         VB_FIELD(McpServerConfig, name, "name", Req, json_tracked_read_string),
         VB_FIELD(McpServerConfig, url, "url", Def, json_tracked_read_string),
         VB_FIELD(McpServerConfig, transport, "transport", Def, read_mcp_transport),
         VB_FIELD(McpServerConfig, command, "command", Def, json_tracked_read_opt_string),
         VB_FIELD(McpServerConfig, args, "args", Def, json_tracked_read_opt_string_vec),
         VB_FIELD(McpServerConfig, env, "env", Def, json_tracked_read_opt_string_map),
         VB_FIELD(McpServerConfig, header_names, "header_names", Def, json_tracked_read_string_vec),
         VB_FIELD(McpServerConfig, auth_mode, "auth_mode", Def, read_mcp_auth_mode),
         VB_FIELD(McpServerConfig, oauth, "oauth", Def, read_opt_oauth),
         VB_FIELD(McpServerConfig, enabled, "enabled", Def, json_tracked_read_bool),
         VB_FIELD(McpServerConfig, created_at, "created_at", Req, json_tracked_read_i64))

namespace {
std::expected<std::vector<McpServerConfig>, JsonError> read_servers(JsonReader& r) {
  return list_of<McpServerConfig>(r, record<McpServerConfig>);
}
}  // namespace

VB_TABLE(McpServersFile, true, VB_FIELD(McpServersFile, servers, "servers", Def, read_servers))

namespace {
std::expected<std::optional<Order>, JsonError> read_opt_order(JsonReader& r) { return nullable<Order>(r, read_order); }
}  // namespace

VB_TABLE(Event, true, VB_FIELD(Event, name, "name", Req, json_tracked_read_string),
         VB_FIELD(Event, data, "data", Req, json_tracked_read_json_value))

VB_TABLE(StreamFramesRequest, true,
         VB_FIELD(StreamFramesRequest, start_time, "start_time", Req, deserialize_message_time),
         VB_FIELD(StreamFramesRequest, end_time, "end_time", Req, deserialize_message_time),
         VB_FIELD(StreamFramesRequest, order, "order", Def, read_opt_order),
         VB_FIELD(StreamFramesRequest, limit, "limit", Def, json_tracked_read_opt_u64))

VB_TABLE(MeetingStatusResponse, true, VB_FIELD(MeetingStatusResponse, active, "active", Req, json_tracked_read_bool),
         VB_FIELD(MeetingStatusResponse, manual, "manual", Req, json_tracked_read_bool),
         VB_FIELD(MeetingStatusResponse, manual_active, "manualActive", Req, json_tracked_read_bool),
         VB_FIELD(MeetingStatusResponse, active_meeting_id, "activeMeetingId", Opt, json_tracked_read_opt_i64),
         VB_FIELD(MeetingStatusResponse, stoppable_meeting_id, "stoppableMeetingId", Opt, json_tracked_read_opt_i64),
         VB_FIELD(MeetingStatusResponse, meeting_app, "meetingApp", Opt, json_tracked_read_opt_string),
         VB_FIELD(MeetingStatusResponse, detection_source, "detectionSource", Opt, json_tracked_read_opt_string))

VB_TABLE(ArchiveInitRequest, true, VB_FIELD(ArchiveInitRequest, token, "token", Req, json_tracked_read_string),
         VB_FIELD(ArchiveInitRequest, retention_days, "retention_days", Opt, json_tracked_read_opt_u32))

VB_TABLE(ArchiveConfigureRequest, true,
         VB_FIELD(ArchiveConfigureRequest, enabled, "enabled", Opt, json_tracked_read_opt_bool),
         VB_FIELD(ArchiveConfigureRequest, retention_days, "retention_days", Opt, json_tracked_read_opt_u32))

VB_TABLE(RetentionConfigureRequest, true,
         VB_FIELD(RetentionConfigureRequest, enabled, "enabled", Opt, json_tracked_read_opt_bool),
         VB_FIELD(RetentionConfigureRequest, retention_days, "retention_days", Opt, json_tracked_read_opt_u32),
         VB_FIELD(RetentionConfigureRequest, mode, "mode", Opt, json_tracked_read_opt_retention_mode))

VB_TABLE(AudioDeviceControlRequest, true,
         VB_FIELD(AudioDeviceControlRequest, device_name, "device_name", Req, json_tracked_read_string))

VB_TABLE(RetranscribeRequest, true,
         VB_FIELD(RetranscribeRequest, audio_chunk_ids, "audio_chunk_ids", Opt, json_tracked_read_opt_i64_vec),
         VB_FIELD(RetranscribeRequest, start, "start", Opt, deserialize_body_time_opt),
         VB_FIELD(RetranscribeRequest, end, "end", Opt, deserialize_body_time_opt),
         VB_FIELD(RetranscribeRequest, engine, "engine", Opt, json_tracked_read_opt_string),
         VB_FIELD(RetranscribeRequest, vocabulary, "vocabulary", Opt, json_tracked_read_opt_vocabulary),
         VB_FIELD(RetranscribeRequest, prompt, "prompt", Opt, json_tracked_read_opt_string))

VB_TABLE(MeetingRetranscribeRequest, true,
         VB_FIELD(MeetingRetranscribeRequest, engine, "engine", Opt, json_tracked_read_opt_string),
         VB_FIELD(MeetingRetranscribeRequest, vocabulary, "vocabulary", Opt, json_tracked_read_opt_meeting_vocabulary),
         VB_FIELD(MeetingRetranscribeRequest, prompt, "prompt", Opt, json_tracked_read_opt_string))

namespace {
template <class T>
std::expected<T, JsonError> read_message(std::string_view text) {
  JsonReader reader(text, kBodyReadOptions);
  T out{};
  if (auto r = json_tracked_read_record(reader, out); !r)
    return std::unexpected(normalize_json_error(std::move(r.error())));
  if (auto r = reader.finish(); !r) return std::unexpected(normalize_json_error(std::move(r.error())));
  return out;
}
}  // namespace

std::expected<Event, JsonError> read_event_message(std::string_view text) { return read_message<Event>(text); }
std::expected<StreamFramesRequest, JsonError> read_stream_frames_request(std::string_view text) {
  return read_message<StreamFramesRequest>(text);
}
std::expected<MeetingStatusResponse, JsonError> read_meeting_status(std::string_view text) {
  return read_message<MeetingStatusResponse>(text);
}

std::expected<McpServerConfig, JsonError> read_mcp_server_config(std::string_view text) {
  JsonReader reader(text, kBodyReadOptions);
  McpServerConfig out;
  if (auto r = json_tracked_read_record(reader, out); !r)
    return std::unexpected(normalize_json_error(std::move(r.error())));
  VISTREL_TRY_VOID(reader.finish());
  return out;
}

std::expected<McpServersFile, JsonError> read_mcp_servers_file(std::string_view text) {
  JsonReader reader(text, kBodyReadOptions);
  McpServersFile out;
  if (auto r = json_tracked_read_record(reader, out); !r)
    return std::unexpected(normalize_json_error(std::move(r.error())));
  VISTREL_TRY_VOID(reader.finish());
  return out;
}

std::span<const std::string_view> body_type_names() noexcept {
  static constexpr std::string_view names[] = {"AddContentRequest",
                                               "AddTagsRequest",
                                               "ArchiveConfigureRequest",
                                               "ArchiveInitRequest",
                                               "AudioDeviceControlRequest",
                                               "BrowserEvalBody",
                                               "BrowserNavigateBody",
                                               "BrowserPairApproveBody",
                                               "BrowserPairStartBody",
                                               "BulkDeleteMeetingsRequest",
                                               "CallBody",
                                               "ConfigUpdateRequest",
                                               "ConnectRequest",
                                               "CookieRequestBody",
                                               "CreateMemoryRequest",
                                               "DeleteDeviceDataRequest",
                                               "DeleteSpeakerRequest",
                                               "DeleteTimeRangeRequest",
                                               "EnableRequest",
                                               "EvalRequestBody",
                                               "EvictMediaRequest",
                                               "ExportRequest",
                                               "ExtendSessionRequest",
                                               "FavoriteRequest",
                                               "GetTagsBatchRequest",
                                               "GmailSendRequest",
                                               "InstallRequest",
                                               "LockRequest",
                                               "MarkAsHallucinationRequest",
                                               "MeetingRetranscribeRequest",
                                               "MergeMeetingsRequest",
                                               "MergeSpeakersRequest",
                                               "MergeVideosRequest",
                                               "OAuthStartBody",
                                               "ProbeBody",
                                               "RawSqlQuery",
                                               "ReassignSpeakerRequest",
                                               "RemoveTagsRequest",
                                               "RetentionConfigureRequest",
                                               "RetranscribeRequest",
                                               "RunPipeBody",
                                               "SetPowerModeRequest",
                                               "SettingsRequest",
                                               "SetupRequest",
                                               "SlackSendRequest",
                                               "SplitMeetingRequest",
                                               "StartMeetingRequest",
                                               "StartSessionRequest",
                                               "StopMeetingRequest",
                                               "StoreInstallRequest",
                                               "StorePublishRequest",
                                               "StoreReviewRequest",
                                               "SyncDownloadRequest",
                                               "SyncInitRequest",
                                               "TestRequest",
                                               "UndoSpeakerReassignRequest",
                                               "UnlockRequest",
                                               "UpdateMeetingRequest",
                                               "UpdateMemoryRequest",
                                               "UpdateSpeakerRequest",
                                               "UpsertBody",
                                               "WhatsAppPairRequest"};
  return names;
}

std::span<const std::string_view> other_record_type_names() noexcept {
  static constexpr std::string_view names[] = {"AddContentData",
                                               "AudioTranscription",
                                               "FrameContent",
                                               "McpHeader",
                                               "MeetingRetranscribeVocabularyEntry",
                                               "SpeakerOldAssignment",
                                               "VocabularyEntry",
                                               "StreamFramesRequest",
                                               "Event",
                                               "OCRResult",
                                               "McpOAuthPending",
                                               "McpOAuthToken",
                                               "OAuthTokenResponse",
                                               "ClientRegistrationResponse",
                                               "AuthorizationServerMetadata",
                                               "ProtectedResourceMetadata",
                                               "MeetingStatusResponse",
                                               "FilterResponse"};
  return names;
}

}  // namespace vistrel::engine::api
