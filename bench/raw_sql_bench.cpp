// POST /raw_sql against stepping the same statement on a raw connection: 10,000 narrow rows.
//
//   build/bench/raw_sql_bench [--runs 20]
// Prints the median time of each side and their ratio (route / raw).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/engine/routes/handlers.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace {

using namespace vistrel;
using Clock = std::chrono::steady_clock;

constexpr const char* kQuery = "SELECT id FROM frames ORDER BY id LIMIT 10000";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t on_body(char* p, std::size_t sz, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));

  auto dir = std::filesystem::temp_directory_path() / fmt::format("vistrel-raw-sql-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto path = (dir / "db.sqlite").string();
  auto rt = runtime::Runtime::create({});
  if (!rt) return 1;
  auto opened = (*rt)->block_on(db::DatabaseManager::open(path));
  if (!opened || !*opened) {
    fmt::print(stderr, "cannot open the database\n");
    return 1;
  }
  std::shared_ptr<db::DatabaseManager> database = std::move(**opened);

  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(raw,
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 10000) "
               "INSERT INTO frames (timestamp, device_name) SELECT '2024-05-01T10:00:00+00:00', 'm' FROM c",
               nullptr, nullptr, nullptr);

  engine::server::ApiServer s;
  s.data_dir = dir.string();
  s.db = database;
  s.database_path = path;
  engine::server::HandlerRegistry handlers;
  engine::routes::add_content_data_handlers(handlers);
  auto built = (*rt)->block_on(engine::server::build_api_router(s, handlers));
  if (!built || !*built) return 1;
  auto server = engine::server::HttpServer::bind((*rt)->executor(), {.address = "127.0.0.1", .port = 0},
                                                 std::move((*built)->router));
  if (!server) return 1;
  auto serving = (*rt)->spawn("raw-sql-bench-accept", (*server)->serve());
  std::string url = fmt::format("http://127.0.0.1:{}/raw_sql", (*server)->local_address().port);
  std::string body = fmt::format(R"({{"query":"{}"}})", kQuery);

  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string reply;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);

  std::vector<double> route_ms, raw_ms;
  std::size_t rows = 0;
  for (int i = 0; i < runs + 1; ++i) {
    reply.clear();
    auto t0 = Clock::now();
    if (curl_easy_perform(c) != CURLE_OK) return 1;
    auto t1 = Clock::now();
    if (i > 0) route_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    // The same statement stepped on a raw connection, values read into memory.
    auto t2 = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, kQuery, -1, &st, nullptr);
    std::vector<std::int64_t> ids;
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    auto t3 = Clock::now();
    if (i > 0) raw_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    rows = ids.size();
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  sqlite3_close(raw);

  double route = median(route_ms), direct = median(raw_ms);
  fmt::print("rows {} (status {}, {} bytes), runs {}\n", rows, status, reply.size(), runs);
  fmt::print("POST /raw_sql   median {:.3f} ms\n", route);
  fmt::print("raw connection  median {:.3f} ms\n", direct);
  fmt::print("ratio route/raw {:.2f} (target <= 3)\n", route / direct);

  (*server)->stop();
  (void)(*rt)->block_on(serving.join());
  server->reset();
  (*built)->state.reset();
  (void)(*rt)->block_on(database->close());
  std::filesystem::remove_all(dir);
  return 0;
}
