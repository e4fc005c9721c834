#include "vistrel/db/elements.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/text.hpp"
#include "vistrel/testing/matchers.hpp"

#include "db_fixture.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using test::MigratedDb;

struct Row {
  std::int64_t id;
  std::string role;
  std::optional<std::string> text;
  std::optional<std::int64_t> parent;
  std::int64_t depth;
  std::int64_t sort;
  std::optional<double> left, conf;
  std::optional<std::string> props;
  std::optional<std::int64_t> on_screen;
};

std::vector<Row> rows(Connection& c, std::int64_t frame, std::string_view source) {
  auto st = c.prepare(
      "SELECT id, role, text, parent_id, depth, sort_order, left_bound, confidence, properties, on_screen FROM "
      "elements WHERE frame_id = ?1 AND source = ?2 ORDER BY id");
  st->bind_all(frame, source);
  std::vector<Row> out;
  while (*st->step()) {
    out.push_back({*st->get<std::int64_t>(0), *st->get<std::string>(1), *st->get<std::optional<std::string>>(2),
                   *st->get<std::optional<std::int64_t>>(3), *st->get<std::int64_t>(4), *st->get<std::int64_t>(5),
                   *st->get<std::optional<double>>(6), *st->get<std::optional<double>>(7),
                   *st->get<std::optional<std::string>>(8), *st->get<std::optional<std::int64_t>>(9)});
  }
  return out;
}

std::string ocr_record(int level, std::string text, int page = 1, int block = 1, int par = 1, int line = 1,
                       std::string left = "0.1") {
  nlohmann::ordered_json j = {{"level", std::to_string(level)},
                              {"page_num", std::to_string(page)},
                              {"block_num", std::to_string(block)},
                              {"par_num", std::to_string(par)},
                              {"line_num", std::to_string(line)},
                              {"word_num", "1"},
                              {"left", left},
                              {"top", "0.2"},
                              {"width", "0.3"},
                              {"height", "0.05"},
                              {"conf", "0.9"},
                              {"text", std::move(text)}};
  return j.dump();
}

std::string array_of(const std::vector<std::string>& records) {
  std::string s = "[";
  for (std::size_t i = 0; i < records.size(); ++i) s += (i ? "," : "") + records[i];
  return s + "]";
}

std::size_t tuples(const std::string& sql) {
  std::size_t n = 0;
  for (auto p = sql.find("(?,'ocr','block'"); p != std::string::npos; p = sql.find("(?,'ocr','block'", p + 1)) ++n;
  return n;
}

TEST(Elements, LevelZeroRowsGoInBulkStatementsOf80) {
  MigratedDb db;
  auto f = db.frame();
  std::vector<std::string> recs;
  for (int i = 0; i < 200; ++i) recs.push_back(ocr_record(0, "word" + std::to_string(i)));
  recs.insert(recs.begin() + 50, ocr_record(0, "   "));  // blank: skipped, no sort number
  test::StatementTrace trace(db.conn());
  insert_ocr_elements(db.conn(), f, array_of(recs));
  std::vector<std::size_t> sizes;
  for (const auto& s : trace.statements) {
    if (s.starts_with("INSERT INTO elements")) sizes.push_back(tuples(s));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{80, 80, 40}));
  auto r = rows(db.conn(), f, "ocr");
  ASSERT_EQ(r.size(), 200u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].sort, static_cast<std::int64_t>(i));
    EXPECT_EQ(r[i].role, "block");
    EXPECT_EQ(r[i].depth, 0);
    EXPECT_FALSE(r[i].parent);
    EXPECT_EQ(r[i].text, "word" + std::to_string(i));
    EXPECT_EQ(r[i].conf, 0.9);
  }
}

TEST(Elements, OnlyTheFullBulkStatementStaysInTheStatementCache) {
  // Frames of 1 to 81 level-0 rows: each row count is its own statement text (cached, the 79 odd
  // ones held 4.4 MB of SQLite's memory on one connection, against 0.8 MB).
  MigratedDb db;
  const auto before = db.conn().cached_statement_count();
  for (int n = 1; n <= 81; ++n) {
    auto f = db.frame();
    std::vector<std::string> recs;
    for (int i = 0; i < n; ++i) recs.push_back(ocr_record(0, "w" + std::to_string(i)));
    insert_ocr_elements(db.conn(), f, array_of(recs));
    ASSERT_EQ(rows(db.conn(), f, "ocr").size(), static_cast<std::size_t>(n));
  }
  EXPECT_LE(db.conn().cached_statement_count(), before + 2);  // the 80-row text and the frame insert
}

TEST(Elements, HierarchyLevelsAndTheirEdgeCases) {
  MigratedDb db;
  auto f = db.frame();
  insert_ocr_elements(
      db.conn(), f,
      array_of({ocr_record(0, "lead"), ocr_record(1, ""), ocr_record(2, ""), ocr_record(3, ""), ocr_record(4, ""),
                ocr_record(5, "hello"), ocr_record(2, "again"),  // same key: skipped
                ocr_record(5, "orphan", 1, 1, 1, 9),             // no such line: NULL parent
                ocr_record(5, "  "),                             // blank word: skipped
                ocr_record(0, "tail"), ocr_record(6, "x"),       // flushes "tail" first
                ocr_record(-1, "y"), ocr_record(0, "bad", 1, 1, 1, 1, "abc"), R"({"level":"2.0","text":"odd"})"}));
  auto r = rows(db.conn(), f, "ocr");
  ASSERT_EQ(r.size(), 10u);
  const std::vector<std::string> roles = {"block", "page", "block", "paragraph", "line",
                                          "word",  "word", "block", "block",     "block"};
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].role, roles[i]) << i;
    EXPECT_EQ(r[i].sort, static_cast<std::int64_t>(i)) << i;
  }
  EXPECT_EQ(r[0].text, "lead");
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(r[i].depth, i - 1);
    EXPECT_FALSE(r[i].text);
    EXPECT_FALSE(r[i].conf);
  }
  EXPECT_FALSE(r[1].parent);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(r[i].parent, r[i - 1].id) << i;
  EXPECT_EQ(r[5].depth, 4);
  EXPECT_EQ(r[5].text, "hello");
  EXPECT_EQ(r[5].conf, 0.9);
  EXPECT_EQ(r[6].text, "orphan");
  EXPECT_FALSE(r[6].parent);
  EXPECT_EQ(r[7].text, "tail");
  EXPECT_EQ(r[8].text, "bad");
  EXPECT_FALSE(r[8].left);
  EXPECT_EQ(r[9].text, "odd");  // "2.0" reads as level 0
  EXPECT_EQ(r[9].depth, 0);
}

std::string ax(int depth, std::string text = "t", std::string extra = "") {
  return fmt::format(R"({{"role":"AXGroup","text":{},"depth":{}{}}})", nlohmann::json(text).dump(), depth, extra);
}

TEST(Elements, AccessibilityParentsByDepth) {
  struct Case {
    std::vector<int> depths;
    std::vector<int> parents;  // index of the parent node, -1 for NULL
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 1, 2}, {-1, 0, 1, 0, 3}},
      {{0, 2, 1, 3}, {-1, -1, 0, -1}},
      {{0, 1, 3}, {-1, 0, -1}},
      {{0, 1, 0, 1}, {-1, 0, -1, 2}},
  };
  for (const auto& c : cases) {
    MigratedDb db;
    auto f = db.frame();
    std::vector<std::string> nodes;
    for (int d : c.depths) nodes.push_back(ax(d));
    insert_ax_elements(db.conn(), f, array_of(nodes));
    auto r = rows(db.conn(), f, "accessibility");
    ASSERT_EQ(r.size(), c.depths.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].depth, c.depths[i]);
      EXPECT_EQ(r[i].sort, static_cast<std::int64_t>(i));
      if (c.parents[i] < 0) {
        EXPECT_FALSE(r[i].parent) << i;
      } else {
        EXPECT_EQ(r[i].parent, r[c.parents[i]].id) << i;
      }
    }
  }
}

TEST(Elements, AccessibilityTextPropertiesAndFts) {
  MigratedDb db;
  auto f = db.frame();
  insert_ax_elements(
      db.conn(), f,
      array_of({ax(0, "", R"(,"class_name":"AXButton","is_enabled":true,"on_screen":false)"),
                ax(1, "  ", R"(,"bounds":{"left":0.5,"top":0.25,"width":0.1,"height":0.2},"on_screen":true)"),
                ax(1, "Quarterly Report", R"(,"value":"v","access_key":"k","is_password":false,"url":"u")")}));
  auto r = rows(db.conn(), f, "accessibility");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[0].text);
  EXPECT_EQ(r[0].props, R"({"class_name":"AXButton","is_enabled":true})");
  EXPECT_EQ(r[0].on_screen, 0);
  EXPECT_EQ(r[1].text, "  ");  // white space only is written
  EXPECT_FALSE(r[1].props);
  EXPECT_EQ(r[1].left, 0.5);
  EXPECT_EQ(r[1].on_screen, 1);
  EXPECT_FALSE(r[1].conf);
  EXPECT_EQ(r[2].props, R"({"access_key":"k","is_password":false,"url":"u","value":"v"})");
  // The empty-text row is not indexed; the word is found through the index.
  EXPECT_EQ(db.value("SELECT count(*) FROM elements_fts"), 2);
  auto st = db.conn().prepare("SELECT rowid FROM elements_fts WHERE elements_fts MATCH ?");
  st->bind(1, build_fts_match_query("quarterly"));
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get<std::int64_t>(0), r[2].id);
  EXPECT_EQ(db.value<std::string>("SELECT count(*) || '' FROM (SELECT 1 FROM elements_fts WHERE elements_fts MATCH "
                                  "'\"nothing\"')"),
            "0");
}

TEST(Elements, BadJsonSkipsOnlyThatSourceAndDbFailuresWarn) {
  MigratedDb db;
  auto logs = test::capture_logs();
  auto f = db.frame();
  InsertFrameElements op{std::string("{\"not\":\"an array\"}"), array_of({ax(0, "kept")}), f};
  auto r = db.apply(op);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->kind, WriteReply::Kind::Done);
  EXPECT_EQ(rows(db.conn(), f, "ocr").size(), 0u);
  EXPECT_EQ(rows(db.conn(), f, "accessibility").size(), 1u);
  auto skip = logs->find(fmt::format("elements: skipping OCR parse for frame {}: ", f));
  ASSERT_EQ(skip.size(), 1u);
  EXPECT_EQ(skip[0].level, log::Level::debug);
  EXPECT_NE(skip[0].text().find("line 1 column"), std::string::npos) << skip[0].text();

  // A frame that does not exist: the foreign key rejects the rows, the op still succeeds.
  InsertFrameElements missing{array_of({ocr_record(0, "w")}), array_of({ax(0, "n")}), 999999};
  auto m = db.apply(missing);
  ASSERT_THAT(m, IsOk());
  auto bulk = logs->find("elements: OCR bulk insert failed for frame 999999");
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk[0].level, log::Level::warn);
  EXPECT_EQ(logs->find("elements: AX insert failed for frame 999999").size(), 1u);
  EXPECT_EQ(db.value("SELECT count(*) FROM elements WHERE frame_id = 999999"), 0);
  log::install(nullptr);
}

}  // namespace
}  // namespace vistrel::db
