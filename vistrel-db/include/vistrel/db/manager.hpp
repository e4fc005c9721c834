#pragma once
// DatabaseManager: the one shared handle to db.sqlite — read and write pools, the write lock,
// the heavy-read semaphore and the write queue — plus the maintenance and small write
// operations that live with it.
// The records, queries and write operations it names are only declared here: callers include
// queries.hpp, records.hpp, record_types.hpp and write_queue.hpp for what they use.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/db/write_queue_settings.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::runtime {
class Semaphore;
namespace mpsc {
template <class T>
class Sender;
}
}  // namespace vistrel::runtime

namespace vistrel::db {

class Connection;
class ConnectionPool;
struct Migration;
// write_queue.hpp
struct PendingWrite;
using WriteQueueSender = runtime::mpsc::Sender<PendingWrite>;
// transcription.hpp
struct TranscriptionOutcome;
// records.hpp
enum class TagContentType;
struct OcrEngine;
struct MeetingRecord;
struct MeetingTranscriptSegment;
struct KeywordFrameRow;
struct KeywordFrameTextRow;
// record_types.hpp
enum class Order;
struct SearchResult;
struct OCRResult;
struct UiContent;
struct UiEventRecord;
struct AudioResult;
struct TimeSeriesChunk;
struct MemoryRecord;
struct Speaker;
struct TextPosition;
// queries.hpp
enum class EvictableTable;
struct SearchParams;
struct CountParams;
struct AudioSearchParams;
struct MemoryFilter;
struct MemoryListArgs;
struct AudioWithTranscriptionRow;
// meetings.hpp
struct NewMeeting;
struct NewLiveSegment;
struct MeetingListFilter;
struct MeetingMergeOutcome;
struct MeetingSplitOutcome;
// speaker_edits.hpp
struct SpeakerAssignment;
struct SpeakerReassignment;
struct SpeakerUndo;
struct SpeakerDeletion;

}  // namespace vistrel::db

namespace vistrel::db {

struct DbConfig {
  // Declared so DbConfig is no aggregate: g++ 12 destroys an aggregate temporary in a co_await
  // twice, and `open(path)` takes its default config that way.
  DbConfig() = default;

  std::uint64_t mmap_bytes = 0;
  std::uint64_t cache_kb = 64000;
  std::uint32_t read_pool_max = 27;
  std::uint32_t read_pool_min = 3;
  std::uint32_t write_pool_max = 8;

  // Tuning that callers normally leave alone (tests shorten them).
  std::chrono::milliseconds busy_timeout{5000};
  std::chrono::milliseconds read_acquire_timeout{5000};
  std::chrono::milliseconds write_acquire_timeout{10'000};
  std::chrono::milliseconds integrity_check_delay{10'000};
  TxSettings tx;
  WriteQueueSettings write_queue;
  // The migration list to run (null: the embedded one).
  std::shared_ptr<const std::vector<Migration>> migrations;
  // The SQLite VFS every connection opens through (empty: the default); tests name a
  // fault-injecting one.
  std::string vfs;
  // How long suspend() waits for leased connections to come back.
  std::chrono::milliseconds suspend_lease_wait{30'000};
};

// The sizing row of a device tier ("high", "mid"/"medium", "low", compared without regard to
// case); an absent or unknown tier gives "high".
DbConfig db_config_for_tier(std::optional<std::string_view> tier);

struct CheckpointResult {
  std::int32_t busy = 0;          // 1 when the checkpoint could not finish
  std::int32_t log = 0;           // pages in the WAL
  std::int32_t checkpointed = 0;  // pages written back
  bool operator==(const CheckpointResult&) const = default;
};

// Fields of a meeting that an update changes; absent ones stay.
struct MeetingUpdate {
  std::optional<std::string> meeting_start;
  std::optional<std::string> meeting_end;
  std::optional<std::string> title;
  std::optional<std::string> attendees;
  std::optional<std::string> note;
  std::optional<std::string> meeting_app;
};
// "UPDATE meetings SET a = ?, b = ? WHERE id = ?3"; nothing when no field is present.
std::optional<std::string> build_meeting_update_sql(const MeetingUpdate& update);

// Blocking helpers on one connection (the manager runs them on its read pool).
DbResult<CheckpointResult> wal_checkpoint_truncate(Connection& conn);
DbResult<std::string> quick_check(Connection& conn);

// The background tasks; they hold the pool, never the manager.
boost::asio::awaitable<void> startup_integrity_check(std::shared_ptr<ConnectionPool> read_pool, std::string db_path,
                                                     std::chrono::milliseconds delay);
// The periodic checkpoint ends once `stop` is cancelled; a checkpoint already running finishes
// (and logs) first.
boost::asio::awaitable<void> wal_checkpoint_task(std::shared_ptr<ConnectionPool> read_pool,
                                                 runtime::CancellationToken stop = {});

struct MachineDeletion {
  std::uint64_t frames = 0, ocr = 0, audio_transcriptions = 0, audio_chunks = 0, video_chunks = 0, ui_events = 0;
  std::vector<std::string> video_paths;  // unreferenced chunks, then snapshots
  std::vector<std::string> audio_paths;
};

struct MediaEviction {
  std::uint64_t video_chunks = 0, audio_chunks = 0, snapshots = 0;
  std::vector<std::string> video_paths, audio_paths, snapshot_paths;
};

class DatabaseManager : public std::enable_shared_from_this<DatabaseManager> {
 public:
  // Opens (creating when needed) the database at `path`, migrates it and starts the writer
  // and the start-up integrity check. Runs on the runtime; SQLite work goes to its blocking
  // pool. On failure nothing is left running.
  static boost::asio::awaitable<DbResult<std::shared_ptr<DatabaseManager>>> open(std::string path,
                                                                                 DbConfig config = {});

  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  const std::string& path() const { return path_; }
  const DbConfig& config() const { return config_; }
  std::shared_ptr<ConnectionPool> read_pool() const;
  std::shared_ptr<ConnectionPool> write_pool() const;
  std::shared_ptr<runtime::Semaphore> write_semaphore() const;
  std::shared_ptr<runtime::Semaphore> heavy_read_semaphore() const;
  // A copy of the queue's sending half; nothing after close(). A copy kept alive holds the
  // queue open, so prefer submit().
  std::optional<WriteQueueSender> write_queue() const;

  // write_queue_submit on this manager's queue; pool_closed after close().
  boost::asio::awaitable<DbResult<WriteReply>> submit(WriteOp op) const;
  // One fixed statement with bound values through the write queue (ExecuteSql); the number of
  // rows it changed.
  boost::asio::awaitable<DbResult<std::int64_t>> execute_queued(std::string sql, std::vector<SqlParam> params) const;

  // Attaches the tags to a frame or an audio chunk, all or none.
  boost::asio::awaitable<DbResult<void>> add_tags(std::int64_t id, TagContentType type,
                                                  std::vector<std::string> tags) const;
  // The number of deleted rows (0 or 1).
  boost::asio::awaitable<DbResult<std::int64_t>> delete_meeting(std::int64_t id) const;
  boost::asio::awaitable<DbResult<void>> update_meeting(std::int64_t id, MeetingUpdate update) const;
  // Stores a frame's OCR result; fills frames.full_text only where it is NULL or ''.
  boost::asio::awaitable<DbResult<void>> insert_ocr_text(std::int64_t frame_id, std::string text, std::string text_json,
                                                         OcrEngine engine) const;

  // Records the outcome of one transcription attempt of a chunk (rows replaced for text,
  // status, attempt count, time and reason always); defined in transcription.cpp.
  boost::asio::awaitable<DbResult<void>> update_transcription_result(std::int64_t audio_chunk_id,
                                                                     TranscriptionOutcome outcome,
                                                                     std::string transcription_engine,
                                                                     std::string device, bool is_input_device,
                                                                     UtcTime timestamp) const;

  // ---- read queries (search.cpp, search_count.cpp, audio_search.cpp, timeline.cpp,
  // memories_query.cpp, reads.cpp). Arguments are read in place for the whole call: keep them
  // alive and name them before co_await (never a temporary inside the co_await expression).
  // A cancellation of the caller interrupts the running statements.

  // The content search: hits newest first, cut to the page. A small page runs its parts on one
  // connection, one after the other; a larger one runs them side by side.
  boost::asio::awaitable<DbResult<std::vector<SearchResult>>> search(const SearchParams& p) const;
  // Frame text (takes a heavy-read permit), paged in SQL.
  boost::asio::awaitable<DbResult<std::vector<OCRResult>>> search_ocr(const SearchParams& p, std::uint32_t limit,
                                                                      std::uint32_t offset) const;
  // Frames holding accessibility elements with the given on-screen flag.
  boost::asio::awaitable<DbResult<std::vector<UiContent>>> search_ui_elements(
      const std::string& query, bool on_screen, std::optional<UtcTime> start_time, std::optional<UtcTime> end_time,
      const std::optional<std::string>& app_name, const std::optional<std::string>& window_name, std::uint32_t limit,
      std::uint32_t offset) const;
  // Frames with accessibility text.
  boost::asio::awaitable<DbResult<std::vector<UiContent>>> search_accessibility_text(
      const std::string& query, const std::optional<std::string>& app_name,
      const std::optional<std::string>& window_name, std::optional<UtcTime> start_time, std::optional<UtcTime> end_time,
      std::uint32_t limit, std::uint32_t offset) const;
  boost::asio::awaitable<DbResult<std::vector<UiEventRecord>>> search_ui_events(const SearchParams& p,
                                                                                std::uint32_t limit,
                                                                                std::uint32_t offset) const;
  boost::asio::awaitable<DbResult<std::vector<AudioResult>>> search_audio(const AudioSearchParams& p) const;
  boost::asio::awaitable<DbResult<std::vector<AudioResult>>> search_meeting_segments(const AudioSearchParams& p) const;
  // (recorded hits, meeting-segment hits), run concurrently.
  boost::asio::awaitable<DbResult<std::pair<std::vector<AudioResult>, std::vector<AudioResult>>>>
  search_audio_and_meetings(const AudioSearchParams& p) const;

  // The total beside a search page, its parts in order on one connection.
  boost::asio::awaitable<DbResult<std::int64_t>> count_search_results(const CountParams& p) const;
  // Both of a search request: for a small page on one connection, in order (queries of a few
  // milliseconds, where hand-offs cost more than running side by side saves); else side by side.
  boost::asio::awaitable<DbResult<std::pair<std::vector<SearchResult>, std::int64_t>>> search_and_count(
      const SearchParams& search, const CountParams& count) const;
  boost::asio::awaitable<DbResult<std::int64_t>> count_accessibility_elements(
      const std::string& query, bool on_screen, std::optional<UtcTime> start_time, std::optional<UtcTime> end_time,
      const std::optional<std::string>& app_name, const std::optional<std::string>& window_name) const;

  // Frames of [start, end] with their text and the audio around them (takes a heavy permit).
  boost::asio::awaitable<DbResult<TimeSeriesChunk>> timeline_range_query(UtcTime start_time, UtcTime end_time) const;

  boost::asio::awaitable<DbResult<std::vector<MemoryRecord>>> list_memories(const MemoryListArgs& args) const;
  boost::asio::awaitable<DbResult<std::int64_t>> count_memories(const MemoryFilter& filter) const;
  // row_not_found when there is no such memory.
  boost::asio::awaitable<DbResult<MemoryRecord>> get_memory(std::int64_t id) const;

  // row_not_found when missing; retries broken connections (3 attempts).
  boost::asio::awaitable<DbResult<MeetingRecord>> get_meeting_by_id(std::int64_t id) const;
  boost::asio::awaitable<DbResult<Speaker>> get_speaker_by_id(std::int64_t id) const;
  // The frame's OCR words as text positions; empty when missing or unreadable.
  boost::asio::awaitable<DbResult<std::vector<TextPosition>>> get_ocr_text_json(std::int64_t frame_id) const;
  // (accessibility_text, accessibility_tree_json); both absent for a missing frame.
  boost::asio::awaitable<DbResult<std::pair<std::optional<std::string>, std::optional<std::string>>>>
  get_frame_accessibility_data(std::int64_t frame_id) const;
  // The first ocr_text row's text_json of the frame; none for no row or NULL.
  boost::asio::awaitable<DbResult<std::optional<std::string>>> get_frame_text_json(std::int64_t frame_id) const;
  boost::asio::awaitable<DbResult<std::vector<AudioWithTranscriptionRow>>> get_audio_with_transcriptions(
      UtcTime start_time, UtcTime end_time) const;
  // Clears file_path and stamps evicted_at of the rows, inside the caller's transaction (which
  // stays open after an error).
  static boost::asio::awaitable<DbResult<std::int64_t>> mark_media_evicted(ImmediateTx& tx, EvictableTable table,
                                                                           std::vector<std::int64_t> ids);
  // The keyword search's frame reads (keyword_search.cpp). Empty `query`: no text condition;
  // an empty `app_names` list: no app condition. Grouping: at most `per_app_cap` frames per app
  // (none: no cap), no text or positions. Text positions: the frame's text and OCR words.
  boost::asio::awaitable<DbResult<std::vector<KeywordFrameRow>>> search_for_grouping(
      const std::string& query, std::optional<UtcTime> start_time, std::optional<UtcTime> end_time,
      const std::vector<std::string>& app_names, bool fuzzy, Order order, std::optional<std::uint32_t> per_app_cap,
      std::uint32_t limit, std::uint32_t offset) const;
  boost::asio::awaitable<DbResult<std::vector<KeywordFrameTextRow>>> search_with_text_positions(
      const std::string& query, std::optional<UtcTime> start_time, std::optional<UtcTime> end_time,
      const std::vector<std::string>& app_names, bool fuzzy, Order order, std::uint32_t limit,
      std::uint32_t offset) const;
  // ---- end of read queries

  // ---- meetings (meetings.cpp; records in meetings.hpp). Reads go to the read pool, writes
  // through ImmediateTx; times written or bound are the canonical text of the runtime's clock.

  // The open meeting (highest id), and the open meeting with this id; none when there is none.
  // Both retry broken connections (3 attempts, as get_meeting_by_id).
  boost::asio::awaitable<DbResult<std::optional<MeetingRecord>>> get_most_recent_active_meeting() const;
  boost::asio::awaitable<DbResult<std::optional<MeetingRecord>>> get_active_meeting_by_id(std::int64_t id) const;
  // Inserts an open meeting; the new id. A second open meeting fails on idx_meetings_single_open.
  boost::asio::awaitable<DbResult<std::int64_t>> insert_meeting(NewMeeting meeting) const;
  // Sets meeting_end (normalised) and end_reason (NULL when none); an unknown id changes nothing.
  boost::asio::awaitable<DbResult<void>> end_meeting(std::int64_t id, std::string end_time,
                                                     std::optional<std::string> end_reason) const;
  // Appends what was typed and the documents edited during the meeting to its note (nothing when
  // there is neither). With `remove_pii` the password pass runs over the typed text before it is
  // cut. Section reads that fail leave their section out; the note's read and update report.
  boost::asio::awaitable<DbResult<void>> enrich_meeting_note(std::int64_t id, bool remove_pii) const;
  // Opens an ended meeting again (meeting_end and end_reason NULL).
  boost::asio::awaitable<DbResult<void>> reopen_meeting(std::int64_t id) const;
  // Output audio (an output-device transcription, or a chunk whose path holds "(output)" in any
  // case) stamped within the last `seconds`.
  boost::asio::awaitable<DbResult<bool>> has_recent_output_audio(std::int64_t seconds) const;
  // Stores one live segment with INSERT OR IGNORE on the unique key (meeting, provider, item,
  // device, type): the new row's id, 0 when a row with that key exists or the trimmed
  // transcript is empty (then the database is not touched).
  boost::asio::awaitable<DbResult<std::int64_t>> insert_meeting_transcript_segment(NewLiveSegment segment) const;
  // Newest meeting_start first, paged; retries broken connections as get_meeting_by_id.
  boost::asio::awaitable<DbResult<std::vector<MeetingRecord>>> list_meetings(MeetingListFilter filter) const;
  // The meeting's live segments and the background transcriptions of its window that no live
  // segment of the same direction covers (15 s), in time order. One statement, no retry.
  boost::asio::awaitable<DbResult<std::vector<MeetingTranscriptSegment>>> get_meeting_transcript(std::int64_t id) const;
  // Merges the meetings into the smallest id among those that exist, in one transaction: merged
  // times, title, attendees and note; the others' live segments move to it before they go.
  // row_not_found when none of the ids exists. Fewer than 2 ids is the caller's check.
  boost::asio::awaitable<DbResult<MeetingMergeOutcome>> merge_meetings(std::vector<std::int64_t> ids) const;
  // Splits an ended meeting at `at` (RFC 3339, stored canonical) into itself and a new "split"
  // meeting, in one transaction. `at` must lie strictly between start and end as instants
  // (protocol error, split_point_message); a missing id is row_not_found; an open meeting changes
  // nothing and says so.
  boost::asio::awaitable<DbResult<MeetingSplitOutcome>> split_meeting(std::int64_t id, std::string at) const;

  // ---- the speaker routes' lists and edits (speaker_edits.cpp). Lists run on the read pool,
  // edits in ImmediateTx transactions of their own.

  // Unnamed (NULL or empty name), unflagged speakers with samples of local audio in their
  // metadata, the most transcriptions first; a non-empty `speaker_ids` keeps only those.
  boost::asio::awaitable<DbResult<std::vector<Speaker>>> get_unnamed_speakers(
      std::uint32_t limit, std::uint32_t offset, std::optional<std::vector<std::int64_t>> speaker_ids) const;
  // One entry (the smallest id) per distinct unflagged name starting with `name` under LIKE's
  // rules, by name, with the samples of every speaker of that name.
  boost::asio::awaitable<DbResult<std::vector<Speaker>>> search_speakers(std::string name) const;
  // The speaker, its transcriptions and embeddings, and the chunks only it spoke in, in one
  // transaction; meeting transcript segments lose the id. A missing id changes nothing.
  boost::asio::awaitable<DbResult<SpeakerDeletion>> delete_speaker(std::int64_t speaker_id) const;
  // Succeeds for an id that names no speaker.
  boost::asio::awaitable<DbResult<void>> mark_speaker_as_hallucination(std::int64_t speaker_id) const;
  // Attributes the chunk's transcriptions to the unflagged speaker of that name (made when
  // there is none), hands it one embedding of the chunk's earlier speaker and, with
  // `propagate_similar`, absorbs the unnamed unflagged speakers whose voices mostly lie near it.
  // A chunk without transcriptions is row_not_found; a blank name is refused (protocol).
  boost::asio::awaitable<DbResult<SpeakerReassignment>> reassign_speaker(std::int64_t audio_chunk_id,
                                                                         std::string new_speaker_name,
                                                                         bool propagate_similar) const;
  // Sets each transcription back to its old speaker (0: none), recreating missing speakers with
  // an empty name, in one transaction; an id no speaker ever had refuses the whole list.
  boost::asio::awaitable<DbResult<SpeakerUndo>> undo_speaker_reassign(std::vector<SpeakerAssignment> assignments) const;

  // Removes every row recorded under `machine_id` (matched exactly) in one write transaction.
  // The media paths those rows held are returned so the caller removes the files after the
  // commit; frame snapshots and unreferenced video chunks go in `video_paths`.
  boost::asio::awaitable<DbResult<MachineDeletion>> delete_by_machine_id(std::string machine_id) const;
  // Clears the media references lying wholly inside [start, end] in one write transaction and
  // returns the counts and the paths to remove once it has committed.
  boost::asio::awaitable<DbResult<MediaEviction>> evict_media_in_range(UtcTime start, UtcTime end) const;
  // The paths evict_media_in_range would select, read on the pool without a transaction.
  boost::asio::awaitable<DbResult<MediaEviction>> preview_media_in_range(UtcTime start, UtcTime end) const;

  boost::asio::awaitable<DbResult<CheckpointResult>> wal_checkpoint() const;
  // A consistent copy of the whole database into `target` (VACUUM INTO, path bound); fails
  // when the target exists and is not empty.
  boost::asio::awaitable<DbResult<void>> backup_to(std::string target) const;
  // Starts the periodic TRUNCATE checkpoint (every 300 s, first at once). Once per run. Cancel
  // `stop`, then join the handle, to end it before close(); dropping the handle detaches it.
  runtime::JoinHandle<void> start_wal_checkpoint_task(runtime::CancellationToken stop = {}) const;
  // A read-only connection of its own (for the raw-SQL guard, which adds its hooks).
  boost::asio::awaitable<DbResult<Connection>> open_read_only_connection() const;

  // Drains the write queue, checkpoints (TRUNCATE) and closes both pools. Later submits and
  // acquires fail with pool_closed. Idempotent.
  boost::asio::awaitable<DbResult<void>> close();
  bool is_closed() const;

  // Lets go of the database file for the vault: drains the write queue, waits (up to
  // suspend_lease_wait) for leased connections, checkpoints (TRUNCATE) and closes every
  // connection. Meanwhile submits and acquires fail at once with `suspended` and the periodic
  // checkpoint skips; the pools stay the same objects, so their holders work again after
  // resume(). On a time-out the database is resumed and the error returned. Idempotent.
  boost::asio::awaitable<DbResult<void>> suspend();
  // Reopens with the open steps (file bootstrap, checkpoint, schema, quick check) and restarts
  // the writer. On failure the manager stays suspended.
  boost::asio::awaitable<DbResult<void>> resume();
  bool is_suspended() const;
  // A manager that opens nothing until resume() (the engine's start with a locked vault).
  static std::shared_ptr<DatabaseManager> create_suspended(std::string path, DbConfig config = {});

 private:
  struct Core {
    std::shared_ptr<ConnectionPool> read_pool;
    std::shared_ptr<ConnectionPool> write_pool;
    std::shared_ptr<runtime::Semaphore> write_semaphore;
    std::shared_ptr<runtime::Semaphore> heavy_read_semaphore;
    // Shared, so a submit holds the sending half without copying it (a copy takes the
    // channel's lock); the channel closes once close() and the last submit let go.
    std::shared_ptr<WriteQueueSender> write_queue;
    runtime::JoinHandle<void> writer;
  };

  DatabaseManager(std::string path, DbConfig config);
  static boost::asio::awaitable<DbResult<Core>> start_core(const std::string& path, const DbConfig& config);
  static boost::asio::awaitable<void> stop_core(Core& core);
  static void start_writer(Core& core, const std::string& path, const DbConfig& config);

  std::string path_;
  DbConfig config_;
  std::optional<runtime::Handle> runtime_;  // where background tasks started later run
  mutable std::mutex mu_;
  Core core_;
  bool closed_ = false;
  bool suspended_ = false;
};

}  // namespace vistrel::db
