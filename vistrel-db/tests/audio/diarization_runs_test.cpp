#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/db/diarization.hpp"

#include "audio_db.hpp"

namespace vistrel::db {
namespace {

using test::AudioDb;
using Records = std::vector<DiarizationSegmentRecord>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

DiarizationSegmentRecord rec(double start, double end, std::optional<std::int64_t> speaker = std::nullopt,
                             std::string source = "provider") {
  DiarizationSegmentRecord r;
  r.speaker_id = speaker;
  r.provider_speaker_label = "S0";
  r.source = std::move(source);
  r.start_time = start;
  r.end_time = end;
  return r;
}

struct Seeded {
  AudioDb d;
  std::int64_t chunk = 0;
  Seeded() {
    d.exec("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a.mp4', '2026-01-01T00:00:00+00:00')");
    chunk = d.raw().last_insert_rowid();
    d.exec("INSERT INTO speakers (id, name) VALUES (7, 'Ada')");
  }
  DbResult<std::optional<std::int64_t>> insert(Records records, std::string mode = "live") {
    return d.run(
        insert_diarization_run(d.db(), chunk, mode, "pyannote", std::nullopt, std::nullopt, std::move(records)));
  }
  std::int64_t count(const char* table) { return d.value(std::string("SELECT COUNT(*) FROM ") + table); }
};

struct Case {
  const char* name;
  Records records;
  std::string mode;
  bool ok;
  std::int64_t runs, segments, evidence;
  std::int64_t approved;  // evidence rows with approved = 1
};

TEST(DiarizationRuns, WhatAPassStores) {
  const std::vector<Case> cases = {
      {"empty list: nothing", {}, "live", true, 0, 0, 0, 0},
      {"zero-length middle segment skipped", {rec(0, 1), rec(2, 2), rec(3, 4)}, "live", true, 1, 2, 0, 0},
      {"NaN times skipped, run kept", {rec(kNaN, 1), rec(0, kNaN)}, "background", true, 1, 0, 0, 0},
      {"end before start skipped", {rec(5, 4)}, "live", true, 1, 0, 0, 0},
      {"manual evidence is approved", {rec(0, 1, 7, "manual")}, "live", true, 1, 1, 1, 1},
      {"source compared byte for byte", {rec(0, 1, 7, "Manual")}, "live", true, 1, 1, 1, 0},
      {"no speaker: no evidence", {rec(0, 1)}, "live", true, 1, 1, 0, 0},
      {"failing third insert leaves nothing", {rec(0, 1, 7), rec(1, 2, 7), rec(2, 3, 9999)}, "live", false, 0, 0, 0, 0},
      {"mode outside the check leaves nothing", {rec(0, 1, 7)}, "realtime", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seeded s;
    auto r = s.insert(c.records, c.mode);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().to_string());
    if (r) {
      EXPECT_EQ(r->has_value(), c.runs == 1);
    }
    EXPECT_EQ(s.count("diarization_runs"), c.runs);
    EXPECT_EQ(s.count("diarization_segments"), c.segments);
    EXPECT_EQ(s.count("speaker_identity_evidence"), c.evidence);
    EXPECT_EQ(s.d.value("SELECT COUNT(*) FROM speaker_identity_evidence WHERE approved = 1"), c.approved);
  }
}

TEST(DiarizationRuns, SkippedSegmentIsLoggedWithThreeDecimals) {
  Seeded s;
  auto logs = test::capture_logs();
  ASSERT_TRUE(s.insert({rec(0, 1), rec(2, 2), rec(3, 4)}));
  std::vector<std::string> skipped;
  for (const auto& l : logs->lines()) {
    if (l.message.starts_with("skipping invalid")) skipped.push_back(l.message);
  }
  EXPECT_EQ(skipped, std::vector<std::string>{
                         fmt::format("skipping invalid diarization segment for chunk {}: 2.000..2.000", s.chunk)});
}

// Columns as written: absent values are NULL, evidence mirrors its segment, times canonical.
TEST(DiarizationRuns, ColumnsAndCanonicalCreatedAt) {
  Seeded s;
  DiarizationSegmentRecord full = rec(1.5, 2.5, 7, "local_embedding");
  full.confidence = 0.75;
  full.metadata = diarization_text_metadata("hi \"there\"");
  full.overlap = true;
  auto r = s.insert({full, rec(3, 4)});
  ASSERT_TRUE(r && *r);
  auto& c = s.d.raw();
  EXPECT_EQ(test::scalar<std::string>(c, "SELECT status FROM diarization_runs"), "completed");
  EXPECT_EQ(s.d.value("SELECT COUNT(*) FROM diarization_runs WHERE model IS NULL AND metadata IS NULL"), 1);
  EXPECT_EQ(s.d.value("SELECT COUNT(*) FROM diarization_segments WHERE speaker_id IS NULL AND confidence IS NULL "
                      "AND metadata IS NULL AND overlap = 0"),
            1);
  EXPECT_EQ(test::scalar<std::string>(c, "SELECT metadata FROM diarization_segments WHERE speaker_id = 7"),
            "{\"text\":\"hi \\\"there\\\"\"}");
  EXPECT_EQ(s.d.value("SELECT COUNT(*) FROM speaker_identity_evidence e JOIN diarization_segments g ON "
                      "g.id = e.diarization_segment_id WHERE e.speaker_id = 7 AND e.source = g.source AND "
                      "e.confidence = g.confidence AND e.start_time = g.start_time AND e.end_time = g.end_time AND "
                      "e.metadata = g.metadata AND e.audio_chunk_id = g.audio_chunk_id AND g.overlap = 1"),
            1);
  const std::regex canonical(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  for (const char* sql :
       {"SELECT created_at FROM diarization_runs", "SELECT created_at FROM speaker_identity_evidence"}) {
    SCOPED_TRACE(sql);
    const auto text = test::scalar<std::string>(c, sql);
    EXPECT_TRUE(std::regex_match(text, canonical)) << text;
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t);
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - t->instant), std::chrono::minutes(1));
  }
}

}  // namespace
}  // namespace vistrel::db
