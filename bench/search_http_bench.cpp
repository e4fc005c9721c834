// GET /search over keep-alive HTTP against the same SQL on one raw connection and a bare
// full-text lookup, on db_search_bench's record.
//
//   build/bench/search_http_bench [--frames 100000] [--db PATH] [--queries 200] [--hits 50] [--print-sql]
//
// The server is the engine's router with the whole request-layer stack (API key on, the key
// sent as a bearer token) and the real search handler on 127.0.0.1:0; the client one libcurl
// handle, so one keep-alive connection. Every timed search is cold: the search cache's clock
// jumps past the entries' lifetime before each. The SQL the route ran is captured once per
// query on a second, traced server and replayed prepared with the values ours bound: "raw"
// steps the search and count statements one after the other on one connection; "raw pair"
// runs each pooled connection's statements on its own thread side by side, as ours runs the
// two queries together; "raw lit" is "raw" on the expanded text, values as literals. The
// sides of one query run in an order that rotates from query to query.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "search_bench_data.hpp"

namespace {

using namespace vistrel;
using Clock = std::chrono::steady_clock;
using search_bench::percentiles;
using search_bench::RawReplay;

constexpr const char* kApiKey = "search-bench-0123456789abcdef";
constexpr int kTracedConnections = 8;
constexpr int kWarmUp = 10;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The search cache's clock: the real one, moved forward on demand so that every entry expires.
class CacheClock final : public runtime::Clock {
 public:
  runtime::Instant now() const override { return real_->now() + shift(); }
  runtime::SystemTime system_now() const override { return real_->system_now(); }
  std::shared_ptr<runtime::TimerHandle> arm(const boost::asio::any_io_executor& ex, runtime::Instant deadline,
                                            std::function<void()> fire) override {
    return real_->arm(ex, deadline - shift(), std::move(fire));
  }
  void expire_all() {
    shift_ns_ += std::chrono::nanoseconds(engine::server::kSearchCacheTtl + std::chrono::seconds(1)).count();
  }

 private:
  runtime::Duration shift() const { return std::chrono::nanoseconds(shift_ns_.load()); }
  std::shared_ptr<runtime::Clock> real_ = runtime::real_clock();
  std::atomic<std::int64_t> shift_ns_{0};
};

std::size_t on_body(char* p, std::size_t sz, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

// One reused easy handle: every request goes over the same keep-alive connection.
class Client {
 public:
  Client() : c_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, fmt::format("Authorization: Bearer {}", kApiKey).c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, on_body);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(c_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Milliseconds for one GET; exits unless it answers 200.
  double get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    auto t0 = Clock::now();
    CURLcode rc = curl_easy_perform(c_);
    double ms = ms_since(t0);
    long status = 0;
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      fmt::print(stderr, "GET {}: {} {} {}\n", url, curl_easy_strerror(rc), status, body_.substr(0, 300));
      std::exit(1);
    }
    long connects = 0;
    curl_easy_getinfo(c_, CURLINFO_NUM_CONNECTS, &connects);
    connects_ += connects;
    bytes_ += body_.size();
    ++requests_;
    return ms;
  }
  long connections() const { return connects_; }
  std::size_t requests() const { return requests_; }
  double mean_bytes() const { return requests_ ? static_cast<double>(bytes_) / static_cast<double>(requests_) : 0; }

 private:
  CURL* c_;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::size_t bytes_ = 0, requests_ = 0;
  long connects_ = 0;
};

struct Served {
  std::unique_ptr<engine::server::HttpServer> http;
  std::shared_ptr<engine::server::AppState> state;
  runtime::JoinHandle<void> serving;
  std::string base;
};

Served serve(runtime::Runtime& rt, std::shared_ptr<db::DatabaseManager> database, const std::string& path,
             const std::string& data_dir, std::shared_ptr<runtime::Clock> cache_clock) {
  engine::server::ApiServer s;
  s.data_dir = data_dir;
  s.video_quality = "balanced";
  s.db = std::move(database);
  s.database_path = path;
  s.api_auth_enabled = true;
  s.api_key = kApiKey;
  engine::server::HandlerRegistry handlers;
  engine::routes::add_api_handlers(handlers);
  engine::server::ApiRouterHooks hooks;
  hooks.middleware = engine::middleware::middleware_hook();
  hooks.clock = std::move(cache_clock);
  auto built = rt.block_on(engine::server::build_api_router(s, handlers, std::move(hooks)));
  if (!built || !*built) {
    fmt::print(stderr, "router: {}\n", built ? (*built).error().message : built.error().to_string());
    std::exit(1);
  }
  auto http =
      engine::server::HttpServer::bind(rt.executor(), {.address = "127.0.0.1", .port = 0}, std::move((*built)->router));
  if (!http) {
    fmt::print(stderr, "bind: {}\n", http.error().message);
    std::exit(1);
  }
  Served out;
  out.base = fmt::format("http://127.0.0.1:{}", (*http)->local_address().port);
  out.serving = rt.spawn("search-http-bench-accept", (*http)->serve());
  out.http = std::move(*http);
  out.state = std::move((*built)->state);
  return out;
}

void stop(runtime::Runtime& rt, Served& s) {
  s.http->stop();
  (void)rt.block_on(s.serving.join());
  s.http.reset();
  s.state.reset();
}

std::shared_ptr<db::DatabaseManager> open_manager(runtime::Runtime& rt, const std::string& path, db::DbConfig cfg) {
  auto opened = rt.block_on(db::DatabaseManager::open(path, cfg));
  if (!opened || !*opened) {
    fmt::print(stderr, "cannot open {}\n", path);
    std::exit(1);
  }
  return **opened;
}

// Distinct two-word queries of Zipf words (two different words each).
std::vector<std::string> make_queries(std::size_t n, std::uint32_t seed) {
  search_bench::ZipfWords words(seed);
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string a = words.word(), b = words.word();
    if (a == b) continue;
    std::string q = a + " " + b;
    if (seen.insert(q).second) out.push_back(std::move(q));
  }
  return out;
}

std::string search_url(const std::string& base, const std::string& q, const char* content_type) {
  std::string encoded = q;
  for (auto pos = encoded.find(' '); pos != std::string::npos; pos = encoded.find(' ', pos))
    encoded.replace(pos, 1, "%20");
  return fmt::format("{}/search?q={}&content_type={}&limit=20", base, encoded, content_type);
}

// The manager's search and count as the route runs them, without HTTP.
boost::asio::awaitable<bool> search_and_count(std::shared_ptr<db::DatabaseManager> d, std::string q,
                                              db::ContentType type) {
  db::SearchParams sp;
  sp.query = q;
  sp.content_type = type;
  sp.limit = 20;
  db::CountParams cp;
  cp.query = std::move(q);
  cp.content_type = type;
  auto both = co_await d->search_and_count(sp, cp);
  co_return both.has_value();
}

struct CaseTimes {
  std::vector<double> http, http_utc, manager, raw, pair, literal, bare;
};

}  // namespace

int main(int argc, char** argv) {
  int frames = 100000;
  std::size_t queries = 200;
  int hits = 50;
  bool print_sql = false;
  std::string path = (std::filesystem::temp_directory_path() / "vistrel-search-bench" / "db.sqlite").string();
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--print-sql") {
      print_sql = true;
    } else if (a == "--frames" && has_value) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--db" && has_value) {
      path = argv[++i];
    } else if (a == "--queries" && has_value) {
      queries = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--hits" && has_value) {
      hits = std::max(1, std::atoi(argv[++i]));
    } else {
      // Anything else would otherwise start a long seeding run with the defaults.
      std::fprintf(stderr, "usage: %s [--frames N] [--db PATH] [--queries N] [--hits N] [--print-sql]\n", argv[0]);
      return 2;
    }
  }
  if (!search_bench::ensure_search_data(path, frames)) return 1;

  auto runtime = runtime::Runtime::create({});
  if (!runtime) return 1;
  auto& R = **runtime;
  const db::DbConfig cfg = search_bench::bench_db_config();
  auto database = open_manager(R, path, cfg);
  // A second manager, all of whose read connections are traced, serves the capture server.
  db::DbConfig traced_cfg = cfg;
  traced_cfg.read_pool_max = kTracedConnections;
  traced_cfg.read_pool_min = kTracedConnections;
  auto traced_db = open_manager(R, path, traced_cfg);
  search_bench::SqlTrace trace;
  if (!R.block_on(trace.install(traced_db->read_pool(), kTracedConnections)).value_or(false)) return 1;

  auto data_dir = std::filesystem::temp_directory_path() / fmt::format("vistrel-search-http-bench-{}", ::getpid());
  std::filesystem::create_directories(data_dir);
  auto cache_clock = std::make_shared<CacheClock>();
  Served ours = serve(R, database, path, data_dir.string(), cache_clock);
  Served traced = serve(R, traced_db, path, data_dir.string(), nullptr);

  db::OpenOptions o;
  o.pragmas = db::ConnectionPragmas{};
  std::vector<db::Connection> raw_conns;
  for (int i = 0; i < kTracedConnections; ++i) {
    auto c = db::Connection::open(path, o);
    if (!c) return 1;
    raw_conns.push_back(std::move(*c));
  }
  std::vector<db::Connection> one_conn;
  if (auto c = db::Connection::open(path, o); c)
    one_conn.push_back(std::move(*c));
  else
    return 1;
  auto bare_stmt = one_conn[0].prepare("SELECT rowid FROM frames_fts WHERE frames_fts MATCH ?1 ORDER BY rank LIMIT 20");
  if (!bare_stmt) {
    fmt::print(stderr, "bare statement: {}\n", bare_stmt.error().to_string());
    return 1;
  }

  Client client, capture_client;
  const auto query_list = make_queries(queries + kWarmUp, 7);
  const char* kCases[] = {"ocr", "all"};
  const db::ContentType kTypes[] = {db::ContentType::Ocr, db::ContentType::All};
  CaseTimes times[2];
  std::size_t statements = 0, pair_groups = 0;
  std::int64_t bare_hits = 0;
  int fallbacks = 0;
  for (int ci = 0; ci < 2; ++ci) {
    for (std::size_t qi = 0; qi < query_list.size(); ++qi) {
      const bool timed = qi >= kWarmUp;
      const std::string url = search_url(ours.base, query_list[qi], kCases[ci]);
      const std::string url_utc = url + "&timezone=utc";
      // The SQL this query makes the route run, prepared before anything is timed.
      trace.take_groups();
      capture_client.get(search_url(traced.base, query_list[qi], kCases[ci]));
      auto groups = trace.take_groups();
      if (print_sql && qi == kWarmUp) {
        fmt::print("-- content_type={} q={}: {} connection(s)\n", kCases[ci], query_list[qi], groups.size());
        for (std::size_t g = 0; g < groups.size(); ++g)
          for (const auto& st : groups[g]) fmt::print("[{}] {}\n", g, st.expanded);
      }
      search_bench::TracedGroups flat(1);
      for (auto& g : groups) flat[0].insert(flat[0].end(), g.begin(), g.end());
      RawReplay serial(one_conn, flat, true);
      RawReplay pair(raw_conns, groups, true);
      RawReplay literal(one_conn, flat, false);
      statements += serial.statements();
      pair_groups += pair.groups();
      fallbacks += serial.expanded_fallbacks();
      const std::string match = db::build_fts_match_query(query_list[qi]);

      // Each query runs every side once; the order rotates from query to query so that no
      // side always finds the caches warmed by another.
      double plain_ms = 0, utc_ms = 0, manager_ms = 0, raw_ms = 0, pair_ms = 0, literal_ms = 0, bare_ms = 0;
      std::int64_t bare_rows = 0;
      bool manager_ok = true;
      const std::function<void()> sides[] = {
          [&] {
            cache_clock->expire_all();
            plain_ms = client.get(url);
          },
          [&] {
            cache_clock->expire_all();
            utc_ms = client.get(url_utc);
          },
          [&] {
            auto t0 = Clock::now();
            manager_ok = R.block_on(search_and_count(database, query_list[qi], kTypes[ci])).value_or(false);
            manager_ms = ms_since(t0);
          },
          [&] { raw_ms = serial.run_serial(); },
          [&] { pair_ms = pair.run_concurrent(); },
          [&] { literal_ms = literal.run_serial(); },
          [&] {
            auto t0 = Clock::now();
            bare_stmt->reset();
            bare_stmt->bind_text(1, match);
            bare_rows = search_bench::step_rows(*bare_stmt);
            bare_ms = ms_since(t0);
          },
      };
      constexpr std::size_t kSides = std::size(sides);
      for (std::size_t k = 0; k < kSides; ++k) sides[(qi + k) % kSides]();
      if (!manager_ok) {
        fmt::print(stderr, "manager search failed for {:?}\n", query_list[qi]);
        return 1;
      }
      if (bare_rows < 0 || serial.failures() || pair.failures() || literal.failures()) {
        fmt::print(stderr, "raw replay failed for {:?} ({} statements failed)\n", query_list[qi],
                   serial.failures() + pair.failures() + literal.failures());
        return 1;
      }
      if (timed) bare_hits += bare_rows;
      if (!timed) continue;
      auto& t = times[ci];
      t.http.push_back(plain_ms);
      t.http_utc.push_back(utc_ms);
      t.manager.push_back(manager_ms);
      t.raw.push_back(raw_ms);
      t.pair.push_back(pair_ms);
      t.literal.push_back(literal_ms);
      t.bare.push_back(bare_ms);
    }
  }

  // Cache hits: one query answered once, then repeated (with and without timezone=utc).
  const std::string hit_url = search_url(ours.base, query_list[kWarmUp], "all");
  cache_clock->expire_all();
  client.get(hit_url);
  std::vector<double> hit, hit_utc;
  for (int i = 0; i < hits; ++i) {
    hit.push_back(client.get(hit_url));
    hit_utc.push_back(client.get(hit_url + "&timezone=utc"));
  }

  fmt::print("record: {} ({} frames); {} distinct two-word Zipf queries per case, limit 20\n", path, frames, queries);
  fmt::print(
      "server: engine router, whole request-layer stack with the API key on (bearer sent), search handler, "
      "127.0.0.1:0 in process\n");
  fmt::print("client: one libcurl handle, {} connection(s) for {} requests, mean reply {:.0f} bytes\n",
             client.connections(), client.requests(), client.mean_bytes());
  fmt::print("search cache: cold for every timed search (its clock passes the entry lifetime first)\n");
  fmt::print(
      "raw: the route's traced search and count statements ({:.1f} a request), prepared once with the values "
      "ours bound ({} read back failed); 'raw' runs them one after the other on one connection, 'raw pair' each "
      "pooled connection's statements on its own thread side by side ({:.1f} connections a request), as ours "
      "runs search and count together; 'raw lit' is 'raw' on the expanded text (values written in as "
      "literals)\n",
      static_cast<double>(statements) / (2.0 * static_cast<double>(query_list.size())), fallbacks,
      static_cast<double>(pair_groups) / (2.0 * static_cast<double>(query_list.size())));
  fmt::print("'db' is the manager's search and count awaited together without HTTP\n");
  fmt::print("{:<12} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>9} {:>9} {:>9}\n", "content_type", "http p50",
             "http p95", "db p50", "raw p50", "raw p95", "pair p50", "lit p50", "bare p50", "p50 o/raw", "p95 o/raw",
             "p50 o/bare");
  search_bench::Percentiles http[2], raw[2], bare[2];
  for (int ci = 0; ci < 2; ++ci) {
    http[ci] = percentiles(times[ci].http);
    raw[ci] = percentiles(times[ci].raw);
    bare[ci] = percentiles(times[ci].bare);
    auto pair = percentiles(times[ci].pair);
    auto manager = percentiles(times[ci].manager);
    auto literal = percentiles(times[ci].literal);
    fmt::print(
        "{:<12} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.3f} {:>9.2f} {:>9.2f} {:>9.1f}\n",
        kCases[ci], http[ci].p50, http[ci].p95, manager.p50, raw[ci].p50, raw[ci].p95, pair.p50, literal.p50,
        bare[ci].p50, http[ci].p50 / raw[ci].p50, http[ci].p95 / raw[ci].p95, http[ci].p50 / bare[ci].p50);
  }
  auto h = percentiles(hit), hu = percentiles(hit_utc);
  std::vector<double> cold_plain, cold_utc;
  for (auto& t : times) {
    cold_plain.insert(cold_plain.end(), t.http.begin(), t.http.end());
    cold_utc.insert(cold_utc.end(), t.http_utc.begin(), t.http_utc.end());
  }
  auto cp = percentiles(cold_plain), cu = percentiles(cold_utc);
  fmt::print("cache hit (content_type=all): p50 {:.3f} ms, p95 {:.3f} ms (target < 2 ms)\n", h.p50, h.p95);
  fmt::print(
      "timezone layer (re-encoded vs timezone=utc passed as is): cold p50 {:.2f} vs {:.2f} ms ({:+.2f} ms, "
      "ratio {:.2f}); cache hit p50 {:.3f} vs {:.3f} ms ({:+.3f} ms)\n",
      cp.p50, cu.p50, cp.p50 - cu.p50, cu.p50 > 0 ? cp.p50 / cu.p50 : 0.0, h.p50, hu.p50, h.p50 - hu.p50);
  fmt::print("http search p50 ours/bare-FTS: {:.1f} (ocr), {:.1f} (all); the bare lookup gave {:.1f} rows a query\n",
             http[0].p50 / bare[0].p50, http[1].p50 / bare[1].p50,
             static_cast<double>(bare_hits) / (2.0 * static_cast<double>(queries)));
  fmt::print("http search p95 ours/raw: {:.2f} (content_type=all; target <= 1.5)\n", http[1].p95 / raw[1].p95);
  fmt::print("http search p95: {:.1f} ms (content_type=all; target < 250 ms at 1M frames)\n", http[1].p95);
  fmt::print("http search p50 ours/raw: {:.2f}\n", http[1].p50 / raw[1].p50);

  stop(R, ours);
  stop(R, traced);
  raw_conns.clear();
  bare_stmt = db::DbResult<db::Statement>{};
  one_conn.clear();
  (void)R.block_on(traced_db->close());
  (void)R.block_on(database->close());
  std::filesystem::remove_all(data_dir);
  return 0;
}
