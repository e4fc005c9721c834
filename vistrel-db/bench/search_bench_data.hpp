#pragma once
// What the search benchmarks share: the seeded record (frames of Zipf words with accessibility
// elements, transcripts, input events and memories), latency percentiles, and the fair raw side
// (the SQL our connections ran, captured by tracing them, replayed on raw connections).
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/db/manager.hpp"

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

// Leaves the record of `frames` frames at `path`: a file that already holds exactly that is
// kept, anything else is replaced by a freshly seeded one. Prints which. False on failure.
bool ensure_search_data(const std::string& path, int frames);

// Collects the expanded SQL of every statement run on the traced connections, with the
// connection it ran on: statements of one connection ran one after the other, those of
// different connections side by side.
class SqlTrace {
 public:
  // Traces `connections` connections of `pool` (all of it: open it with min = max = that).
  boost::asio::awaitable<bool> install(std::shared_ptr<db::ConnectionPool> pool, int connections);
  // The statements since the last call, grouped by connection, groups in order of first use.
  std::vector<std::vector<std::string>> take_groups();

 private:
  struct Hook {
    SqlTrace* trace;
    int conn;
  };
  static int on_statement(unsigned, void* self, void* p, void*);
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> sql_;
  std::vector<std::unique_ptr<Hook>> hooks_;
};

// Steps a statement to its end, values left unread: the rows, or -1 on an error.
std::int64_t step_rows(db::Statement& st);
// The same from its start (reset, which also clears its bindings).
std::int64_t step_all(db::Statement& st);

// Captured statements prepared once, one group per connection of `conns` (the pool gives each
// sub-query its own connection), then run the way ours ran them or all in a row.
class RawReplay {
 public:
  RawReplay(std::vector<db::Connection>& conns, const std::vector<std::vector<std::string>>& groups);
  std::size_t groups() const { return prepared_.size(); }
  std::size_t statements() const;
  // Groups side by side on their own threads, statements of a group in order. Milliseconds.
  double run_concurrent();
  // Everything one after the other on this thread. Milliseconds.
  double run_serial();
  // Statements that failed to prepare or to run (a replay that skips work times nothing).
  int failures() const { return failures_.load(); }

 private:
  std::vector<std::vector<db::Statement>> prepared_;
  std::atomic<int> failures_{0};
};

}  // namespace search_bench
