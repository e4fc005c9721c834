// Read-query latency: the content search, its count and the timeline, against the same SQL
// on one raw connection and a bare full-text lookup, on seeded data.
//
//   db_search_bench [--frames N] [--db PATH] [--iterations K]
//
// Prints one line per case (p50/p95 in ms, ours and raw), the cost of the joins over a bare
// frames_fts lookup, and last "search p50 ours/raw: X.XX" for the All search. The raw side runs
// the statements ours ran, prepared once, on raw connections: the statements of one pooled
// connection in order, different connections on their own threads side by side (the "raw
// 1-conn" column runs them all one after the other on one connection).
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
#include <thread>
#include <utility>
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

// Captures the expanded SQL of every statement run on the traced manager's read connections,
// with the connection it ran on: statements of one connection ran one after the other, those of
// different connections side by side.
struct Trace {
  struct Hook {
    Trace* trace;
    int conn;
  };
  std::mutex mu;
  std::vector<std::pair<int, std::string>> sql;
  std::vector<std::unique_ptr<Hook>> hooks;
  static int cb(unsigned, void* self, void* p, void*) {
    char* s = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    if (s) {
      auto* h = static_cast<Hook*>(self);
      std::lock_guard lk(h->trace->mu);
      h->trace->sql.emplace_back(h->conn, s);
      sqlite3_free(s);
    }
    return 0;
  }
  // The statements grouped by connection, groups in order of first use.
  std::vector<std::vector<std::string>> take_groups() {
    std::lock_guard lk(mu);
    std::vector<int> order;
    std::vector<std::vector<std::string>> out;
    for (auto& [conn, text] : sql) {
      auto it = std::find(order.begin(), order.end(), conn);
      if (it == order.end()) {
        order.push_back(conn);
        out.emplace_back();
        it = order.end() - 1;
      }
      out[static_cast<std::size_t>(it - order.begin())].push_back(std::move(text));
    }
    sql.clear();
    return out;
  }
};

void step_all(db::Statement& st) {
  st.reset();
  while (true) {
    auto r = st.step();
    if (!r || !*r) break;
  }
}

// The captured statements, prepared once on raw connections (one per group, as the pool gives
// each sub-query its own connection), then run the way ours ran them.
class RawReplay {
 public:
  RawReplay(std::vector<db::Connection>& conns, const std::vector<std::vector<std::string>>& groups) {
    for (std::size_t g = 0; g < groups.size() && g < conns.size(); ++g) {
      auto& list = prepared_.emplace_back();
      for (const auto& text : groups[g]) {
        auto st = conns[g].prepare(text);
        if (st) list.push_back(std::move(*st));
      }
    }
  }
  std::size_t groups() const { return prepared_.size(); }
  // Groups side by side, statements of a group in order.
  double run_concurrent() {
    auto t0 = Clock::now();
    if (prepared_.size() == 1) {
      for (auto& st : prepared_[0]) step_all(st);
    } else {
      std::vector<std::thread> threads;
      for (auto& list : prepared_) {
        threads.emplace_back([&list] {
          for (auto& st : list) step_all(st);
        });
      }
      for (auto& t : threads) t.join();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  // Everything one after the other on one thread.
  double run_serial() {
    auto t0 = Clock::now();
    for (auto& list : prepared_) {
      for (auto& st : list) step_all(st);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

 private:
  std::vector<std::vector<db::Statement>> prepared_;
};

double run_raw(db::Connection& c, const std::vector<std::string>& sqls) {
  auto t0 = Clock::now();
  for (const auto& s : sqls) {
    auto st = c.prepare(s);
    if (!st) continue;
    step_all(*st);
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

  // A second manager whose read connections are traced yields the exact SQL of each case and
  // which statements ran side by side.
  constexpr int kTracedConnections = 8;
  db::DbConfig traced_cfg = cfg;
  traced_cfg.read_pool_max = kTracedConnections;
  traced_cfg.read_pool_min = kTracedConnections;
  auto traced_open = R.block_on(db::DatabaseManager::open(path, traced_cfg));
  if (!traced_open || !*traced_open) return 1;
  auto traced = **traced_open;
  Trace trace;
  auto install = [](std::shared_ptr<db::ConnectionPool> pool, Trace* t) -> boost::asio::awaitable<bool> {
    std::vector<db::PooledConnection> held;
    for (int i = 0; i < kTracedConnections; ++i) {
      auto pc = co_await pool->acquire();
      if (!pc) co_return false;
      t->hooks.push_back(std::make_unique<Trace::Hook>(Trace::Hook{t, i}));
      sqlite3_trace_v2((*pc)->raw(), SQLITE_TRACE_STMT, &Trace::cb, t->hooks.back().get());
      held.push_back(std::move(*pc));
    }
    co_return true;
  };
  if (!R.block_on(install(traced->read_pool(), &trace)).value_or(false)) return 1;
  std::vector<db::Connection> raw_conns;
  for (int i = 0; i < kTracedConnections; ++i) {
    auto c = db::Connection::open(path, o);
    if (!c) return 1;
    raw_conns.push_back(std::move(*c));
  }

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
  fmt::print("{:<26} {:>9} {:>9} {:>9} {:>9} {:>13}  {}\n", "case", "p50 ms", "p95 ms", "raw p50", "raw p95",
             "raw 1-conn p50", "connections");
  // Runs `ours` once on the traced manager to learn its SQL, then times ours against the raw replay.
  auto measure = [&](const std::string& name, auto&& ours_on) {
    trace.take_groups();
    if (!ours_on(*traced)) std::exit(1);
    RawReplay replay(raw_conns, trace.take_groups());
    std::vector<double> ours, rawt, serial;
    for (int i = 0; i < iterations; ++i) {
      auto s = Clock::now();
      if (!ours_on(*m)) std::exit(1);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      rawt.push_back(replay.run_concurrent());
      serial.push_back(replay.run_serial());
    }
    auto a = stats(ours), b = stats(rawt), c = stats(serial);
    fmt::print("{:<26} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>13.2f}  {}\n", name, a.p50, a.p95, b.p50, b.p95, c.p50,
               replay.groups());
    return std::pair{a.p50, b.p50};
  };
  for (auto& c : cases) {
    auto [ours, rawp] = measure(c.name, [&](db::DatabaseManager& d) {
      auto r = R.block_on(d.search(c.p));
      return r && *r;
    });
    if (c.name == "search all") ours_all = ours, raw_all = rawp;
    if (c.name == "search ocr") ours_ocr = ours;
  }
  measure("count all", [&](db::DatabaseManager& d) {
    db::CountParams cp;
    cp.query = "w3 w17";
    auto r = R.block_on(d.count_search_results(cp));
    return r && *r;
  });
  measure("timeline 1 h", [&](db::DatabaseManager& d) {
    auto start = db::UtcTime{std::chrono::seconds(1714550400 + frames)};
    auto r = R.block_on(d.timeline_range_query(start, start + std::chrono::hours(1)));
    return r && *r;
  });
  std::vector<double> bare;
  for (int i = 0; i < iterations; ++i) {
    bare.push_back(run_raw(*raw, {"SELECT rowid FROM frames_fts WHERE frames_fts MATCH '\"w3\" \"w17\"' ORDER BY rowid "
                                  "DESC LIMIT 20"}));
  }
  auto bf = stats(bare);
  fmt::print("bare frames_fts MATCH ... ORDER BY rowid DESC LIMIT 20: p50 {:.2f} ms\n", bf.p50);
  fmt::print("search ocr p50 ours/bare-FTS: {:.2f}\n", bf.p50 > 0 ? ours_ocr / bf.p50 : 0.0);
  raw_conns.clear();
  (void)R.block_on(traced->close());
  (void)R.block_on(m->close());
  fmt::print("search p50 ours/raw: {:.2f}\n", raw_all > 0 ? ours_all / raw_all : 0.0);
  return 0;
}
