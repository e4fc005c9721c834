// The reconciliation pass over 50 pending 30 s chunks with the OpenAI-compatible engine against
// the loopback fake speech server, against decoding the same files with a bare ffmpeg child each,
// in the same run (the same decodes, one after another; the pass runs a batch's side by side);
// then the meeting fill over 1M background transcriptions against the julianday-distance
// statement on a bare connection.
//
//   build/bench/reconcile_bench
//
// Prints "pass/bare-decode ratio: X.XX" (target <= 1.3) and "meeting fill ours/julianday: X.XX"
// with our time (target < 1 s).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/audio/audio_manager/merged_rewrite.hpp"
#include "vistrel/audio/audio_manager/reconciliation/pass.hpp"
#include "vistrel/audio/audio_manager/reconciliation/speakers.hpp"
#include "vistrel/audio/testing/http_peer.hpp"
#include "vistrel/audio/transcription/openai_compatible.hpp"
#include "vistrel/audio/transcription/stt.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "bench_db.hpp"
#include "bench_timing.hpp"

namespace {

namespace db = vistrel::db;
namespace bench = vistrel::bench;
namespace rec = vistrel::audio::audio_manager::reconciliation;
using E = vistrel::core::AudioTranscriptionEngine;

constexpr int kChunks = 50;
constexpr std::int64_t kTranscriptions = 1'000'000;

std::size_t bare_decode(const std::filesystem::path& file) {
  const auto cmd =
      fmt::format("ffmpeg -hide_banner -loglevel error -i '{}' -f f32le -ar 16000 -ac 1 pipe:1", file.string());
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) bench::die("popen failed");
  std::size_t bytes = 0;
  char buf[1 << 16];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) bytes += n;
  if (pclose(p) != 0) bench::die("ffmpeg decode failed");
  return bytes;
}

std::string stamp(std::int64_t unix) { return db::format_db_timestamp(db::UtcTime(std::chrono::seconds(unix))); }

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("reconcile-bench-{}", getpid());
  const auto folder = dir / "data";
  std::filesystem::create_directories(folder);
  auto created = vistrel::runtime::Runtime::create({});
  if (!created) bench::die("runtime");
  auto& rt = **created;
  auto opened = bench::run(rt, db::DatabaseManager::open((dir / "db.sqlite").string()));
  if (!opened) bench::die("open: " + opened.error().to_string());
  auto manager = *opened;
  auto raw = db::Connection::open((dir / "db.sqlite").string(), db::OpenOptions{});
  if (!raw) bench::die("raw open");

  // 50 chunk files of one device, 30 s apart, an hour old.
  const auto tone = dir / "tone.mp4";
  if (std::system(fmt::format("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=30 -ac 1 "
                              "-ar 16000 -c:a aac -b:a 64k '{}'",
                              tone.string())
                      .c_str()) != 0) {
    bench::die("ffmpeg encode failed");
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::filesystem::path> files;
  auto seed_chunks = [&] {
    files.clear();
    bench::exec(*raw, "DELETE FROM audio_transcriptions; DELETE FROM audio_chunks; DELETE FROM diarization_runs;");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kChunks; ++i) {
      const std::int64_t t = now - 3600 + i * 30;
      const auto file = folder / fmt::format("Desk Mic (input)_{}.mp4", stamp(t).substr(0, 19));
      std::filesystem::copy_file(tone, file);
      files.push_back(file);
      bench::exec(*raw, fmt::format("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('{}', '{}')",
                                    file.string(), stamp(t)));
    }
  };

  vistrel::audio::testing::FakeSttServer stt({.sentence = "benchmark words"});
  auto cfg = vistrel::audio::transcription::default_openai_compatible_config();
  cfg.endpoint = stt.base_url();
  auto engine = bench::run(rt, vistrel::audio::build_transcription_engine(
                                   std::make_shared<const E>(E::OpenAICompatible), std::nullopt, cfg, {}, {}));
  if (!engine) bench::die("engine: " + engine.error().to_string());

  std::vector<double> bare, pass;
  for (int round = 0; round < 3; ++round) {
    seed_chunks();
    bare.push_back(bench::seconds([&] {
      for (const auto& f : files) (void)bare_decode(f);
    }));
    rec::ReconcileInputs in;
    in.db = manager;
    in.engine = &*engine;
    in.choice = std::make_shared<const E>(E::OpenAICompatible);
    in.audio_folder = folder;
    std::uint64_t n = 0;
    pass.push_back(bench::seconds([&] { n = bench::run(rt, rec::reconcile_untranscribed_chunks(in)); }));
    if (n != static_cast<std::uint64_t>(kChunks)) bench::die(fmt::format("the pass stored {} chunks", n));
  }
  const double b = bench::median(bare), p = bench::median(pass);
  fmt::print("bare ffmpeg decode of {} x 30 s chunks: {:.3f} s\n", kChunks, b);
  fmt::print("reconciliation pass (decode, merge, upload, store): {:.3f} s\n", p);
  fmt::print("pass/bare-decode ratio: {:.2f}\n", p / b);
  // The engine's own share: the same merged buffer sent alone (its upload encode and the fake's decode).
  std::vector<float> merged(static_cast<std::size_t>(kChunks) * 30 * 16000);
  for (std::size_t i = 0; i < merged.size(); ++i) {
    merged[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000));
  }
  std::vector<double> alone;
  for (int round = 0; round < 3; ++round) {
    alone.push_back(bench::seconds([&] {
      auto got = bench::run(rt, vistrel::audio::transcribe_segment(*engine, merged, "Desk Mic", 16000));
      if (!got) bench::die("engine call: " + got.error().to_string());
    }));
  }
  const double e = bench::median(alone);
  fmt::print("engine call on the merged buffer alone: {:.3f} s\n", e);
  // The merged file's encode, which the pass overlaps with the engine call.
  std::vector<double> encode;
  for (int round = 0; round < 3; ++round) {
    encode.push_back(bench::seconds([&] {
      auto temp = vistrel::audio::audio_manager::encode_merged_temp(folder / "merged-probe.mp4", merged, 16000);
      if (!temp) bench::die("merged encode: " + temp.error().to_string());
      std::filesystem::remove(*temp);
    }));
  }
  fmt::print("merged file encode alone (chunks of differing formats): {:.3f} s\n", bench::median(encode));
  // The pass joins chunks of one format as they are instead.
  seed_chunks();
  std::vector<double> copy;
  for (int round = 0; round < 3; ++round) {
    copy.push_back(bench::seconds([&] {
      auto temp = vistrel::audio::audio_manager::concat_merged_temp(folder / "merged-probe.mp4", files);
      if (!temp) bench::die("merged copy: " + temp.error().to_string());
      std::filesystem::remove(*temp);
    }));
  }
  fmt::print("merged file stream copy alone: {:.3f} s\n", bench::median(copy));
  fmt::print("(pass - engine call)/bare-decode ratio: {:.2f}\n", (p - e) / b);

  // The meeting fill: 1M transcriptions over the last day and a half, 500 live segments.
  const std::int64_t first = now - 129'600;
  bench::exec(*raw, fmt::format(R"SQL(
BEGIN;
DELETE FROM audio_transcriptions; DELETE FROM audio_chunks;
INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a.mp4', '{first}');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
INSERT OR IGNORE INTO speakers (id, name) SELECT i, '' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {rows} - 1)
INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, is_input_device,
                                  speaker_id, transcription_engine)
SELECT 1, i, strftime('%Y-%m-%dT%H:%M:%S+00:00', {start} + i * 129600 / {rows}, 'unixepoch'), 'w' || i, 'Mic',
       i % 2 = 0, CASE WHEN i % 3 = 0 THEN i % 40 + 1 ELSE NULL END, 'e'
FROM n;
INSERT OR IGNORE INTO meetings (id, meeting_start, meeting_app) VALUES (1, '{first}', 'zoom');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, device_type, transcript, captured_at)
SELECT 1, 'live', 'i' || i, CASE WHEN i % 2 = 0 THEN 'input' ELSE 'output' END, 'x',
       strftime('%Y-%m-%dT%H:%M:%S+00:00', {now} - i * 97 - 7, 'unixepoch') FROM n;
COMMIT;
ANALYZE;)SQL",
                                fmt::arg("first", stamp(first)), fmt::arg("rows", kTranscriptions),
                                fmt::arg("start", first), fmt::arg("now", now)));
  // The statement with the distance alone, on a bare connection, over the same 500 segments.
  const double literal = bench::seconds([&] {
    auto seg = raw->prepare("SELECT captured_at, device_type = 'input' FROM meeting_transcript_segments");
    if (!seg) bench::die("prepare");
    std::vector<std::pair<std::string, bool>> list;
    while (*seg->step()) list.emplace_back(*seg->get<std::string>(0), *seg->get<bool>(1));
    for (const auto& [at, input] : list) {
      auto st = raw->prepare(
          "SELECT at.speaker_id FROM audio_transcriptions at WHERE at.speaker_id IS NOT NULL AND "
          "COALESCE(at.is_input_device, 1) = ?3 AND ABS(julianday(at.timestamp) - julianday(?1)) <= ?2 ORDER BY "
          "ABS(julianday(at.timestamp) - julianday(?1)) ASC LIMIT 1");
      st->bind(1, at).bind(2, 15.0 / 86400).bind(3, input);
      (void)st->step();
    }
  });
  std::uint64_t filled = 0;
  const double ours = bench::seconds([&] { filled = bench::run(rt, rec::map_meeting_segment_speakers(*manager)); });
  fmt::print(
      "meeting fill over {} transcriptions: {} of 500 segments filled in {:.3f} s (julianday statement {:.3f} s)\n",
      kTranscriptions, filled, ours, literal);
  fmt::print("meeting fill ours/julianday: {:.4f}\n", ours / literal);
  *raw = db::Connection();
  (void)bench::run(rt, manager->close());
  std::filesystem::remove_all(dir);
  return 0;
}
