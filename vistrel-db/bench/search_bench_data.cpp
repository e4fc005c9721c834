#include "search_bench_data.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "vistrel/db/migrate.hpp"
#include "vistrel/db/write_queue.hpp"

namespace search_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMemories = 1000;

template <class T>
void must(const db::DbResult<T>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().display());
    std::exit(1);
  }
}

std::string ts(std::int64_t sec) {
  return db::format_db_timestamp(db::UtcTime{std::chrono::seconds(1714550400 + sec)});
}

void seed(db::Connection& c, int frames) {
  must(c.execute_batch("BEGIN"), "begin");
  ZipfWords words(42);
  auto f = c.prepare("INSERT INTO frames (id, offset_index, timestamp, app_name, window_name, full_text, snapshot_path, "
                     "device_name, accessibility_text) VALUES (?1, 0, ?2, ?3, ?4, ?5, '/s.jpg', 'monitor_1', ?6)");
  auto e = c.prepare("INSERT INTO elements (frame_id, source, role, text, on_screen, sort_order) VALUES (?1, "
                     "'accessibility', 'AXStaticText', ?2, ?3, ?4)");
  auto ch = c.prepare("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (?1, '/a.mp4', ?2)");
  auto tr = c.prepare("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, "
                      "device, start_time, end_time) VALUES (?1, 0, ?2, ?3, 'mic', 0.0, 4.0)");
  auto ui = c.prepare("INSERT INTO ui_events (timestamp, event_type, app_name, window_title, text_content) VALUES "
                      "(?1, 'key', ?2, 'win', ?3)");
  const char* apps[] = {"Chrome", "Slack", "Code", "Terminal", "Mail"};
  for (int i = 1; i <= frames; ++i) {
    std::string text = words.text(40);
    f->bind_all(i, ts(i * 2), apps[i % 5], fmt::format("window {}", i % 50), text, words.text(15));
    must(f->execute(), "frame");
    f->reset();
    for (int k = 0; k < 20; ++k) {
      e->bind_all(i, words.text(3), k % 3 ? 1 : 0, k);
      must(e->execute(), "element");
      e->reset();
    }
    if (i % 10 == 0) {
      ch->bind_all(i, ts(i * 2));
      must(ch->execute(), "chunk");
      ch->reset();
      tr->bind_all(i, ts(i * 2), words.text(25));
      must(tr->execute(), "transcription");
      tr->reset();
    }
    if (i % 5 == 0) {
      ui->bind_all(ts(i * 2), apps[i % 5], words.text(4));
      must(ui->execute(), "ui event");
      ui->reset();
    }
  }
  for (int i = 0; i < kMemories; ++i) {
    must(c.execute("INSERT INTO memories (content, tags) VALUES (?1, '[\"work\"]')", words.text(10)), "memory");
  }
  must(c.execute_batch("COMMIT"), "commit");
}

// The seed runs in one transaction, so a file with both counts right is a whole seeded record.
bool holds_record(const std::string& path, int frames) {
  if (!std::filesystem::exists(path)) return false;
  auto c = db::Connection::open(path);
  if (!c) return false;
  auto n = db::query_one<std::int64_t>(*c, "SELECT count(*) FROM frames");
  auto m = db::query_one<std::int64_t>(*c, "SELECT count(*) FROM memories");
  return n && m && *n == frames && *m == kMemories;
}

}  // namespace

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

ZipfWords::ZipfWords(std::uint32_t seed) : rng_(seed) {
  for (int i = 0; i < 5000; ++i) vocab_.push_back(fmt::format("w{}", i));
  double sum = 0;
  for (int i = 0; i < 5000; ++i) cdf_.push_back(sum += 1.0 / (i + 1));
  for (auto& c : cdf_) c /= sum;
}

std::string ZipfWords::word() {
  std::uniform_real_distribution<double> u(0, 1);
  auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u(rng_));
  return vocab_[std::min<std::size_t>(it - cdf_.begin(), vocab_.size() - 1)];
}

std::string ZipfWords::text(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word();
  return out;
}

bool ensure_search_data(const std::string& path, int frames) {
  if (holds_record(path, frames)) {
    fmt::print("reusing {} ({} frames)\n", path, frames);
    return true;
  }
  if (auto parent = std::filesystem::path(path).parent_path(); !parent.empty())
    std::filesystem::create_directories(parent);
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  if (auto b = db::bootstrap_db_file(path); !b) {
    fmt::print(stderr, "create {}: {}\n", path, b.error().display());
    return false;
  }
  db::OpenOptions o;
  o.pragmas = db::ConnectionPragmas{};
  o.pragmas->cache_size = -512000;  // the seeding transaction stays in memory
  auto c = db::Connection::open(path, o);
  if (!c) {
    fmt::print(stderr, "open {}: {}\n", path, c.error().display());
    return false;
  }
  if (auto r = db::run_migrations(*c, db::embedded_migrations()); !r) {
    fmt::print(stderr, "migrate {}: {}\n", path, r.error().display());
    return false;
  }
  auto t0 = Clock::now();
  seed(*c, frames);
  fmt::print("seeded {} frames in {:.1f} s\n", frames, std::chrono::duration<double>(Clock::now() - t0).count());
  return true;
}

boost::asio::awaitable<bool> SqlTrace::install(std::shared_ptr<db::ConnectionPool> pool, int connections) {
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < connections; ++i) {
    auto pc = co_await pool->acquire();
    if (!pc) co_return false;
    hooks_.push_back(std::make_unique<Hook>(Hook{this, i}));
    sqlite3_trace_v2((*pc)->raw(), SQLITE_TRACE_STMT, &SqlTrace::on_statement, hooks_.back().get());
    held.push_back(std::move(*pc));
  }
  co_return true;
}

int SqlTrace::on_statement(unsigned, void* self, void* p, void* x) {
  // Statements run from inside another (triggers, the full-text tables' own lookups) arrive as
  // "-- ..." comments; replaying their outer statement runs them again.
  if (const auto* text = static_cast<const char*>(x); text && std::strncmp(text, "--", 2) == 0) return 0;
  char* s = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
  if (s) {
    auto* h = static_cast<Hook*>(self);
    std::lock_guard lk(h->trace->mu_);
    h->trace->sql_.emplace_back(h->conn, s);
    sqlite3_free(s);
  }
  return 0;
}

std::vector<std::vector<std::string>> SqlTrace::take_groups() {
  std::lock_guard lk(mu_);
  std::vector<int> order;
  std::vector<std::vector<std::string>> out;
  for (auto& [conn, text] : sql_) {
    auto it = std::find(order.begin(), order.end(), conn);
    if (it == order.end()) {
      order.push_back(conn);
      out.emplace_back();
      it = order.end() - 1;
    }
    out[static_cast<std::size_t>(it - order.begin())].push_back(std::move(text));
  }
  sql_.clear();
  return out;
}

std::int64_t step_rows(db::Statement& st) {
  std::int64_t rows = 0;
  for (;;) {
    auto r = st.step();
    if (!r) return -1;
    if (!*r) return rows;
    ++rows;
  }
}

std::int64_t step_all(db::Statement& st) {
  st.reset();
  return step_rows(st);
}

RawReplay::RawReplay(std::vector<db::Connection>& conns, const std::vector<std::vector<std::string>>& groups) {
  for (std::size_t g = 0; g < groups.size() && g < conns.size(); ++g) {
    auto& list = prepared_.emplace_back();
    for (const auto& text : groups[g]) {
      auto st = conns[g].prepare(text);
      if (st) list.push_back(std::move(*st));
      else ++failures_;
    }
  }
}

std::size_t RawReplay::statements() const {
  std::size_t n = 0;
  for (const auto& list : prepared_) n += list.size();
  return n;
}

double RawReplay::run_concurrent() {
  auto t0 = Clock::now();
  if (prepared_.size() == 1) {
    for (auto& st : prepared_[0])
      if (step_all(st) < 0) ++failures_;
  } else {
    std::vector<std::thread> threads;
    for (auto& list : prepared_) {
      threads.emplace_back([this, &list] {
        for (auto& st : list)
          if (step_all(st) < 0) ++failures_;
      });
    }
    for (auto& t : threads) t.join();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double RawReplay::run_serial() {
  auto t0 = Clock::now();
  for (auto& list : prepared_) {
    for (auto& st : list)
      if (step_all(st) < 0) ++failures_;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace search_bench
