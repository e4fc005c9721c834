#pragma once
// The closed set of write kinds the write queue accepts, and execute_write_op, which runs one
// of them on the connection of the open batch transaction. Each kind is a fixed sequence of
// statements; every outside value is bound, never spliced.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vistrel/db/error.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::db {

// Time texts (producer-supplied) are normalised to the stored UTC form before binding; an
// instant is bound with format_db_timestamp; "now" is the time of binding.

struct InsertAudioChunk {
  static constexpr int kTag = 0;
  std::string file_path;
  std::optional<UtcTime> timestamp;  // now when absent
};

struct InsertAudioTranscription {
  static constexpr int kTag = 1;
  std::optional<std::int64_t> speaker_id;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::string transcription;
  std::string transcription_engine;
  std::string device;
  std::int64_t audio_chunk_id = 0;
  std::int64_t offset_index = 0;
  std::optional<UtcTime> timestamp;
  bool is_input_device = false;
};

struct InsertAudioChunkWithTranscription {
  static constexpr int kTag = 2;
  std::optional<std::int64_t> speaker_id;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::string file_path;
  std::string transcription;
  std::string transcription_engine;
  std::string device;
  std::int64_t offset_index = 0;
  std::int64_t audio_chunk_id = 0;  // 0: insert the chunk first
  std::optional<UtcTime> timestamp;
  bool is_input_device = false;
  bool mark_transcribed_only = false;
};

struct InsertSnapshotFrame {
  static constexpr int kTag = 3;
  std::optional<std::int64_t> content_hash;
  std::optional<std::int64_t> simhash;
  std::optional<std::int64_t> elements_ref_frame_id;
  std::string device_name;
  std::string snapshot_path;  // "" stores NULL
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> browser_url;
  std::optional<std::string> document_path;
  std::optional<std::string> capture_trigger;
  std::optional<std::string> accessibility_text;
  std::optional<std::string> text_source;
  std::optional<std::string> accessibility_tree_json;
  std::optional<std::string> ocr_text;       // the ocr_text row is written only when
  std::optional<std::string> ocr_text_json;  // all three OCR values are present
  std::optional<std::string> ocr_engine;
  std::optional<std::string> full_text;
  UtcTime timestamp{};
  bool focused = false;
};

struct InsertVideoChunk {
  static constexpr int kTag = 4;
  std::string file_path;
  std::string device_name;
  double fps = 0;
};

enum class SyncedTable { Frames = 0, AudioTranscriptions = 1, AccessibilityFrames = 2, UiEvents = 3 };

struct MarkSynced {
  static constexpr int kTag = 5;
  std::string synced_at;  // time texts
  std::string from;
  std::string to;
  SyncedTable table = SyncedTable::Frames;
};

// One UI event ready for storage, in the binding order of the ui_events insert.
struct UiEventRow {
  std::string timestamp;  // time text
  std::optional<std::string> session_id;
  std::int64_t relative_ms = 0;
  std::string event_type;  // a UiEventType text
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::int32_t> delta_x;
  std::optional<std::int32_t> delta_y;
  std::optional<std::int32_t> button;
  std::optional<std::int32_t> click_count;
  std::optional<std::int32_t> key_code;
  std::optional<std::int32_t> modifiers;
  std::optional<std::string> text_content;
  std::optional<std::int32_t> text_length;
  std::optional<std::string> app_name;
  std::optional<std::int32_t> app_pid;
  std::optional<std::string> window_title;
  std::optional<std::string> browser_url;
  std::optional<std::string> element_role;
  std::optional<std::string> element_name;
  std::optional<std::string> element_value;
  std::optional<std::string> element_description;
  std::optional<std::string> element_automation_id;
  std::optional<std::string> element_bounds;
  std::optional<std::int64_t> frame_id;
};

struct InsertUiEvents {
  static constexpr int kTag = 6;
  std::vector<UiEventRow> events;
};

struct LinkUiEventToFrame {
  static constexpr int kTag = 7;
  std::int64_t ui_event_id = 0;
  std::int64_t frame_id = 0;
};

struct DeleteAudioChunks {
  static constexpr int kTag = 8;
  std::vector<std::int64_t> ids;  // their transcriptions go first, then the chunk rows
};

struct AttachFramesToVideoChunk {
  static constexpr int kTag = 9;
  std::vector<std::pair<std::int64_t, std::uint32_t>> frames;  // (frame_id, offset_index)
  std::int64_t video_chunk_id = 0;
};

struct ClearSnapshotPaths {
  static constexpr int kTag = 10;
  std::vector<std::int64_t> frame_ids;
};

struct InsertPipeExecution {
  static constexpr int kTag = 11;
  std::string pipe_name;
  std::string trigger_type;
  std::string model;
  std::string started_at;  // time text
  std::optional<std::string> provider;
};

// One positional value of ExecuteSql (an absent optional binds NULL).
using SqlParam = std::variant<std::string, std::optional<std::string>, std::int64_t, std::optional<std::int64_t>,
                              std::int32_t, std::optional<std::int32_t>>;

struct ExecuteSql {
  static constexpr int kTag = 12;
  std::string sql;  // exactly one statement: a fixed text of the caller; values only through params
  std::vector<SqlParam> params;
};

struct PrunePipeExecutions {
  static constexpr int kTag = 13;
  std::uint32_t keep_per_pipe = 0;
};

// The import kinds write another machine's records, stamped synced_at = now. Each replies with
// the new row's id (ImportOcrText: the frame's; ImportAudioTranscription: the audio chunk's),
// or 0 when a row with the record's sync id exists already (nothing written). ImportOcrText also
// fills frames.full_text where it is empty, as local OCR does.
struct ImportVideoFrame {
  static constexpr int kTag = 14;
  std::string sync_id;
  std::string machine_id;
  std::string timestamp;  // time text
  std::string device_name;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> browser_url;
  std::int64_t offset_index = 0;
};

struct ImportOcrText {
  static constexpr int kTag = 15;
  std::string text;
  std::string app_name;
  std::string sync_id;
  std::optional<std::string> window_name;
  std::int64_t frame_id = 0;
  bool focused = false;
};

struct ImportAudioTranscription {
  static constexpr int kTag = 16;
  std::optional<std::int64_t> speaker_id;
  std::string sync_id;
  std::string machine_id;
  std::string timestamp;  // time text
  std::string transcription;
  std::string device;
  bool is_input_device = false;
};

struct ImportAccessibilityFrame {
  static constexpr int kTag = 17;
  std::string sync_id;
  std::string machine_id;
  std::string timestamp;  // time text
  std::string app_name;
  std::string full_text;
  std::string window_name;
  std::optional<std::string> browser_url;
};

// A ui_events row as received from another machine, in the column order of its insert.
struct ImportUiEvent {
  static constexpr int kTag = 18;
  std::optional<std::int64_t> frame_id;
  std::string timestamp;  // time text
  std::string event_type;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> browser_url;
  std::optional<std::string> text_content;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::int32_t> key_code;
  std::optional<std::int32_t> modifiers;
  std::optional<std::string> element_role;
  std::optional<std::string> element_name;
  std::optional<std::string> session_id;
  std::optional<std::int32_t> relative_ms;  // NULL violates the column's NOT NULL: the op fails
  std::optional<std::int32_t> delta_x;
  std::optional<std::int32_t> delta_y;
  std::optional<std::int32_t> button;
  std::optional<std::int32_t> click_count;
  std::optional<std::int32_t> text_length;
  std::optional<std::int32_t> app_pid;
  std::optional<std::string> element_value;
  std::optional<std::string> element_description;
  std::optional<std::string> element_automation_id;
  std::optional<std::string> element_bounds;
  std::string sync_id;
  std::string machine_id;
};

struct InsertFrameElements {
  static constexpr int kTag = 19;
  std::optional<std::string> ocr_text_json;
  std::optional<std::string> accessibility_tree_json;
  std::int64_t frame_id = 0;
};

// The tables whose rows carry a sync id of their own (ocr_text by rowid).
enum class SyncIdTable { Frames = 0, OcrText = 1, AudioTranscriptions = 2, UiEvents = 3 };

// Gives each listed row its sync id unless it has one already (an id packed before keeps
// its first one). Replies with the number of rows changed; the caller reads the ids back.
struct AssignSyncIds {
  static constexpr int kTag = 20;
  SyncIdTable table = SyncIdTable::Frames;
  std::vector<std::pair<std::int64_t, std::string>> ids;  // (row id, sync id)
};

// Stamps exactly the listed rows that are still unsynced. Replies with the number stamped.
struct MarkSyncedIds {
  static constexpr int kTag = 21;
  SyncIdTable table = SyncIdTable::Frames;
  std::string synced_at;  // time text
  std::vector<std::int64_t> ids;
};

// A background rewrite of stored texts: each group runs in its own SAVEPOINT, and a group whose
// first statement changes no row (its guard, such as "the text read is still there") is rolled
// back and left out, as is a group with a failing statement. Secure delete is switched on for
// the connection first, so overwritten text is zeroed in the freed pages. Replies Ids: the
// indexes of the groups written. A group that breaks a constraint runs its `on_conflict` group
// instead, when it has one (its first statement the guard again); that one counts as written.
//
// `together`, when every group is one statement: statements that each do the work of many groups
// at once and return the key (first column) of every row they wrote, `keys[g]` being group g's.
// They run first, inside one savepoint; when one fails the savepoint is rolled back and the groups
// run one by one. A statement that feeds a full-text index through its triggers flushes the
// index's pending terms to a segment of their own, so one statement for many rows is one flush
// where a statement per row is many (about four times the writer's time on transcriptions).
struct GuardedUpdates {
  static constexpr int kTag = 22;
  std::vector<std::vector<ExecuteSql>> groups;
  std::vector<std::vector<ExecuteSql>> on_conflict;  // empty, or one (possibly empty) per group
  std::vector<ExecuteSql> together;
  std::vector<std::int64_t> keys;  // one per group when `together` is set
};

// In tag order: the index of a kind is its tag.
using WriteOp =
    std::variant<InsertAudioChunk, InsertAudioTranscription, InsertAudioChunkWithTranscription, InsertSnapshotFrame,
                 InsertVideoChunk, MarkSynced, InsertUiEvents, LinkUiEventToFrame, DeleteAudioChunks,
                 AttachFramesToVideoChunk, ClearSnapshotPaths, InsertPipeExecution, ExecuteSql, PrunePipeExecutions,
                 ImportVideoFrame, ImportOcrText, ImportAudioTranscription, ImportAccessibilityFrame, ImportUiEvent,
                 InsertFrameElements, AssignSyncIds, MarkSyncedIds, GuardedUpdates>;

int write_op_tag(const WriteOp& op);

struct WriteReply {
  enum class Kind { Id, Done, Ids, Changes };
  Kind kind = Kind::Done;
  std::int64_t id = 0;            // Kind::Id
  std::vector<std::int64_t> ids;  // Kind::Ids
  std::int64_t changes = 0;       // Kind::Changes: rows the statement changed (ExecuteSql, PrunePipeExecutions)

  static WriteReply make_id(std::int64_t id) { return {Kind::Id, id, {}}; }
  static WriteReply done() { return {Kind::Done, 0, {}}; }
  static WriteReply make_ids(std::vector<std::int64_t> ids) { return {Kind::Ids, 0, std::move(ids)}; }
  static WriteReply make_changes(std::int64_t n) { return {Kind::Changes, 0, {}, n}; }
  bool operator==(const WriteReply&) const = default;
};

// Runs one operation's statements on a connection inside an open transaction. The first
// failing statement ends it; what ran before stays in the transaction (the queue's
// savepoint removes it). InsertFrameElements never fails on its element rows.
DbResult<WriteReply> execute_write_op(Connection& conn, const WriteOp& op);

// A producer's time text in the stored form; text that does not parse comes back unchanged
// and is logged at warn.
std::string time_text_for_binding(std::string_view text);

// True when `sql` holds one statement and nothing after it but white space and comments.
DbResult<void> check_single_statement(Connection& conn, std::string_view sql);

}  // namespace vistrel::db
