#pragma once
// What the search benchmarks share: the seeded record (frames of Zipf words with accessibility
// elements, transcripts, input events and memories), latency percentiles, and the fair raw side
// (the SQL our connections ran, captured by tracing them, replayed on raw connections).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/transcription.hpp"
#include "vistrel/db/write_queue.hpp"

namespace search_bench {

namespace db = vistrel::db;

struct Percentiles {
  double p50 = 0, p95 = 0;
};
Percentiles percentiles(std::vector<double> ms);

// Zipf-distributed words over a fixed vocabulary of 5000 ("w0" the most frequent).
class ZipfWords {
 public:
  explicit ZipfWords(std::uint32_t seed);
  std::string word();
  std::string text(int n);

 private:
  std::mt19937 rng_;
  std::vector<std::string> vocab_;
  std::vector<double> cdf_;
};

// The high tier's settings without the start-up integrity check, which would read the whole
// record beside the measurement.
db::DbConfig bench_db_config();

// Leaves the record of `frames` frames at `path`: a file that already holds exactly that is
// kept, anything else is replaced by a freshly seeded one. Prints which. False on failure.
bool ensure_search_data(const std::string& path, int frames);

// One statement as it ran: its text with parameters, and the same with the bound values
// written in (SQLite's expanded form).
struct TracedStatement {
  std::string sql;
  std::string expanded;
};
using TracedGroups = std::vector<std::vector<TracedStatement>>;

// Collects every statement run on the traced connections, with the connection it ran on:
// statements of one connection ran one after the other, those of different connections side
// by side.
class SqlTrace {
 public:
  // Traces `connections` connections of `pool` (all of it: open it with min = max = that).
  boost::asio::awaitable<bool> install(std::shared_ptr<db::ConnectionPool> pool, int connections);
  // The statements since the last call, grouped by connection, groups in order of first use.
  TracedGroups take_groups();

 private:
  struct Hook {
    SqlTrace* trace;
    int conn;
  };
  static int on_statement(unsigned, void* self, void* p, void*);
  std::mutex mu_;
  std::vector<std::pair<int, TracedStatement>> sql_;
  std::vector<std::unique_ptr<Hook>> hooks_;
};

// The values bound to a statement's "?" and "?N" parameters, read back by walking its text
// beside the expanded text; nothing when the two do not line up.
std::optional<std::vector<std::pair<int, db::Value>>> bound_values(std::string_view sql, std::string_view expanded);

// Steps a statement to its end, values left unread: the rows, or -1 on an error.
std::int64_t step_rows(db::Statement& st);
// The same from its start (reset, which also clears its bindings).
std::int64_t step_all(db::Statement& st);

// Captured statements prepared once, one group per connection of `conns` (the pool gives each
// sub-query its own connection), then run the way ours ran them or all in a row. `bound`:
// the statements' own text with their values bound, as ours ran them; else the expanded text,
// whose literals let SQLite's planner fold the "?N IS NULL OR ..." filters away.
class RawReplay {
 public:
  RawReplay(std::vector<db::Connection>& conns, const TracedGroups& groups, bool bound = false);
  std::size_t groups() const { return prepared_.size(); }
  std::size_t statements() const;
  // Groups side by side on their own threads, statements of a group in order. Milliseconds.
  double run_concurrent();
  // Everything one after the other on this thread. Milliseconds.
  double run_serial();
  // Statements that failed to prepare or to run (a replay that skips work times nothing).
  int failures() const { return failures_.load(); }
  // Bound statements whose values could not be read back and ran expanded instead.
  int expanded_fallbacks() const { return fallbacks_; }

 private:
  struct Prepared {
    db::Statement st;
    std::vector<std::pair<int, db::Value>> values;
  };
  void run(Prepared& p);
  std::vector<std::vector<Prepared>> prepared_;
  int fallbacks_ = 0;
  std::atomic<int> failures_{0};
};

}  // namespace search_bench
