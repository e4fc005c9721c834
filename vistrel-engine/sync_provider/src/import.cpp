#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::sync_provider {
namespace {

constexpr std::string_view kTarget = "vistrel_engine::sync_provider";

constexpr std::string_view kFrameIdBySyncId = "SELECT id FROM frames WHERE sync_id = ?";
constexpr std::string_view kFramesBySyncIds =
    "SELECT sync_id, id FROM frames WHERE sync_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kOcrExists = "SELECT 1 FROM ocr_text WHERE sync_id = ?";
constexpr std::string_view kTranscriptionExists = "SELECT 1 FROM audio_transcriptions WHERE sync_id = ?";
constexpr std::string_view kFrameExists = "SELECT 1 FROM frames WHERE sync_id = ?";
constexpr std::string_view kUiEventExists = "SELECT 1 FROM ui_events WHERE sync_id = ?";

using sync::SyncError;
using sync::SyncErrorKind;

// Two imports of one chunk (the download loop and the download route) would both pass a
// record's existence check; the unique sync-id indexes catch what slips past this.
runtime::Semaphore& import_gate() {
  static runtime::Semaphore gate(1);
  return gate;
}

SyncError failure(std::string_view step, const db::DbError& e) {
  return SyncError::make(SyncErrorKind::Database, fmt::format("{}: {}", step, e.to_string()));
}

// A frame found by its sync id (the "frame by sync id" shape: sync_id text, id integer).
struct FrameBySyncId {
  std::string sync_id;
  std::int64_t id = 0;
  static db::DbResult<FrameBySyncId> from_row(const db::Statement& s) {
    FrameBySyncId r;
    VISTREL_TRY(r.sync_id, s.get<std::string>(0));
    VISTREL_TRY(r.id, s.get<std::int64_t>(1));
    return r;
  }
};

class Importer {
 public:
  Importer(const db::DatabaseManager& db, const sync::SyncChunk& chunk) : db_(db), chunk_(chunk) {}

  // For each sync id, whether `sql` (one text argument) returns a row: the statement runs once per
  // id, all of them in one trip to the pool, so a re-import does not pay a hop per record.
  boost::asio::awaitable<db::DbResult<std::vector<bool>>> existing(std::string_view sql,
                                                                   const std::vector<const std::string*>& ids) const {
    std::vector<bool> found;
    if (ids.empty()) co_return found;
    auto job = [sql, &ids](db::Connection& c) -> db::DbResult<std::vector<bool>> {
      std::vector<bool> out;
      out.reserve(ids.size());
      for (const auto* id : ids) {
        VISTREL_TRY(auto st, c.cached(sql));
        st.bind_all(*id);
        VISTREL_TRY(auto row, db::fetch_optional<std::int64_t>(st));
        out.push_back(row.has_value());
      }
      return out;
    };
    co_return co_await db_.read_pool()->with_connection(std::move(job));
  }

  // The records of `list` whose sync id is usable, with whether each exists already.
  template <class Rec>
  boost::asio::awaitable<std::expected<std::vector<std::pair<const Rec*, bool>>, SyncError>> checked(
      const std::vector<Rec>& list, std::string_view sql, std::string_view step) {
    std::vector<const Rec*> records;
    std::vector<const std::string*> ids;
    for (const auto& r : list) {
      if (!usable(r.sync_id)) continue;
      records.push_back(&r);
      ids.push_back(&r.sync_id);
    }
    auto found = co_await existing(sql, ids);
    if (!found) co_return std::unexpected(failure(step, found.error()));
    std::vector<std::pair<const Rec*, bool>> out;
    out.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) out.emplace_back(records[i], (*found)[i]);
    co_return out;
  }

  // sync id -> local frames.id for the ids listed (none: no statement).
  boost::asio::awaitable<db::DbResult<std::unordered_map<std::string, std::int64_t>>> frame_ids(
      const std::vector<std::string>& sync_ids) const {
    std::unordered_map<std::string, std::int64_t> map;
    if (sync_ids.empty()) co_return map;
    std::string list;
    core::JsonWriter(list).value(sync_ids);
    auto job = [&list](db::Connection& c) -> db::DbResult<std::vector<FrameBySyncId>> {
      VISTREL_TRY(auto st, c.cached(kFramesBySyncIds));
      st.bind_all(list);
      return db::fetch_all<FrameBySyncId>(st);
    };
    VISTREL_CO_TRY(auto rows, co_await db_.read_pool()->with_connection(std::move(job)));
    for (auto& r : rows) map.emplace(std::move(r.sync_id), r.id);
    co_return map;
  }

  // Submits one op; the reply's id (0: a row with that sync id exists already).
  boost::asio::awaitable<db::DbResult<std::int64_t>> write(db::WriteOp op) const {
    VISTREL_CO_TRY(auto reply, co_await db_.submit(std::move(op)));
    co_return reply.id;
  }

  // Checks a record's sync id before anything is built from it ("cloud://" paths among others).
  bool usable(const std::string& sync_id) {
    if (is_canonical_sync_id(sync_id)) return true;
    // At most 40 characters of the remote text, cut between characters.
    std::size_t end = 0;
    for (int chars = 0; end < sync_id.size() && chars < 40; ++chars) {
      ++end;
      while (end < sync_id.size() && (static_cast<unsigned char>(sync_id[end]) & 0xC0) == 0x80) ++end;
    }
    log::warn(kTarget, "sync import: invalid sync_id '{}' skipped", core::utf8_lossy(sync_id.substr(0, end)));
    ++stats.skipped;
    return false;
  }

  boost::asio::awaitable<std::expected<void, SyncError>> frames() {
    VISTREL_CO_TRY(auto list, co_await checked(chunk_.frames, kFrameIdBySyncId, "failed to check frame"));
    for (const auto& [rec, found] : list) {
      const auto& f = *rec;
      if (found) {
        ++stats.skipped;
        continue;
      }
      db::ImportVideoFrame op{f.sync_id,  chunk_.machine_id, f.timestamp,   f.device_name,
                              f.app_name, f.window_name,     f.browser_url, f.offset_index};
      auto id = co_await write(db::WriteOp(std::move(op)));
      if (!id) co_return std::unexpected(failure("failed to insert frame", id.error()));
      if (*id == 0) {
        ++stats.skipped;
        continue;
      }
      ++stats.frames;
      co_await runtime::yield_now();
    }
    co_return std::expected<void, SyncError>{};
  }

  boost::asio::awaitable<std::expected<void, SyncError>> ocr() {
    std::vector<std::string> ids;
    ids.reserve(chunk_.frames.size());
    for (const auto& f : chunk_.frames) ids.push_back(f.sync_id);
    auto map = co_await frame_ids(ids);
    if (!map) co_return std::unexpected(failure("failed to get frame IDs", map.error()));
    std::unordered_map<std::string_view, const sync::FrameRecord*> records;
    for (const auto& f : chunk_.frames) records.emplace(f.sync_id, &f);
    // Records without their frame among the chunk's run no statement.
    std::vector<sync::OcrRecord> linked;
    for (const auto& o : chunk_.ocr_records) {
      if (map->contains(o.frame_sync_id)) {
        linked.push_back(o);
      } else {
        ++stats.skipped;
      }
    }
    VISTREL_CO_TRY(auto list, co_await checked(linked, kOcrExists, "failed to check OCR"));
    for (const auto& [rec, found] : list) {
      const auto& o = *rec;
      if (found) {
        ++stats.skipped;
        continue;
      }
      const auto local = map->find(o.frame_sync_id);
      const sync::FrameRecord* frame = nullptr;
      if (auto it = records.find(o.frame_sync_id); it != records.end()) frame = it->second;
      std::string app = o.app_name.value_or(frame && frame->app_name ? *frame->app_name : std::string());
      std::optional<std::string> window = o.window_name;
      if (!window && frame) window = frame->window_name;
      db::ImportOcrText op{o.text, std::move(app), o.sync_id, std::move(window), local->second, o.focused};
      auto id = co_await write(db::WriteOp(std::move(op)));
      if (!id) co_return std::unexpected(failure("failed to insert OCR", id.error()));
      if (*id == 0) {
        ++stats.skipped;
        continue;
      }
      ++stats.ocr;
      co_await runtime::yield_now();
    }
    co_return std::expected<void, SyncError>{};
  }

  boost::asio::awaitable<std::expected<void, SyncError>> transcriptions() {
    VISTREL_CO_TRY(auto list,
                   co_await checked(chunk_.transcriptions, kTranscriptionExists, "failed to check transcription"));
    for (const auto& [rec, found] : list) {
      const auto& t = *rec;
      if (found) {
        ++stats.skipped;
        continue;
      }
      // The carried speaker id names a row of the other machine's database.
      db::ImportAudioTranscription op{std::nullopt,    t.sync_id, chunk_.machine_id, t.timestamp,
                                      t.transcription, t.device,  t.is_input_device};
      auto id = co_await write(db::WriteOp(std::move(op)));
      if (!id) co_return std::unexpected(failure("failed to insert transcription", id.error()));
      if (*id == 0) {
        ++stats.skipped;
        continue;
      }
      ++stats.transcriptions;
      co_await runtime::yield_now();
    }
    co_return std::expected<void, SyncError>{};
  }

  boost::asio::awaitable<std::expected<void, SyncError>> accessibility() {
    VISTREL_CO_TRY(auto list,
                   co_await checked(chunk_.accessibility_records, kFrameExists, "failed to check accessibility frame"));
    for (const auto& [rec, found] : list) {
      const auto& a = *rec;
      if (found) {
        ++stats.skipped;
        continue;
      }
      db::ImportAccessibilityFrame op{a.sync_id,      chunk_.machine_id, a.timestamp,  a.app_name,
                                      a.text_content, a.window_name,     a.browser_url};
      auto id = co_await write(db::WriteOp(std::move(op)));
      if (!id) co_return std::unexpected(failure("failed to insert accessibility as frame", id.error()));
      if (*id == 0) {
        ++stats.skipped;
        continue;
      }
      ++stats.accessibility;
      co_await runtime::yield_now();
    }
    co_return std::expected<void, SyncError>{};
  }

  boost::asio::awaitable<std::expected<void, SyncError>> ui_events() {
    // frame_id names a row of the other database; the frame's sync id finds the local row.
    std::vector<std::string> linked;
    for (const auto& u : chunk_.ui_events)
      if (u.frame_sync_id) linked.push_back(*u.frame_sync_id);
    std::unordered_map<std::string, std::int64_t> frames;
    if (!linked.empty()) {
      auto map = co_await frame_ids(linked);
      if (!map) co_return std::unexpected(failure("failed to check ui_event", map.error()));
      frames = std::move(*map);
    }
    VISTREL_CO_TRY(auto list, co_await checked(chunk_.ui_events, kUiEventExists, "failed to check ui_event"));
    for (const auto& [rec, found] : list) {
      const auto& u = *rec;
      if (found) {
        ++stats.skipped;
        continue;
      }
      db::ImportUiEvent op;
      if (u.frame_sync_id) {
        if (auto it = frames.find(*u.frame_sync_id); it != frames.end()) op.frame_id = it->second;
      }
      op.timestamp = u.timestamp;
      op.event_type = u.event_type;
      op.app_name = u.app_name;
      op.window_title = u.window_title;
      op.browser_url = u.browser_url;
      op.text_content = u.text_content;
      op.x = u.x;
      op.y = u.y;
      op.key_code = u.key_code;
      op.modifiers = u.modifiers;
      op.element_role = u.element_role;
      op.element_name = u.element_name;
      op.session_id = u.session_id;
      op.relative_ms = u.relative_ms;
      op.delta_x = u.delta_x;
      op.delta_y = u.delta_y;
      op.button = u.button;
      op.click_count = u.click_count;
      op.text_length = u.text_length;
      op.app_pid = u.app_pid;
      op.element_value = u.element_value;
      op.element_description = u.element_description;
      op.element_automation_id = u.element_automation_id;
      op.element_bounds = u.element_bounds;
      op.sync_id = u.sync_id;
      op.machine_id = chunk_.machine_id;
      auto id = co_await write(db::WriteOp(std::move(op)));
      if (!id) co_return std::unexpected(failure("failed to insert ui_event", id.error()));
      if (*id == 0) {
        ++stats.skipped;
        continue;
      }
      ++stats.ui_events;
      co_await runtime::yield_now();
    }
    co_return std::expected<void, SyncError>{};
  }

  ImportStats stats;

 private:
  const db::DatabaseManager& db_;
  const sync::SyncChunk& chunk_;
};

}  // namespace

bool is_canonical_sync_id(std::string_view t) noexcept {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

EngineSyncProvider::EngineSyncProvider(std::string machine_id, std::shared_ptr<db::DatabaseManager> db)
    : machine_id_(std::move(machine_id)), db_(std::move(db)) {}

boost::asio::awaitable<std::expected<ImportStats, SyncError>> EngineSyncProvider::import_chunk(
    const sync::SyncChunk& chunk) const {
  if (chunk.machine_id == machine_id_) {
    log::debug(kTarget, "skipping own chunk from machine {}", machine_id_);
    ImportStats own;
    own.skipped = sync::sync_chunk_record_count(chunk);
    co_return own;
  }
  auto permit = co_await import_gate().acquire();
  (void)permit;
  Importer run(*db_, chunk);
  VISTREL_CO_TRY_VOID(co_await run.frames());
  VISTREL_CO_TRY_VOID(co_await run.ocr());
  VISTREL_CO_TRY_VOID(co_await run.transcriptions());
  VISTREL_CO_TRY_VOID(co_await run.accessibility());
  VISTREL_CO_TRY_VOID(co_await run.ui_events());
  co_return run.stats;
}

boost::asio::awaitable<std::expected<ImportStats, SyncError>> EngineSyncProvider::import_blobs(
    const std::vector<sync::DecryptedBlob>& blobs) const {
  ImportStats total;
  std::size_t index = 0;
  for (const auto& blob : blobs) {
    ++index;
    switch (blob.blob_type) {
      case sync::BlobType::ocr:
      case sync::BlobType::transcripts:
      case sync::BlobType::accessibility:
      case sync::BlobType::input:
        break;
      default:
        continue;
    }
    const std::string_view text(reinterpret_cast<const char*>(blob.data.data()), blob.data.size());
    auto chunk = sync::read_sync_chunk(text);
    if (!chunk) {
      log::warn(kTarget, "sync download: skipping unreadable chunk {}: {}", index, chunk.error().to_string());
      continue;
    }
    VISTREL_CO_TRY(auto stats, co_await import_chunk(*chunk));
    total += stats;
  }
  co_return total;
}

}  // namespace vistrel::engine::sync_provider
