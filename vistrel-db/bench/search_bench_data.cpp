#include "search_bench_data.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "vistrel/db/migrate.hpp"
#include "vistrel/db/write_queue.hpp"

namespace search_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMemories = 1000;

template <class T>
void must(const db::DbResult<T>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
}

std::string ts(std::int64_t sec) {
  return db::format_db_timestamp(db::UtcTime{std::chrono::seconds(1714550400 + sec)});
}

void seed(db::Connection& c, int frames) {
  must(c.execute_batch("BEGIN"), "begin");
  ZipfWords words(42);
  auto f = c.prepare(
      "INSERT INTO frames (id, offset_index, timestamp, app_name, window_name, full_text, snapshot_path, "
      "device_name, accessibility_text) VALUES (?1, 0, ?2, ?3, ?4, ?5, '/s.jpg', 'monitor_1', ?6)");
  auto e = c.prepare(
      "INSERT INTO elements (frame_id, source, role, text, on_screen, sort_order) VALUES (?1, "
      "'accessibility', 'AXStaticText', ?2, ?3, ?4)");
  auto ch = c.prepare("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (?1, '/a.mp4', ?2)");
  auto tr = c.prepare(
      "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, "
      "device, start_time, end_time) VALUES (?1, 0, ?2, ?3, 'mic', 0.0, 4.0)");
  auto ui = c.prepare(
      "INSERT INTO ui_events (timestamp, event_type, app_name, window_title, text_content) VALUES "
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

db::DbConfig bench_db_config() {
  db::DbConfig cfg = db::db_config_for_tier("high");
  cfg.integrity_check_delay = std::chrono::hours(24);
  return cfg;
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
    fmt::print(stderr, "create {}: {}\n", path, b.error().to_string());
    return false;
  }
  db::OpenOptions o;
  o.pragmas = db::ConnectionPragmas{};
  o.pragmas->cache_size = -512000;  // the seeding transaction stays in memory
  auto c = db::Connection::open(path, o);
  if (!c) {
    fmt::print(stderr, "open {}: {}\n", path, c.error().to_string());
    return false;
  }
  if (auto r = db::run_migrations(*c, db::embedded_migrations()); !r) {
    fmt::print(stderr, "migrate {}: {}\n", path, r.error().to_string());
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
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  char* s = sqlite3_expanded_sql(stmt);
  if (s) {
    auto* h = static_cast<Hook*>(self);
    std::lock_guard lk(h->trace->mu_);
    h->trace->sql_.emplace_back(h->conn, TracedStatement{sqlite3_sql(stmt), s});
    sqlite3_free(s);
  }
  return 0;
}

TracedGroups SqlTrace::take_groups() {
  std::lock_guard lk(mu_);
  std::vector<int> order;
  TracedGroups out;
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

namespace {

// The end of the SQL string literal that starts at `i` (one past its closing quote).
std::size_t literal_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] != '\'') continue;
    if (i + 1 < s.size() && s[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value SQLite wrote into the expanded text at `j`, and where it ends.
std::optional<std::pair<db::Value, std::size_t>> expanded_value(std::string_view e, std::size_t j) {
  if (j >= e.size()) return std::nullopt;
  if (e[j] == '\'') {
    auto end = literal_end(e, j);
    if (end == std::string_view::npos) return std::nullopt;
    std::string text;
    for (std::size_t k = j + 1; k + 1 < end; ++k) {
      text += e[k];
      if (e[k] == '\'') ++k;
    }
    return std::pair{db::Value{std::move(text)}, end};
  }
  if ((e[j] == 'x' || e[j] == 'X') && j + 1 < e.size() && e[j + 1] == '\'') {
    db::Blob blob;
    std::size_t k = j + 2;
    for (; k + 1 < e.size() && e[k] != '\''; k += 2) {
      int hi = hex_digit(e[k]), lo = hex_digit(e[k + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      blob.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    if (k >= e.size() || e[k] != '\'') return std::nullopt;
    return std::pair{db::Value{std::move(blob)}, k + 1};
  }
  if (e.substr(j, 4) == "NULL") return std::pair{db::Value{nullptr}, j + 4};
  std::size_t k = j;
  bool real = false;
  while (k < e.size() && (std::isdigit(static_cast<unsigned char>(e[k])) || e[k] == '-' || e[k] == '+' || e[k] == '.' ||
                          e[k] == 'e' || e[k] == 'E')) {
    real = real || e[k] == '.' || e[k] == 'e' || e[k] == 'E';
    ++k;
  }
  if (k == j) return std::nullopt;
  std::string number(e.substr(j, k - j));
  char* stop = nullptr;
  if (real) {
    double d = std::strtod(number.c_str(), &stop);
    if (*stop) return std::nullopt;
    return std::pair{db::Value{d}, k};
  }
  long long v = std::strtoll(number.c_str(), &stop, 10);
  if (*stop) return std::nullopt;
  return std::pair{db::Value{static_cast<std::int64_t>(v)}, k};
}

}  // namespace

std::optional<std::vector<std::pair<int, db::Value>>> bound_values(std::string_view sql, std::string_view expanded) {
  std::vector<std::pair<int, db::Value>> out;
  std::size_t i = 0, j = 0;
  int last = 0;
  while (i < sql.size()) {
    if (sql[i] == '\'') {
      auto end = literal_end(sql, i);
      if (end == std::string_view::npos || expanded.substr(j, end - i) != sql.substr(i, end - i)) return std::nullopt;
      j += end - i;
      i = end;
    } else if (sql[i] == '?') {
      std::size_t k = i + 1;
      int index = 0;
      while (k < sql.size() && std::isdigit(static_cast<unsigned char>(sql[k]))) index = index * 10 + (sql[k++] - '0');
      if (k == i + 1) index = last + 1;
      last = std::max(last, index);
      auto v = expanded_value(expanded, j);
      if (!v) return std::nullopt;
      out.emplace_back(index, std::move(v->first));
      j = v->second;
      i = k;
    } else if (sql[i] == ':' || sql[i] == '@' || sql[i] == '$') {
      return std::nullopt;  // named parameters: not used by our queries
    } else {
      if (j >= expanded.size() || expanded[j] != sql[i]) return std::nullopt;
      ++i;
      ++j;
    }
  }
  if (j != expanded.size()) return std::nullopt;
  return out;
}

RawReplay::RawReplay(std::vector<db::Connection>& conns, const TracedGroups& groups, bool bound) {
  for (std::size_t g = 0; g < groups.size() && g < conns.size(); ++g) {
    auto& list = prepared_.emplace_back();
    for (const auto& traced : groups[g]) {
      std::optional<std::vector<std::pair<int, db::Value>>> values;
      if (bound) {
        values = bound_values(traced.sql, traced.expanded);
        if (!values) ++fallbacks_;
      }
      auto st = conns[g].prepare(values ? traced.sql : traced.expanded);
      if (!st) {
        ++failures_;
        continue;
      }
      list.push_back(Prepared{std::move(*st), values ? std::move(*values) : std::vector<std::pair<int, db::Value>>{}});
    }
  }
}

std::size_t RawReplay::statements() const {
  std::size_t n = 0;
  for (const auto& list : prepared_) n += list.size();
  return n;
}

void RawReplay::run(Prepared& p) {
  p.st.reset();
  for (const auto& [index, value] : p.values) p.st.bind_value(index, value);
  if (step_rows(p.st) < 0) ++failures_;
}

double RawReplay::run_concurrent() {
  auto t0 = Clock::now();
  if (prepared_.size() == 1) {
    for (auto& p : prepared_[0]) run(p);
  } else {
    std::vector<std::thread> threads;
    for (auto& list : prepared_) {
      threads.emplace_back([this, &list] {
        for (auto& p : list) run(p);
      });
    }
    for (auto& t : threads) t.join();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double RawReplay::run_serial() {
  auto t0 = Clock::now();
  for (auto& list : prepared_) {
    for (auto& p : list) run(p);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace search_bench
