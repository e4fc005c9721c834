#include <gtest/gtest.h>

#include "vistrel/db/testing/search_fixture.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using test::SearchFixture;

class Memories : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.sql(R"SQL(
INSERT INTO memories (id, content, source, tags, importance, created_at, updated_at) VALUES
 (1, 'prefers dark mode', 'user', '["work","ui"]', 0.9, '2024-05-01T00:00:00.000Z', 'u1'),
 (2, 'decided on postgres', 'agent', '["work"]', 0.2, '2024-05-02T00:00:00.000Z', 'u2'),
 (3, 'dark chocolate fact', 'user', '["a","b","c"]', 0.5, '2024-05-03T00:00:00.000Z', 'u3'),
 (4, 'plain', 'user', NULL, 0.7, '2024-04-30T00:00:00.000Z', 'u4');
)SQL");
  }
  std::vector<std::int64_t> list(MemoryListArgs a) {
    auto r = fx.run(fx.db().list_memories(a));
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::int64_t> out;
    if (r) {
      for (auto& m : *r) out.push_back(m.id);
    }
    auto n = fx.run(fx.db().count_memories(a.filter));
    EXPECT_THAT(n, IsOk());
    if (n && a.limit >= 100 && a.offset == 0) {
      EXPECT_EQ(*n, static_cast<std::int64_t>(out.size()));
    }
    return out;
  }
  SearchFixture fx;
};

using Ids = std::vector<std::int64_t>;

TEST_F(Memories, FiltersAndOrder) {
  struct Case {
    std::string name;
    MemoryListArgs a;
    Ids expected;
  };
  auto args = [] {
    MemoryListArgs a;
    a.limit = 100;
    return a;
  };
  std::vector<Case> cases;
  cases.push_back({"default: created_at DESC", args(), {3, 2, 1, 4}});
  {
    auto a = args();
    a.filter.query = "dark";
    cases.push_back({"full text", a, {3, 1}});
  }
  {
    auto a = args();
    a.filter.query = "";
    cases.push_back({"empty query is the plain form", a, {3, 2, 1, 4}});
  }
  {
    auto a = args();
    a.filter.query = "dark";
    a.filter.tag = "wor";
    cases.push_back({"full text and tag substring", a, {1}});
  }
  {
    auto a = args();
    a.filter.tag = "wor";
    cases.push_back({"tag substring of the JSON text", a, {2, 1}});
  }
  {
    auto a = args();
    a.filter.tags = {"a", "b"};
    cases.push_back({"every listed tag", a, {3}});
  }
  {
    auto a = args();
    a.filter.tags = {"work", "work"};
    cases.push_back({"a duplicate tag matches nothing", a, {}});
  }
  {
    auto a = args();
    a.filter.source = "agent";
    cases.push_back({"source", a, {2}});
  }
  {
    auto a = args();
    a.filter.min_importance = 0.7;
    cases.push_back({"importance at least", a, {1, 4}});
  }
  {
    auto a = args();
    a.filter.created_after = "2024-05-01T00:00:00Z";
    cases.push_back({"text comparison: .000Z sorts before Z", a, {3, 2}});
  }
  {
    auto a = args();
    a.filter.created_before = "2024-05-01T00:00:00.000Z";
    cases.push_back({"created before, inclusive", a, {1, 4}});
  }
  {
    auto a = args();
    a.order_by = "importance";
    cases.push_back({"order by importance", a, {1, 4, 3, 2}});
  }
  {
    auto a = args();
    a.order_by = "Importance";
    a.order_dir = "asc";
    cases.push_back({"other letter case: created_at", a, {4, 1, 2, 3}});
  }
  {
    auto a = args();
    a.order_dir = "ASC";
    cases.push_back({"upper-case ASC sorts descending", a, {3, 2, 1, 4}});
  }
  {
    auto a = args();
    a.order_by = "importance; DROP TABLE memories";
    cases.push_back({"unknown order column is created_at", a, {3, 2, 1, 4}});
  }
  {
    auto a = args();
    a.limit = 2;
    a.offset = 1;
    cases.push_back({"paging", a, {2, 1}});
  }
  for (const auto& c : cases) EXPECT_EQ(list(c.a), c.expected) << c.name;
}

TEST_F(Memories, GetById) {
  auto m = fx.run(fx.db().get_memory(1));
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->content, "prefers dark mode");
  EXPECT_EQ(m->tags, R"(["work","ui"])");
  EXPECT_DOUBLE_EQ(m->importance, 0.9);
  EXPECT_FALSE(m->source_context);
  EXPECT_EQ(m->updated_at, "u1");
  auto none = fx.run(fx.db().get_memory(99));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, DbErrorKind::row_not_found);
}

}  // namespace
}  // namespace vistrel::db
