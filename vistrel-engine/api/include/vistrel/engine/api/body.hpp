#pragma once
// The JSON body reader: content type first (415, body unread), then the whole body under the
// route's limit (413/400), then a pull reading of the route's body type straight from the
// bytes (400 for syntax, 422 for data), each failure naming its member path and line:column.
// One member table per body type drives the object form, the array form and the missing and
// duplicate checks.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/json_reader.hpp"
#include "vistrel/engine/api/enums.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::api {

using ErrorPath = core::JsonPath;
using core::JsonError;
using core::JsonReader;

enum class BodyRejectionKind : std::uint8_t { WrongContentType, BodyTooLarge, BodyNotReadable, JsonSyntax, JsonData };

std::string_view body_rejection_kind_name(BodyRejectionKind kind) noexcept;

struct BodyRejection {
  BodyRejectionKind kind = BodyRejectionKind::JsonSyntax;
  std::string detail;  // what follows the prefix: "<path>: <message> at line L column C"

  std::uint16_t status() const noexcept;  // 415, 413, 400, 400, 422
  std::string body_text() const;          // prefix + detail
  // Plain text with the status; also logs "rejecting request" at trace level (never the body).
  server::Response into_response() const;
};

// application/json, application/<anything>+json, parameters allowed, letter case ignored.
bool is_json_content_type(const server::Headers& headers);
bool is_json_content_type_value(std::string_view value);

// ---- member tables ----
template <class T>
struct BodyField {
  std::string_view name;
  core::JsonFieldPresence presence = core::JsonFieldPresence::required;
  std::expected<void, JsonError> (*read)(JsonReader& reader, T& out) = nullptr;
};

template <class T>
struct BodyTable {
  std::string_view type_name;
  std::span<const BodyField<T>> fields;
  std::span<const core::JsonFieldSpec> specs;  // the same rows for the shared record reader
  bool accept_array_form = true;
};

template <class T>
const BodyTable<T>& body_table();

// Reads one value of a body or nested record type at the reader's place.
template <class T>
std::expected<void, JsonError> json_tracked_read_record(JsonReader& reader, T& out);

// Steps 3 to 5 on buffered bytes: the value, then nothing but white space.
template <class T>
std::expected<T, BodyRejection> parse_json_body(std::string_view bytes);

// Content type, buffering, parsing (read_json_body); every rejection dropped (the optional form).
boost::asio::awaitable<std::expected<std::string, BodyRejection>> read_json_body_bytes(server::Request& request);

template <class T>
boost::asio::awaitable<std::expected<T, BodyRejection>> read_json_body(server::Request& request) {
  VISTREL_CO_TRY(auto bytes, co_await read_json_body_bytes(request));
  co_return parse_json_body<T>(bytes);
}

template <class T>
boost::asio::awaitable<std::optional<T>> read_optional_json_body(server::Request& request) {
  auto body = co_await read_json_body<T>(request);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

// The rejection for a reader error (syntax 400, data 422), with the found-string text removed
// and generic duplicates worded as "duplicate field".
BodyRejection body_rejection_from(JsonError error);
// The same wording rules on a bare error (for WebSocket messages and records read elsewhere).
JsonError normalize_json_error(JsonError error);

// ---- value readers (the reader's path already holds the member or index) ----
std::expected<std::string, JsonError> json_tracked_read_string(JsonReader& r);
std::expected<std::string, JsonError> json_tracked_next_string(JsonReader& r);
std::expected<std::optional<std::string>, JsonError> json_tracked_read_opt_string(JsonReader& r);
std::expected<bool, JsonError> json_tracked_read_bool(JsonReader& r);
std::expected<std::optional<bool>, JsonError> json_tracked_read_opt_bool(JsonReader& r);
std::expected<std::int64_t, JsonError> json_tracked_read_i64(JsonReader& r);
std::expected<std::optional<std::int64_t>, JsonError> json_tracked_read_opt_i64(JsonReader& r);
std::expected<std::uint64_t, JsonError> json_tracked_read_u64(JsonReader& r);
std::expected<std::optional<std::uint64_t>, JsonError> json_tracked_read_opt_u64(JsonReader& r);
std::expected<std::uint32_t, JsonError> json_tracked_read_u32(JsonReader& r);
std::expected<std::optional<std::uint32_t>, JsonError> json_tracked_read_opt_u32(JsonReader& r);
std::expected<std::uint8_t, JsonError> json_tracked_read_u8(JsonReader& r);
std::expected<double, JsonError> json_tracked_read_f64(JsonReader& r);
std::expected<std::optional<double>, JsonError> json_tracked_read_opt_f64(JsonReader& r);
std::expected<std::vector<std::string>, JsonError> json_tracked_read_string_vec(JsonReader& r);
std::expected<std::optional<std::vector<std::string>>, JsonError> json_tracked_read_opt_string_vec(JsonReader& r);
std::expected<std::vector<std::int64_t>, JsonError> json_tracked_read_i64_vec(JsonReader& r);
std::expected<std::optional<std::vector<std::int64_t>>, JsonError> json_tracked_read_opt_i64_vec(JsonReader& r);
std::expected<JsonValue, JsonError> json_tracked_read_json_value(JsonReader& r);
std::expected<std::optional<JsonValue>, JsonError> json_tracked_read_opt_json_value(JsonReader& r);
// An object (else "expected a map"); its members in document order.
std::expected<JsonValue, JsonError> json_tracked_read_json_object(JsonReader& r);
std::expected<std::optional<std::map<std::string, std::string>>, JsonError> json_tracked_read_opt_string_map(
    JsonReader& r);
// Any value kept as text for a second reading; duplicates are refused here already.
std::expected<core::JsonRawValue, JsonError> json_tracked_read_buffered_value(JsonReader& r);
// Skips a value, refusing duplicate keys anywhere inside it.
std::expected<void, JsonError> json_tracked_skip_value(JsonReader& r);

// Enumerations: a string compared exactly ("unknown variant `x`, expected ..."); any other kind
// is "invalid type: ..., expected variant identifier".
std::expected<HdDefaultMode, JsonError> read_hd_default_mode(JsonReader& r);
std::expected<RetentionMode, JsonError> read_retention_mode(JsonReader& r);
std::expected<PowerMode, JsonError> read_power_mode(JsonReader& r);
std::expected<std::optional<HdDefaultMode>, JsonError> json_tracked_read_opt_hd_default_mode(JsonReader& r);
std::expected<PowerMode, JsonError> json_tracked_read_power_mode(JsonReader& r);
std::expected<std::optional<RetentionMode>, JsonError> json_tracked_read_opt_retention_mode(JsonReader& r);
// Also accept {"<name>": null}.
std::expected<McpTransport, JsonError> read_mcp_transport(JsonReader& r);
std::expected<McpAuthMode, JsonError> read_mcp_auth_mode(JsonReader& r);
std::expected<Order, JsonError> read_order(JsonReader& r);

// Time members: a JSON string read by routes::time::parse_time_param.
std::expected<Instant, JsonError> deserialize_body_time(JsonReader& r);
// null and "" are none.
std::expected<std::optional<Instant>, JsonError> deserialize_body_time_opt(JsonReader& r);
std::expected<Instant, JsonError> deserialize_message_time(JsonReader& r);

// ---- bodies of the capture, content and data routes ----

struct StartSessionRequest {
  std::string bound_to;                        // "boundTo"
  std::optional<std::int64_t> meeting_id;      // "meetingId"
  std::optional<std::uint64_t> duration_secs;  // "durationSecs"
};

struct SettingsRequest {
  std::optional<HdDefaultMode> default_mode;  // "defaultMode"
  std::optional<std::uint64_t> interval_ms;   // "intervalMs"
};

struct ExtendSessionRequest {
  std::uint64_t additional_secs = 0;  // "additionalSecs"
};

struct SetPowerModeRequest {
  PowerMode mode = PowerMode::auto_;
};

struct OCRResult {
  std::string text;
  std::optional<std::string> text_json;
  std::optional<std::string> ocr_engine;
  std::optional<bool> focused;
};

struct FrameContent {
  std::string file_path;
  std::optional<Instant> timestamp;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::vector<OCRResult>> ocr_results;
  std::optional<std::vector<std::string>> tags;
};

struct AudioTranscription {
  std::string transcription;
  std::string transcription_engine;
};

// Untagged: a list of frames, or one transcription.
using ContentData = std::variant<std::vector<FrameContent>, AudioTranscription>;

struct AddContentData {
  std::string content_type;
  ContentData data;
};

struct AddContentRequest {
  std::string device_name;
  AddContentData content;
};

struct MergeVideosRequest {
  std::vector<std::string> video_paths;
};
struct GetTagsBatchRequest {
  std::vector<std::int64_t> frame_ids;
};
struct AddTagsRequest {
  std::vector<std::string> tags;
};
struct RemoveTagsRequest {
  std::vector<std::string> tags;
};

struct EvictMediaRequest {
  Instant start{};
  Instant end{};
};

struct DeleteTimeRangeRequest {
  Instant start{};
  Instant end{};
  bool local_only = false;
};

struct DeleteDeviceDataRequest {
  std::string machine_id;
};
struct RawSqlQuery {
  std::string query;
};

// ---- bodies of the vault, sync, pipe, connection and browser routes ----

struct SetupRequest {
  std::string password;
};
// The same member as SetupRequest; their own tables make the 422 texts name their own type.
struct LockRequest {
  std::string password;
};
struct UnlockRequest {
  std::string password;
};
struct SyncDownloadRequest {
  std::uint32_t hours = 24;
};
// POST /sync/init. The token and the password are secrets: never logged, never in an error.
struct SyncInitRequest {
  std::string token;
  std::string password;
  std::optional<std::string> machine_id;
  std::optional<std::uint64_t> sync_interval_secs;
};
struct EnableRequest {
  bool enabled = false;
};
struct RunPipeBody {
  std::optional<JsonValue> notification_context;
};
// POST /pipes/install.
struct InstallRequest {
  std::string source;
};
// POST /pipes/:id/favorite.
struct FavoriteRequest {
  bool favorite = false;
};
// POST /pipes/:id/config: the whole body, which must be an object, handed on member by member.
struct PipeConfigPatch {
  JsonValue members = JsonValue::object();
};
struct TestRequest {
  JsonValue credentials = JsonValue::object();
};

struct StoreReviewRequest {
  std::uint8_t rating = 0;
  std::optional<std::string> comment;
};

struct SlackSendRequest {
  std::optional<std::string> text;
  std::optional<JsonValue> blocks;
  std::optional<JsonValue> attachments;
  std::optional<std::string> instance;
  JsonValue other = JsonValue::object();  // every other member, in document order
};

struct EvalRequestBody {
  std::string code;
  std::optional<std::string> url;
  std::optional<std::uint64_t> timeout_secs;
};

struct SpeakerOldAssignment {
  std::int64_t transcription_id = 0;
  std::int64_t old_speaker_id = 0;
};

struct VocabularyEntry {
  std::string word;
  std::optional<std::string> replacement;
};

struct MeetingRetranscribeVocabularyEntry {
  std::string word;
  std::optional<std::string> replacement;
};

struct McpHeader {
  std::string name;
  std::string value;
};

// ---- bodies of the meeting routes (null reads as absent, other members are ignored) ----

struct StartMeetingRequest {
  std::optional<std::string> app;  // none: "manual"
  std::optional<std::string> title;
  std::optional<std::string> attendees;
  std::optional<std::int64_t> id;  // an ended meeting to reopen, or the open one to take over
};

struct StopMeetingRequest {
  std::optional<std::int64_t> id;  // none: the meeting in progress
  std::optional<bool> append_typed_text;
};

// A member left out or null leaves its column as it is.
struct UpdateMeetingRequest {
  std::optional<std::string> meeting_start;
  std::optional<std::string> meeting_end;
  std::optional<std::string> meeting_app;
  std::optional<std::string> title;
  std::optional<std::string> attendees;
  std::optional<std::string> note;
};

struct BulkDeleteMeetingsRequest {
  std::vector<std::int64_t> ids;
};

struct MergeMeetingsRequest {
  std::vector<std::int64_t> ids;
};

struct SplitMeetingRequest {
  std::string at;
};

// POST /export: a meeting, or a range of time texts read by the route.
struct ExportRequest {
  std::optional<std::int64_t> meeting_id;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> output_path;
};

// The member tables (also read by the API document's conformance suite).
template <>
const BodyTable<StartSessionRequest>& body_table<StartSessionRequest>();
template <>
const BodyTable<SettingsRequest>& body_table<SettingsRequest>();
template <>
const BodyTable<ExtendSessionRequest>& body_table<ExtendSessionRequest>();
template <>
const BodyTable<SetPowerModeRequest>& body_table<SetPowerModeRequest>();
template <>
const BodyTable<OCRResult>& body_table<OCRResult>();
template <>
const BodyTable<FrameContent>& body_table<FrameContent>();
template <>
const BodyTable<AudioTranscription>& body_table<AudioTranscription>();
template <>
const BodyTable<AddContentData>& body_table<AddContentData>();
template <>
const BodyTable<AddContentRequest>& body_table<AddContentRequest>();
template <>
const BodyTable<MergeVideosRequest>& body_table<MergeVideosRequest>();
template <>
const BodyTable<GetTagsBatchRequest>& body_table<GetTagsBatchRequest>();
template <>
const BodyTable<AddTagsRequest>& body_table<AddTagsRequest>();
template <>
const BodyTable<RemoveTagsRequest>& body_table<RemoveTagsRequest>();
template <>
const BodyTable<EvictMediaRequest>& body_table<EvictMediaRequest>();
template <>
const BodyTable<DeleteTimeRangeRequest>& body_table<DeleteTimeRangeRequest>();
template <>
const BodyTable<DeleteDeviceDataRequest>& body_table<DeleteDeviceDataRequest>();
template <>
const BodyTable<RawSqlQuery>& body_table<RawSqlQuery>();
template <>
const BodyTable<SetupRequest>& body_table<SetupRequest>();
template <>
const BodyTable<LockRequest>& body_table<LockRequest>();
template <>
const BodyTable<UnlockRequest>& body_table<UnlockRequest>();
template <>
const BodyTable<SyncDownloadRequest>& body_table<SyncDownloadRequest>();
template <>
const BodyTable<SyncInitRequest>& body_table<SyncInitRequest>();
template <>
const BodyTable<EnableRequest>& body_table<EnableRequest>();
template <>
const BodyTable<RunPipeBody>& body_table<RunPipeBody>();
template <>
const BodyTable<InstallRequest>& body_table<InstallRequest>();
template <>
const BodyTable<FavoriteRequest>& body_table<FavoriteRequest>();
template <>
const BodyTable<TestRequest>& body_table<TestRequest>();
template <>
const BodyTable<StoreReviewRequest>& body_table<StoreReviewRequest>();
template <>
const BodyTable<SlackSendRequest>& body_table<SlackSendRequest>();
template <>
const BodyTable<EvalRequestBody>& body_table<EvalRequestBody>();
template <>
const BodyTable<SpeakerOldAssignment>& body_table<SpeakerOldAssignment>();
template <>
const BodyTable<VocabularyEntry>& body_table<VocabularyEntry>();
template <>
const BodyTable<MeetingRetranscribeVocabularyEntry>& body_table<MeetingRetranscribeVocabularyEntry>();
template <>
const BodyTable<McpHeader>& body_table<McpHeader>();
template <>
const BodyTable<StartMeetingRequest>& body_table<StartMeetingRequest>();
template <>
const BodyTable<StopMeetingRequest>& body_table<StopMeetingRequest>();
template <>
const BodyTable<UpdateMeetingRequest>& body_table<UpdateMeetingRequest>();
template <>
const BodyTable<BulkDeleteMeetingsRequest>& body_table<BulkDeleteMeetingsRequest>();
template <>
const BodyTable<MergeMeetingsRequest>& body_table<MergeMeetingsRequest>();
template <>
const BodyTable<SplitMeetingRequest>& body_table<SplitMeetingRequest>();
template <>
const BodyTable<ExportRequest>& body_table<ExportRequest>();
template <>
const BodyTable<McpOAuthConfig>& body_table<McpOAuthConfig>();
template <>
const BodyTable<McpServerConfig>& body_table<McpServerConfig>();
template <>
const BodyTable<McpServersFile>& body_table<McpServersFile>();
template <>
std::expected<void, JsonError> json_tracked_read_record<SlackSendRequest>(JsonReader& reader, SlackSendRequest& out);
// Any object ("expected a map" otherwise), its members in document order.
template <>
std::expected<void, JsonError> json_tracked_read_record<PipeConfigPatch>(JsonReader& reader, PipeConfigPatch& out);

std::expected<AddContentData, JsonError> json_tracked_read_add_content_data(JsonReader& r);
std::expected<ContentData, JsonError> json_tracked_read_content_data(JsonReader& r);
std::expected<std::vector<SpeakerOldAssignment>, JsonError> json_tracked_read_speaker_old_assignments(JsonReader& r);
std::expected<std::vector<McpHeader>, JsonError> json_tracked_read_mcp_headers(JsonReader& r);
std::expected<std::optional<std::vector<VocabularyEntry>>, JsonError> json_tracked_read_opt_vocabulary(JsonReader& r);
std::expected<std::optional<std::vector<MeetingRetranscribeVocabularyEntry>>, JsonError>
json_tracked_read_opt_meeting_vocabulary(JsonReader& r);

// Configuration records (mcp_servers.json, pending sign-in): the same reader, no HTTP around it.
std::expected<McpServerConfig, JsonError> read_mcp_server_config(std::string_view text);
std::expected<McpServersFile, JsonError> read_mcp_servers_file(std::string_view text);

// ---- WebSocket messages ----

// One event of the bus as the events stream carries it, both ways: {"name":…,"data":…}, or the
// two values as an array.
struct Event {
  std::string name;
  JsonValue data;
};

// A request of the frame stream; the array form lists the members in this order and may leave
// off `order` and `limit`.
struct StreamFramesRequest {
  Instant start_time{};
  Instant end_time{};
  std::optional<Order> order;          // none: descending
  std::optional<std::uint64_t> limit;  // none: the stream's limit
};

// POST /archive/init. The token is the user's cloud token: it never goes into a log or an error.
struct ArchiveInitRequest {
  std::string token;
  std::optional<std::uint32_t> retention_days;  // none: 7
};
template <>
const BodyTable<ArchiveInitRequest>& body_table<ArchiveInitRequest>();

// POST /archive/configure; a member given as null counts as absent.
struct ArchiveConfigureRequest {
  std::optional<bool> enabled;
  std::optional<std::uint32_t> retention_days;
};
template <>
const BodyTable<ArchiveConfigureRequest>& body_table<ArchiveConfigureRequest>();

// POST /retention/configure; a member given as null counts as absent.
struct RetentionConfigureRequest {
  std::optional<bool> enabled;
  std::optional<std::uint32_t> retention_days;
  std::optional<RetentionMode> mode;
};
template <>
const BodyTable<RetentionConfigureRequest>& body_table<RetentionConfigureRequest>();

// ---- bodies of the audio device and re-transcription routes ----

// POST /audio/device/start and /audio/device/stop: the device's label ("<name> (input)").
struct AudioDeviceControlRequest {
  std::string device_name;
};
template <>
const BodyTable<AudioDeviceControlRequest>& body_table<AudioDeviceControlRequest>();

// POST /audio/retranscribe; every member optional, null counts as absent. The body itself asks
// for the ids or both times.
struct RetranscribeRequest {
  std::optional<std::vector<std::int64_t>> audio_chunk_ids;
  std::optional<Instant> start;
  std::optional<Instant> end;
  std::optional<std::string> engine;
  std::optional<std::vector<VocabularyEntry>> vocabulary;
  std::optional<std::string> prompt;
};
template <>
const BodyTable<RetranscribeRequest>& body_table<RetranscribeRequest>();

// POST /meetings/:id/retranscribe.
struct MeetingRetranscribeRequest {
  std::optional<std::string> engine;
  std::optional<std::vector<MeetingRetranscribeVocabularyEntry>> vocabulary;
  std::optional<std::string> prompt;
};
template <>
const BodyTable<MeetingRetranscribeRequest>& body_table<MeetingRetranscribeRequest>();

// One text message: the value, then nothing but white space; the error names the member.
std::expected<Event, JsonError> read_event_message(std::string_view text);
std::expected<StreamFramesRequest, JsonError> read_stream_frames_request(std::string_view text);
// The three flags are required, the other members default to null, unknown members are skipped;
// the array form holds all seven values in member order.
std::expected<MeetingStatusResponse, JsonError> read_meeting_status(std::string_view text);

// The names the body types give in messages ("SetupRequest", ...), all 62 and the 18 others.
std::span<const std::string_view> body_type_names() noexcept;
std::span<const std::string_view> other_record_type_names() noexcept;

}  // namespace vistrel::engine::api
