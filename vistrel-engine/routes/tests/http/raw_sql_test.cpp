// POST /raw_sql over HTTP: the text check, rendering, and every way around the read-only rule.
#include "vistrel/engine/routes/raw_sql.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

const std::string kOnlyReads =
    "Query rejected: /raw_sql only allows SELECT, WITH, and EXPLAIN queries. Use the dedicated API endpoints for "
    "writes.";
const std::string kNoLimit =
    "Query rejected: SELECT without LIMIT. Add 'LIMIT n' (max 10000) to your query. Example: SELECT * FROM frames "
    "WHERE "
    "timestamp > '2024-01-01' LIMIT 100";
const std::string kOneStatement = "Query rejected: /raw_sql runs exactly one statement.";

std::string too_large(const std::string& n) {
  return "Query rejected: LIMIT " + n +
         " is too large. Maximum allowed is 10000. Use smaller queries with pagination (LIMIT + OFFSET) for large "
         "datasets.";
}

std::string body_of(const std::string& query) { return nlohmann::json{{"query", query}}.dump(); }

class RawSqlRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    h.sql("CREATE TABLE secrets (key TEXT PRIMARY KEY, value BLOB); INSERT INTO secrets VALUES ('api', x'01');");
  }
  Reply run(const std::string& query) { return h.post("/raw_sql", body_of(query)); }
  std::string fingerprint() {
    return h.scalar<std::string>(
        "SELECT (SELECT count(*) FROM frames) || '/' || (SELECT count(*) FROM tags) || '/' || "
        "(SELECT count(*) FROM secrets) || '/' || (SELECT count(*) FROM pragma_database_list)");
  }
  RouteHarness h;
};

TEST_F(RawSqlRoute, TextCheckAndRendering) {
  struct Case {
    std::string query;
    long status;
    std::string body;  // the whole answer, or the "error" text
  };
  const Case cases[] = {
      {"", 400, kOnlyReads},
      {"  \n-- only a comment\n", 400, kOnlyReads},
      {"/* recent */ SELECT id FROM frames LIMIT 5", 400, kOnlyReads},
      {"SELECT 1", 400, kNoLimit},
      {"SELECT 1 LIMIT 10001", 400, too_large("10001")},
      {"SELECT id FROM frames LIMIT 5 -- LIMIT 99999", 400, too_large("99999")},
      {"select id from frames order by id limit 2", 200, R"([{"id":1},{"id":2}])"},
      {"-- recent frames\r\nSELECT id FROM frames ORDER BY id LIMIT 1", 200, R"([{"id":1}])"},
      {"SELECT 1 AS n LIMIT 10000", 200, R"([{"n":1}])"},
      {"SELECT id FROM frames ORDER BY id LIMIT 5 OFFSET 20000", 200, "[]"},
      {"SELECT 2 AS b, 1 AS a LIMIT 1", 200, R"([{"a":1,"b":2}])"},
      {"SELECT NULL AS x, x'00' AS y LIMIT 1", 200, R"([{"x":null,"y":null}])"},
      {"SELECT name, video_chunk_id, focused FROM frames WHERE id = 3 LIMIT 1", 200,
       R"([{"focused":null,"name":"","video_chunk_id":0}])"},
      {"SELECT 1 AS n LIMIT 1;  -- trailing words\n ; /* and a block */", 200, R"([{"n":1}])"},
  };
  for (const auto& c : cases) {
    auto r = run(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.query;
    } else {
      EXPECT_EQ(r.json()["error"], c.body) << c.query;
    }
  }
  auto syntax = run("SELECT FROM WHERE LIMIT 1");
  EXPECT_EQ(syntax.status, 500);
  EXPECT_NE(syntax.json()["error"].get<std::string>().find("syntax error"), std::string::npos) << syntax.body;
  auto missing = run("SELECT rate_limit FROM settings");
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(missing.body.find("no such table"), std::string::npos) << missing.body;
  auto vec = run("SELECT vec_version() AS v LIMIT 1");
  ASSERT_EQ(vec.status, 200) << vec.body;
  EXPECT_TRUE(vec.json()[0]["v"].get<std::string>().starts_with("v")) << vec.body;
  EXPECT_EQ(run("EXPLAIN SELECT id FROM frames LIMIT 1").status, 200);
  EXPECT_EQ(h.request("POST", "/raw_sql", body_of("SELECT 1 LIMIT 1"), "text/plain").status, 415);
}

TEST_F(RawSqlRoute, EveryBypassIsRefusedAndNothingChanges) {
  auto before = fingerprint();
  struct Case {
    std::string query;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"SELECT 1 LIMIT 1; DELETE FROM frames", kOneStatement},
      {"SELECT 1 LIMIT 1; PRAGMA query_only=0", kOneStatement},
      {"SELECT 1 LIMIT 1; ATTACH DATABASE ':memory:' AS other", kOneStatement},
      {"SELECT 1 LIMIT 1; garbage", kOneStatement},
      {"WITH x AS (SELECT 1) INSERT INTO tags (name) SELECT 'evil' FROM x LIMIT 1", "Query rejected: "},
      {"SELECT load_extension('/nonexistent/evil.so') LIMIT 1", "Query rejected: "},
      {"SELECT key, value FROM secrets LIMIT 1", "Query rejected: "},
      {"SELECT count(*) AS n FROM secrets LIMIT 1", "Query rejected: "},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 20000) SELECT x FROM c LIMIT -1",
       "Query rejected: more than 10000 rows. Use smaller queries with pagination (LIMIT + OFFSET) for large "
       "datasets."},
  };
  for (const auto& c : cases) {
    auto r = run(c.query);
    EXPECT_EQ(r.status, 400) << c.query << " -> " << r.body;
    if (r.status == 400) {
      EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with(c.error_prefix)) << r.body;
    }
  }
  EXPECT_NE(run("SELECT * FROM pragma_query_only(0) LIMIT 1").status, 200);
  EXPECT_EQ(fingerprint(), before);
  auto full =
      run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 10000) SELECT x FROM c LIMIT -1");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.json().size(), 10000u);
}

TEST_F(RawSqlRoute, AQueryPastItsDeadlineIsInterrupted) {
  content::set_raw_sql_deadline(std::chrono::milliseconds(300));
  auto r = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) AS m FROM c LIMIT 1");
  content::set_raw_sql_deadline(content::kRawSqlDefaultDeadline);
  EXPECT_EQ(r.status, 408) << r.body;
  EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with("query timed out after ")) << r.body;
  EXPECT_EQ(run("SELECT count(*) AS n FROM frames LIMIT 1").body, R"([{"n":5}])");
}

}  // namespace
}  // namespace vistrel::engine::routes::test
