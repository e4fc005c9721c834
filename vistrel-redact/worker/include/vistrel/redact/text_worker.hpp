#pragma once
// The background text redaction worker: goes through every stored text, newest first, and
// overwrites what is still raw with the redactor's output. Reads run on the read pool; each
// batch is written back through the write queue, a few rows per operation, each row whole or
// not at all, and a row whose text changed since it was read is left pending. While it runs its
// writes delete securely, and after a drain the touched full-text indexes are optimized and the
// WAL truncated, so no raw copy stays.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/redact/redaction.hpp"
#include "vistrel/redact/worker_control.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::redact {

// The units of work; the names are what the logs print.
enum class RedactionTable : std::uint8_t {
  Ocr,
  AudioTranscription,
  Accessibility,
  UiEvents,
  Clipboard,
  LiveSegments,
  MeetingNotes,
};
std::string_view redaction_table_name(RedactionTable table);
// Every unit, in the order the worker visits them at start-up.
const std::vector<RedactionTable>& all_redaction_tables();
// "[Ocr, AudioTranscription, ...]"
std::string redaction_table_list(const std::vector<RedactionTable>& tables);

struct TextWorkerConfig {
  std::vector<RedactionTable> tables = all_redaction_tables();
  runtime::Duration busy_interval = std::chrono::milliseconds(50);
  runtime::Duration idle_interval = std::chrono::seconds(5);
  std::uint32_t batch_size = 32;
  std::uint32_t write_batch_size = 16;  // rows per write operation: how long the writer is held at most
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<PiiRedactor> redactor;
  std::shared_ptr<WorkerControl> control;  // null: a private one
  runtime::Duration error_wait = std::chrono::seconds(2);
  runtime::Duration corruption_backoff = std::chrono::seconds(300);
  runtime::Duration optimize_every = std::chrono::hours(1);
};

// One batch of one unit: the rows written (changed rows left pending are not counted), or the
// error's text.
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> reconcile_table(const TextWorkerConfig& config,
                                                                                  RedactionTable table);
// Rows stamped as redacted without the model step go back to pending (once the model answers).
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> sweep_model_fallbacks(const TextWorkerConfig& config);
// After a drain: 'optimize' of the full-text indexes over the touched units, then a TRUNCATE checkpoint.
boost::asio::awaitable<std::expected<void, std::string>> purge_raw_copies(const TextWorkerConfig& config,
                                                                          const std::vector<RedactionTable>& touched);
// The tables among config.tables whose texts feed an index and were redacted within `window`
// (by this process or an earlier one): their raw tokens may not be purged yet.
boost::asio::awaitable<std::vector<RedactionTable>> redacted_within(const TextWorkerConfig& config,
                                                                    std::chrono::seconds window);

// Runs until the control's stop; marks it finished at the end.
boost::asio::awaitable<void> text_redaction_worker(TextWorkerConfig config);

// The stored text columns: those the worker rewrites, and those that hold identifiers (names of
// apps and devices, paths, roles, engines, ids, times). Together they cover every TEXT column
// of the schema but the full-text indexes' own.
struct TextColumnRef {
  std::string_view table;
  std::string_view column;
};
std::span<const TextColumnRef> redacted_text_columns();
std::span<const TextColumnRef> identifier_text_columns();

// True when the error text is SQLite's corrupt or not-a-database.
bool is_corruption_error(std::string_view text);

}  // namespace vistrel::redact
