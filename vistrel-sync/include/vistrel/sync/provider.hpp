#pragma once
// Where the sync service gets its upload data and where it reports what went up. The service
// knows neither tables nor rows: it asks for pending chunks of a kind, uploads them and hands
// each uploaded chunk back to be stamped.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/sync/blob_type.hpp"
#include "vistrel/sync/error.hpp"

namespace vistrel::sync {

// One chunk ready for upload.
struct PendingChunk {
  std::string data;  // the serialised chunk: the blob's plaintext bytes
  std::string time_start;
  std::string time_end;
  std::optional<std::string> search_text;  // the words the upload derives search tokens from
  // The ids of the main-table rows the chunk carries, oldest first. Never sent; mark_synced
  // stamps exactly these rows. A chunk holding `limit` of them is full: more may be waiting.
  std::vector<std::int64_t> row_ids;
};

class SyncDataProvider {
 public:
  virtual ~SyncDataProvider() = default;

  // At most one chunk of at most `limit` unsynced rows of `kind`, oldest first; empty when the
  // kind is not served or nothing is pending. Errors: Database with the failing step's text.
  virtual boost::asio::awaitable<std::expected<std::vector<PendingChunk>, SyncError>> get_pending_chunks(
      BlobType kind, std::uint64_t limit) = 0;

  // Stamps the rows of an uploaded chunk as synced. `chunk` must stay valid until the call
  // ends. Errors: Database.
  virtual boost::asio::awaitable<std::expected<void, SyncError>> mark_synced(BlobType kind, const PendingChunk& chunk,
                                                                             std::string blob_id) = 0;
};

}  // namespace vistrel::sync
