#pragma once
// The background-transcription backlog: chunks still "pending", under the attempt limit,
// captured inside [start, end] (both bound in the stored time form) and not in the cloud
// archive. The count and the list are two separate reads on the pool; the drop is one
// ImmediateTx whose first statement checks that the chunk still waits, so a writer that finished
// the chunk while the drop waited for the write lock wins. Kept beside DatabaseManager (which
// most of the tree includes) rather than in it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::db {

class DatabaseManager;

struct BacklogWindow {
  UtcTime start{};
  UtcTime end{};
  std::int64_t max_attempts = 5;
};

struct BacklogSummary {
  std::int64_t count = 0;
  std::optional<std::string> oldest_timestamp;
};

struct BacklogChunkRow {
  std::int64_t id = 0;
  std::string file_path;
  UtcTime timestamp{};
};

// Where dropping a chunk failed: the waiting check, or the transaction and its deletes.
enum class BacklogDropStage : std::uint8_t { verify, drop };
struct BacklogDropFailure {
  BacklogDropStage stage = BacklogDropStage::drop;
  DbError error;
};

boost::asio::awaitable<DbResult<BacklogSummary>> count_backlog_chunks(const DatabaseManager& db, BacklogWindow window);
// The oldest `limit` waiting chunks, oldest first.
boost::asio::awaitable<DbResult<std::vector<BacklogChunkRow>>> list_backlog_chunks(const DatabaseManager& db,
                                                                                   BacklogWindow window,
                                                                                   std::int64_t limit);
// Deletes the chunk's transcriptions, then the chunk row; false: it no longer waits and nothing
// was deleted. Files are not touched.
boost::asio::awaitable<std::expected<bool, BacklogDropFailure>> drop_backlog_chunk(const DatabaseManager& db,
                                                                                   std::int64_t id,
                                                                                   BacklogWindow window);

}  // namespace vistrel::db
