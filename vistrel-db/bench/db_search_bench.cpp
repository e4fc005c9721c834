// Read-query latency: the content search, its count and the timeline, against the same SQL
// on one raw connection and a bare full-text lookup, on seeded data.
//
//   db_search_bench [--frames N] [--db PATH] [--iterations K]
//
// Prints one line per case (p50/p95 in ms, ours and raw), the cost of the joins over a bare
// frames_fts lookup, and last "search p50 ours/raw: X.XX".
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "vistrel/db/manager.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace db = vistrel::db;
namespace rt = vistrel::runtime;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double p50 = 0, p95 = 0;
};
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

template <class T>
void must(const db::DbResult<T>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().display());
    std::exit(1);
  }
}

// Zipf-distributed words over a fixed vocabulary.
class Words {
 public:
  explicit Words(std::uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 5000; ++i) vocab_.push_back(fmt::format("w{}", i));
    double sum = 0;
    for (int i = 0; i < 5000; ++i) cdf_.push_back(sum += 1.0 / (i + 1));
    for (auto& c : cdf_) c /= sum;
  }
  std::string text(int n) {
    std::string out;
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < n; ++i) {
      auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u(rng_));
      out += (i ? " " : "") + vocab_[std::min<std::size_t>(it - cdf_.begin(), vocab_.size() - 1)];
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> vocab_;
  std::vector<double> cdf_;
};

std::string ts(std::int64_t sec) {
  return db::format_db_timestamp(db::UtcTime{std::chrono::seconds(1714550400 + sec)});
}

void seed(db::Connection& c, int frames) {
  must(c.execute_batch("BEGIN"), "begin");
  Words words(42);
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
  for (int i = 0; i < 1000; ++i) {
    must(c.execute("INSERT INTO memories (content, tags) VALUES (?1, '[\"work\"]')", words.text(10)), "memory");
  }
  must(c.execute_batch("COMMIT"), "commit");
}

// Captures the expanded SQL of every statement run on one connection.
struct Trace {
  std::mutex mu;
  std::vector<std::string> sql;
  static int cb(unsigned, void* self, void* p, void*) {
    char* s = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    if (s) {
      auto* t = static_cast<Trace*>(self);
      std::lock_guard lk(t->mu);
      t->sql.emplace_back(s);
      sqlite3_free(s);
    }
    return 0;
  }
};

double run_raw(db::Connection& c, const std::vector<std::string>& sqls) {
  auto t0 = Clock::now();
  for (const auto& s : sqls) {
    auto st = c.prepare(s);
    if (!st) continue;
    while (true) {
      auto r = st->step();
      if (!r || !*r) break;
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 100000, iterations = 15;
  std::string path = (std::filesystem::temp_directory_path() / "vistrel-search-bench" / "db.sqlite").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--frames") frames = std::atoi(argv[i + 1]);
    if (a == "--db") path = argv[i + 1];
    if (a == "--iterations") iterations = std::atoi(argv[i + 1]);
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

  auto runtime = rt::Runtime::create({});
  if (!runtime) return 1;
  auto& R = **runtime;
  db::DbConfig cfg = db::db_config_for_tier("high");
  cfg.integrity_check_delay = std::chrono::hours(24);
  auto opened = R.block_on(db::DatabaseManager::open(path, cfg));
  if (!opened || !*opened) return 1;
  auto m = **opened;

  db::OpenOptions o;
  o.pragmas = db::ConnectionPragmas{};
  o.pragmas->cache_size = -512000;  // the seeding transaction stays in memory
  auto raw = db::Connection::open(path, o);
  if (!raw) return 1;
  auto t0 = Clock::now();
  seed(*raw, frames);
  fmt::print("seeded {} frames in {:.1f} s\n", frames, std::chrono::duration<double>(Clock::now() - t0).count());

  // A second manager with one read connection, traced, yields the exact SQL of each case.
  db::DbConfig one = cfg;
  one.read_pool_max = 1;
  one.read_pool_min = 1;
  auto traced_open = R.block_on(db::DatabaseManager::open(path, one));
  if (!traced_open || !*traced_open) return 1;
  auto traced = **traced_open;
  Trace trace;
  auto install = [&trace](db::Connection& c) -> db::DbResult<int> {
    sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, &Trace::cb, &trace);
    return 0;
  };
  (void)R.block_on(traced->read_pool()->with_connection(install));

  struct Case {
    std::string name;
    db::SearchParams p;
  };
  std::vector<Case> cases;
  auto mk = [](db::ContentType t, std::uint32_t offset) {
    db::SearchParams p;
    p.content_type = t;
    p.query = "w3 w17";
    p.limit = 20;
    p.offset = offset;
    return p;
  };
  cases.push_back({"search ocr", mk(db::ContentType::Ocr, 0)});
  cases.push_back({"search accessibility", mk(db::ContentType::Accessibility, 0)});
  cases.push_back({"search audio", mk(db::ContentType::Audio, 0)});
  cases.push_back({"search input", mk(db::ContentType::Input, 0)});
  cases.push_back({"search all", mk(db::ContentType::All, 0)});
  cases.push_back({"search all offset 1000", mk(db::ContentType::All, 1000)});

  double ours_all = 0, raw_all = 0, ours_ocr = 0;
  fmt::print("{:<26} {:>10} {:>10} {:>10} {:>10}\n", "case", "p50 ms", "p95 ms", "raw p50", "raw p95");
  for (auto& c : cases) {
    {
      std::lock_guard lk(trace.mu);
      trace.sql.clear();
    }
    (void)R.block_on(traced->search(c.p));
    std::vector<std::string> sqls;
    {
      std::lock_guard lk(trace.mu);
      sqls = trace.sql;
    }
    std::vector<double> ours, rawt;
    for (int i = 0; i < iterations; ++i) {
      auto s = Clock::now();
      auto r = R.block_on(m->search(c.p));
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      if (!r || !*r) return 1;
      rawt.push_back(run_raw(*raw, sqls));
    }
    auto a = stats(ours), b = stats(rawt);
    fmt::print("{:<26} {:>10.2f} {:>10.2f} {:>10.2f} {:>10.2f}\n", c.name, a.p50, a.p95, b.p50, b.p95);
    if (c.name == "search all") ours_all = a.p50, raw_all = b.p50;
    if (c.name == "search ocr") ours_ocr = a.p50;
  }
  {
    std::vector<double> t;
    db::CountParams cp;
    cp.query = "w3 w17";
    for (int i = 0; i < iterations; ++i) {
      auto s = Clock::now();
      (void)R.block_on(m->count_search_results(cp));
      t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    auto a = stats(t);
    fmt::print("{:<26} {:>10.2f} {:>10.2f}\n", "count all", a.p50, a.p95);
  }
  {
    std::vector<double> t;
    auto start = db::UtcTime{std::chrono::seconds(1714550400 + frames)};
    for (int i = 0; i < iterations; ++i) {
      auto s = Clock::now();
      (void)R.block_on(m->timeline_range_query(start, start + std::chrono::hours(1)));
      t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    auto a = stats(t);
    fmt::print("{:<26} {:>10.2f} {:>10.2f}\n", "timeline 1 h", a.p50, a.p95);
  }
  std::vector<double> bare;
  for (int i = 0; i < iterations; ++i) {
    bare.push_back(run_raw(*raw, {"SELECT rowid FROM frames_fts WHERE frames_fts MATCH '\"w3\" \"w17\"' ORDER BY rowid "
                                  "DESC LIMIT 20"}));
  }
  auto bf = stats(bare);
  fmt::print("bare frames_fts p50 {:.2f} ms; search ocr / bare-FTS: {:.2f}\n", bf.p50,
             bf.p50 > 0 ? ours_ocr / bf.p50 : 0.0);
  (void)R.block_on(traced->close());
  (void)R.block_on(m->close());
  fmt::print("search p50 ours/raw: {:.2f}\n", raw_all > 0 ? ours_all / raw_all : 0.0);
  return 0;
}
