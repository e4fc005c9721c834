// A meeting's transcript read: a one-hour meeting over 1M background transcriptions and its live
// segments, our read (DatabaseManager::get_meeting_transcript) against the statement as its rules
// read it on a connection of its own, in the same run; the rows must be identical.
//
//   build/bench/meeting_transcript_bench [rounds]
//
// Prints the p50 of both and "transcript ours/literal: X.XX" (target <= 1.2, ours < 250 ms).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/meetings.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "bench_db.hpp"
#include "bench_timing.hpp"

namespace {

namespace db = vistrel::db;
namespace bench = vistrel::bench;

constexpr std::int64_t kTranscriptions = 1'000'000;
constexpr std::int64_t kPerChunk = 5;
constexpr std::int64_t kStepSeconds = 3;       // one transcription every 3 s: about 35 days
constexpr std::int64_t kBase = 1'714'521'600;  // 2024-05-01T00:00:00Z
constexpr std::int64_t kMeetingStart = kBase + 1'500'000 * kStepSeconds / 3;  // mid-range
constexpr std::int64_t kMeetingSeconds = 3600;

std::string seed_sql() {
  return fmt::format(R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {chunks} - 1)
INSERT INTO audio_chunks (id, file_path, timestamp)
SELECT i + 1,
       CASE WHEN i % 97 = 0 THEN 'cloud://a/' || i || '.mp4'
            WHEN i % 2 = 0 THEN '/a/Mic (input)/' || i || '.mp4' ELSE '/a/Speakers (output)/' || i || '.mp4' END,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', {base} + i * {per} * {step}, 'unixepoch')
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {rows} - 1)
INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device,
                                  is_input_device, speaker_id, transcription_engine)
SELECT i + 1, i / {per} + 1, i % {per},
       strftime('%Y-%m-%dT%H:%M:%S+00:00', {base} + i * {step}, 'unixepoch'),
       CASE WHEN i % 53 = 0 THEN '  ' ELSE 'words of transcription ' || i END,
       CASE WHEN (i / {per}) % 2 = 0 THEN 'Mic' ELSE 'Speakers' END,
       (i / {per}) % 2 = 0,
       CASE WHEN i % 7 = 0 THEN i % 40 + 1 ELSE NULL END, 'whisper'
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
INSERT INTO speakers (id, name, hallucination) SELECT i, CASE WHEN i % 5 = 0 THEN '' ELSE 'Speaker ' || i END,
  i % 13 = 0 FROM n;
INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app, title) VALUES
  (1, strftime('%Y-%m-%dT%H:%M:%S+00:00', {start}, 'unixepoch'),
      strftime('%Y-%m-%dT%H:%M:%S+00:00', {start} + {len}, 'unixepoch'), 'zoom', 'Bench');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 600 - 1)
INSERT INTO meeting_transcript_segments (meeting_id, provider, model, item_id, device_name, device_type, speaker_name,
                                         transcript, captured_at, speaker_id)
SELECT 1, 'deepgram', 'nova', 'item-' || i, CASE WHEN i % 3 = 0 THEN 'Speakers' ELSE 'Mic' END,
       CASE WHEN i % 3 = 0 THEN 'output' ELSE 'input' END, 'me', 'live words ' || i,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', {start} + i * 4, 'unixepoch'), CASE WHEN i % 4 = 0 THEN i % 40 + 1 END
FROM n;
COMMIT;
ANALYZE;
)SQL",
                     fmt::arg("chunks", kTranscriptions / kPerChunk), fmt::arg("rows", kTranscriptions),
                     fmt::arg("base", kBase), fmt::arg("per", kPerChunk), fmt::arg("step", kStepSeconds),
                     fmt::arg("start", kMeetingStart), fmt::arg("len", kMeetingSeconds));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const bench::BenchFolder folder("meeting-transcript-bench");
  const std::string path = folder.db_path();

  auto runtime = vistrel::runtime::Runtime::create({});
  if (!runtime) bench::die("runtime: " + runtime.error().to_string());
  auto& rt = **runtime;
  auto opened = bench::run(rt, db::DatabaseManager::open(path));
  if (!opened) bench::die("open: " + opened.error().to_string());
  auto manager = *opened;

  db::OpenOptions options;
  options.create = false;
  auto raw = db::Connection::open(path, options);
  if (!raw) bench::die("raw open: " + raw.error().to_string());
  const double seeded = bench::seconds([&] { bench::exec(*raw, seed_sql()); });
  fmt::print("seeded {} transcriptions and 600 live segments in {:.1f} s\n", kTranscriptions, seeded);

  auto ours = [&] {
    auto r = bench::run(rt, manager->get_meeting_transcript(1));
    if (!r) bench::die("ours: " + r.error().to_string());
    return std::move(*r);
  };
  auto literal = [&] {
    auto r = db::query_all<db::MeetingTranscriptSegment>(*raw, db::detail::meeting_transcript_literal_sql(),
                                                         std::int64_t{1});
    if (!r) bench::die("literal: " + r.error().to_string());
    return std::move(*r);
  };
  const auto a = ours();
  const auto b = literal();
  if (a != b) bench::die(fmt::format("rows differ: ours {} rows, literal {} rows", a.size(), b.size()));
  fmt::print("rows identical: {}\n", a.size());

  std::vector<double> t_ours, t_literal;
  for (int i = 0; i < rounds; ++i) {
    t_ours.push_back(bench::seconds([&] { (void)ours(); }));
    t_literal.push_back(bench::seconds([&] { (void)literal(); }));
  }
  const double o = bench::percentile(t_ours, 0.5), l = bench::percentile(t_literal, 0.5);
  fmt::print("p50 ours {:.1f} ms, literal {:.1f} ms over {} rounds\n", o * 1e3, l * 1e3, rounds);
  fmt::print("transcript ours/literal: {:.2f} (target <= 1.2; ours p50 target < 250 ms)\n", o / l);
  (void)bench::run(rt, manager->close());
  return 0;
}
