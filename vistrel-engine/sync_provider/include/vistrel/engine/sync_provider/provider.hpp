#pragma once
// The engine's side of cloud sync. Upload: the source of this machine's pending chunks, read
// from the unsynced rows and stamped by row id once uploaded. Download: import_chunk writes
// another machine's records as rows of the local database, recognised by their sync ids,
// stamped as synced (never uploaded again) and pointing at "cloud://<sync id>" placeholder media.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/sync/chunk.hpp"
#include "vistrel/sync/crypto.hpp"
#include "vistrel/sync/error.hpp"
#include "vistrel/sync/provider.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine::sync_provider {

struct ImportStats {
  std::uint64_t frames = 0;
  std::uint64_t ocr = 0;
  std::uint64_t transcriptions = 0;
  std::uint64_t accessibility = 0;
  std::uint64_t ui_events = 0;
  // Not written: present already, an OCR record without its frame, a frame whose placeholder
  // media row was not made, a record whose sync id is not a canonical UUID.
  std::uint64_t skipped = 0;

  // What callers report as records imported.
  std::uint64_t imported() const { return frames + ocr + transcriptions + accessibility + ui_events; }
  bool operator==(const ImportStats&) const = default;
  ImportStats& operator+=(const ImportStats& o) {
    frames += o.frames;
    ocr += o.ocr;
    transcriptions += o.transcriptions;
    accessibility += o.accessibility;
    ui_events += o.ui_events;
    skipped += o.skipped;
    return *this;
  }
};

// 36 characters, lower-case hexadecimal digits with hyphens at 8, 13, 18 and 23.
bool is_canonical_sync_id(std::string_view text) noexcept;

class EngineSyncProvider final : public sync::SyncDataProvider {
 public:
  EngineSyncProvider(std::string machine_id, std::shared_ptr<db::DatabaseManager> db);

  const std::string& machine_id() const { return machine_id_; }
  const std::shared_ptr<db::DatabaseManager>& db() const { return db_; }

  // Serves ocr (frames whose text is not from the accessibility tree, with their OCR rows),
  // transcripts, accessibility and input; any other kind gives nothing without a query. Each
  // record keeps the sync id it got the first time it was packed, so a chunk packed again
  // (its upload or stamp failed) carries the same ids. Errors: Database "failed to query
  // frames: {}" (and OCR, transcriptions, accessibility frames, ui_events), "failed to assign
  // sync ids: {}", "failed to serialize chunk: {}".
  boost::asio::awaitable<std::expected<std::vector<sync::PendingChunk>, sync::SyncError>> get_pending_chunks(
      sync::BlobType kind, std::uint64_t limit) override;

  // Stamps synced_at on the chunk's rows that are still unsynced, by id; other kinds write
  // nothing. Errors: Database "failed to mark {frames|transcriptions|accessibility|ui_events}
  // synced: {}".
  boost::asio::awaitable<std::expected<void, sync::SyncError>> mark_synced(sync::BlobType kind,
                                                                           const sync::PendingChunk& chunk,
                                                                           std::string blob_id) override;

  // Writes the chunk's records: frames, then OCR texts (linked to the chunk's frames through
  // frame_sync_id), transcriptions, accessibility frames and UI events (linked to a local frame
  // through frame_sync_id when one carries that sync id, else NULL; speaker ids are another
  // database's rows and are stored NULL). A chunk of this machine touches nothing and counts
  // every record as skipped. Imports run one at a time in the process. The first failing
  // statement ends the import with Database "<step>: <database error>"; rows written before it
  // stay, and a later import of the chunk goes on from there.
  boost::asio::awaitable<std::expected<ImportStats, sync::SyncError>> import_chunk(const sync::SyncChunk& chunk) const;

  // Imports the downloaded blobs that carry chunks (ocr, transcripts, accessibility, input), in
  // order, and adds up their stats. A blob that does not read as a chunk is logged and passed
  // over ("sync download: skipping unreadable chunk {}: {}"); an import error ends the run.
  boost::asio::awaitable<std::expected<ImportStats, sync::SyncError>> import_blobs(
      const std::vector<sync::DecryptedBlob>& blobs) const;

 private:
  std::string machine_id_;
  std::shared_ptr<db::DatabaseManager> db_;
};

}  // namespace vistrel::engine::sync_provider
