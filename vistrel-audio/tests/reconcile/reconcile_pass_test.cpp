// The reconciliation pass over a real database, real ffmpeg chunk files and the OpenAI-compatible
// engine against the loopback fake speech server.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/audio/audio_manager/reconciliation/batches.hpp"
#include "vistrel/audio/audio_manager/reconciliation/pass.hpp"
#include "vistrel/audio/audio_manager/reconciliation/store.hpp"
#include "vistrel/audio/testing/http_peer.hpp"
#include "vistrel/audio/transcription/openai_compatible.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio::audio_manager::reconciliation {
namespace {

using namespace std::chrono_literals;
using db::test::TestRuntime;
using E = core::AudioTranscriptionEngine;

// ---- grouping ----

std::vector<PendingChunk> chunks_every(std::size_t n, std::chrono::seconds gap,
                                       std::string device = "Desk Mic (input)") {
  std::vector<PendingChunk> out;
  const db::UtcTime t0 = db::UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1).time_since_epoch());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({static_cast<std::int64_t>(i + 1), fmt::format("/a/{}_2026-12-01_10-00-{:02}.mp4", device, i % 60),
                   t0 + gap * static_cast<int>(i)});
  }
  return out;
}

std::vector<std::size_t> batch_sizes(const std::vector<std::vector<std::size_t>>& b) {
  std::vector<std::size_t> out;
  for (const auto& x : b) out.push_back(x.size());
  return out;
}

TEST(ReconcileBatches, LengthPerEngineAndGap) {
  struct Case {
    const char* name;
    E engine;
    std::optional<std::uint64_t> configured;
    std::size_t chunks;
    std::chrono::seconds gap;
    std::vector<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"parakeet: 2 per batch", E::Parakeet, {}, 5, 30s, {2, 2, 1}},
      {"deepgram: 16", E::Deepgram, {}, 17, 30s, {16, 1}},
      {"whisper: 20", E::WhisperTiny, {}, 25, 30s, {20, 5}},
      {"openai-compatible default: 100", E::OpenAICompatible, {}, 101, 30s, {100, 1}},
      {"openai-compatible configured 30: alone", E::OpenAICompatible, 30, 3, 30s, {1, 1, 1}},
      {"60 s apart share a batch", E::WhisperTiny, {}, 2, 60s, {2}},
      {"61 s apart do not", E::WhisperTiny, {}, 2, 61s, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = chunks_every(c.chunks, c.gap);
    EXPECT_EQ(batch_sizes(group_chunks_into_batches(rows, max_batch_seconds(c.engine, c.configured))), c.want);
  }
}

TEST(ReconcileBatches, DeviceOfAChunkEndsTheOther) {
  auto rows = chunks_every(3, 30s);
  rows[1].file_path = "/a/Speakers (output)_2026-12-01_10-00-30.mp4";
  EXPECT_EQ(batch_sizes(group_chunks_into_batches(rows, 600)), (std::vector<std::size_t>{1, 1, 1}));
  // Input and output of one device share a name, so they may share a batch.
  rows[1].file_path = "/a/Desk Mic (output)_2026-12-01_10-00-30.mp4";
  EXPECT_EQ(batch_sizes(group_chunks_into_batches(rows, 600)), (std::vector<std::size_t>{3}));
}

TEST(ReconcileBatches, DeviceLabels) {
  const std::vector<std::pair<std::string, ChunkDeviceLabel>> cases = {
      {"/d/Desk Mic (input)_2026-12-01_10-00-00.mp4", {"Desk Mic", true}},
      {"/d/Speakers (output)_2026-12-01_10-00-00_1.mp4", {"Speakers", false}},
      {"/d/no-time-here.mp4", {"no-time-here", false}},
      {"/d/_2026-12-01_10-00-00.mp4", {"", false}},
      {"", {"unknown", false}},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(device_label_from_chunk_path(path), want);
  }
}

// ---- the pass ----

std::string chunk_name(db::UtcTime t, std::string_view device = "Desk Mic (input)") {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  return fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.mp4", device, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// A short mono AAC chunk from ffmpeg's own sources: a tone, or silence.
void write_chunk(const std::filesystem::path& path, bool tone, double seconds = 3) {
  const std::string source = tone ? fmt::format("sine=frequency=440:duration={}", seconds)
                                  : fmt::format("anullsrc=r=16000:cl=mono:d={}", seconds);
  const std::string cmd =
      fmt::format("ffmpeg -hide_banner -loglevel error -y -f lavfi -i '{}' -ac 1 -ar 16000 -c:a aac -b:a 64k '{}'",
                  source, path.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

double decoded_seconds(const std::filesystem::path& p) {
  auto a = read_audio_file_16k(p);
  if (!a) return -1;
  return static_cast<double>(a->samples.size()) / a->sample_rate;
}

class ReconcilePass : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "data";
    std::filesystem::create_directories(folder_);
    db_ = db::test::open_db(rt_, dir_.file("db.sqlite"));
    raw_ = std::make_unique<db::Connection>(db::test::open_raw(dir_.file("db.sqlite"), false));
    now_ = db::UtcTime(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()).time_since_epoch());
  }
  void TearDown() override { (void)rt_.run(db_->close()); }

  // A pending chunk `age` old; its file a tone, silence, garbage or nothing.
  enum class Audio { tone, silence, garbage, none };
  std::int64_t chunk(std::chrono::seconds age, Audio audio, std::string_view device = "Desk Mic (input)",
                     std::optional<std::filesystem::path> in_folder = std::nullopt) {
    const auto t = now_ - age;
    const auto path = in_folder.value_or(folder_) / chunk_name(t, device);
    if (audio == Audio::tone || audio == Audio::silence) write_chunk(path, audio == Audio::tone);
    if (audio == Audio::garbage) std::ofstream(path) << "not audio at all";
    auto id = raw_->execute("INSERT INTO audio_chunks (file_path, timestamp) VALUES (?1, ?2)", path.string(),
                            db::format_db_timestamp(t));
    EXPECT_TRUE(id);
    paths_[raw_->last_insert_rowid()] = path;
    return raw_->last_insert_rowid();
  }
  std::string status(std::int64_t id) {
    auto s = db::query_one<std::optional<std::string>>(
        *raw_, fmt::format("SELECT transcription_status FROM audio_chunks WHERE id = {}", id));
    return s && *s ? **s : std::string("(gone)");
  }
  std::int64_t count(std::string_view sql) { return db::test::scalar<std::int64_t>(*raw_, sql); }

  TranscriptionEngine engine_for(const std::string& endpoint) {
    auto cfg = transcription::default_openai_compatible_config();
    cfg.endpoint = endpoint;
    auto built = rt_.run(build_transcription_engine(
        std::make_shared<const AudioTranscriptionEngine>(E::OpenAICompatible), std::nullopt, cfg, {}, {}));
    EXPECT_TRUE(built);
    return std::move(*built);
  }
  ReconcileInputs inputs(const TranscriptionEngine& engine, bool with_folder = true) {
    ReconcileInputs in;
    in.db = db_;
    in.engine = &engine;
    in.choice = std::make_shared<const AudioTranscriptionEngine>(E::OpenAICompatible);
    if (with_folder) in.audio_folder = folder_;
    return in;
  }
  std::uint64_t pass(ReconcileInputs in) { return rt_.run(reconcile_untranscribed_chunks(std::move(in))); }

  db::test::TempDir dir_;
  TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_;
  std::unique_ptr<db::Connection> raw_;
  std::filesystem::path folder_;
  db::UtcTime now_{};
  std::map<std::int64_t, std::filesystem::path> paths_;
};

TEST_F(ReconcilePass, MergesABatchIntoItsFirstChunk) {
  testing::FakeSttServer stt({.sentence = "harbor lantern quartz"});
  const auto a = chunk(1200s, Audio::tone);
  const auto b = chunk(1170s, Audio::tone);
  const auto c = chunk(1140s, Audio::tone);
  const auto young = chunk(60s, Audio::tone);       // under 10 minutes
  const auto old = chunk(8 * 86400s, Audio::tone);  // over 7 days
  auto engine = engine_for(stt.base_url());
  EXPECT_EQ(pass(inputs(engine)), 3U);

  ASSERT_EQ(stt.uploads().size(), 1U);  // one buffer for the three chunks
  EXPECT_NEAR(stt.uploads()[0].seconds, 9.0, 0.3);
  EXPECT_EQ(status(a), "transcribed");
  EXPECT_EQ(status(b), "(gone)");
  EXPECT_EQ(status(c), "(gone)");
  EXPECT_FALSE(std::filesystem::exists(paths_[b]));
  EXPECT_FALSE(std::filesystem::exists(paths_[c]));
  EXPECT_NEAR(decoded_seconds(paths_[a]), 9.0, 0.3);  // the first chunk now holds the batch's audio
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM audio_transcriptions WHERE audio_chunk_id = {} AND transcription "
                              "= 'harbor lantern quartz' AND device = 'Desk Mic' AND is_input_device = 1",
                              a)),
            1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM diarization_runs WHERE audio_chunk_id = {}", a)), 1);
  EXPECT_EQ(status(young), "pending");
  EXPECT_EQ(status(old), "pending");
  // The cache folder is private and holds nothing once stored.
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "pending-transcriptions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "pending-transcriptions"));
}

TEST(ReconcileJoin, StreamFormatFromTheDecodeLog) {
  const std::string head =
      "ffmpeg version 5.1 Copyright (c) 2000-2026 the FFmpeg developers\n  built with gcc 12\n"
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n  Metadata:\n    major_brand     : isom\n"
      "  Duration: 00:00:30.00, start: 0.000000, bitrate: 53 kb/s\n";
  const std::string aac =
      "  Stream #0:0[0x1](und): Audio: aac (LC) (mp4a / 0x6134706D), 16000 Hz, mono, fltp, 52 kb/s (default)\n"
      "    Metadata:\n      handler_name    : SoundHandler\n";
  const std::string tail =
      "Stream mapping:\n  Stream #0:0 -> #0:0 (aac (native) -> pcm_f32le (native))\n"
      "Output #0, f32le, to 'pipe:1':\n  Stream #0:0(und): Audio: pcm_f32le, 16000 Hz, mono, flt, 512 kb/s\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {head + aac + tail, "aac (LC) (mp4a / 0x6134706D), 16000 Hz, mono, fltp"},
      // Another bit rate, same format; no bit rate at all.
      {head + "  Stream #0:0: Audio: aac (LC), 16000 Hz, mono, fltp, 69 kb/s\n" + tail,
       "aac (LC), 16000 Hz, mono, fltp"},
      {head + "  Stream #0:0: Audio: opus, 48000 Hz, mono, fltp (default)\n" + tail, "opus, 48000 Hz, mono, fltp"},
      // Two streams, a video stream, or no input section: nothing to compare.
      {head + aac + "  Stream #0:1: Audio: aac (LC), 16000 Hz, mono, fltp, 52 kb/s\n" + tail, ""},
      {head + "  Stream #0:0: Video: h264, yuv420p, 640x480\n" + tail, ""},
      {"Stream mapping:\n  Stream #0:0: Audio: aac (LC), 16000 Hz, mono, fltp, 52 kb/s\n", ""},
  };
  for (const auto& [log, want] : cases) EXPECT_EQ(decoded_stream_format(log), want) << log;
}

TEST_F(ReconcilePass, TheCloudEnginesSpeakersAreKeptAndQuietAudioIsNotSent) {
  // Two speakers in the answer: the run records the provider's pieces, not local ones.
  const nlohmann::json word_a{{"word", "harbor"}, {"start", 0.2}, {"end", 0.8}, {"speaker", 0}};
  const nlohmann::json word_b{{"word", "lantern"}, {"start", 4.0}, {"end", 4.6}, {"speaker", 1}};
  const nlohmann::json alternative{{"transcript", "harbor lantern"}, {"words", {word_a, word_b}}};
  const nlohmann::json answer{
      {"results", {{"channels", {{{"alternatives", {alternative}}}}}, {"utterances", nlohmann::json::array()}}}};
  testing::HttpPeer peer(
      [&](const testing::RecordedRequest&) { return testing::http_reply(200, "OK", answer.dump()); });
  const auto a = chunk(1200s, Audio::tone);
  const auto b = chunk(1170s, Audio::tone);
  const auto quiet = chunk(1000s, Audio::silence, "Speakers (output)");  // after the pair: its own batch
  TranscriptionEngine engine{
      DeepgramEngine{{.endpoint = peer.url("/v1/listen"), .api_key = "k", .auth_scheme = "Token"}, {}, {}}};
  auto in = inputs(engine);
  in.choice = std::make_shared<const AudioTranscriptionEngine>(E::Deepgram);
  EXPECT_EQ(pass(std::move(in)), 3U);

  EXPECT_EQ(peer.requests().size(), 1U);  // the silent output batch never left
  EXPECT_EQ(status(a), "transcribed");
  EXPECT_EQ(status(b), "(gone)");
  EXPECT_EQ(status(quiet), "silent");
  EXPECT_TRUE(std::filesystem::exists(paths_[quiet]));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM diarization_runs WHERE audio_chunk_id = {} AND provider = "
                              "'deepgram' AND mode = 'background'",
                              a)),
            1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(DISTINCT provider_speaker_label) FROM diarization_segments WHERE "
                              "audio_chunk_id = {} AND provider_speaker_label IN ('SPEAKER_00', 'SPEAKER_01')",
                              a)),
            2);
}

TEST_F(ReconcilePass, ChunksOfOneFormatAreJoinedAsTheyAreOthersEncoded) {
  // Encoding the batch's 16 kHz samples gives a 16 kHz file; joining the files keeps their rate.
  struct Case {
    const char* name;
    std::vector<std::string> encodings;  // ffmpeg output options of each chunk
    std::string merged;                  // the merged file's stream format holds this
    double tolerance;                    // seconds off the chunks' summed lengths
  };
  const std::string aac48 = "-ar 48000 -c:a aac -b:a 64k";
  const std::vector<Case> cases = {
      // Joined as they are, each chunk's encoder priming dropped: not a frame longer per chunk.
      {"one format: joined", {aac48, aac48, aac48}, "aac (LC) (mp4a / 0x6134706D), 48000 Hz, mono", 0.01},
      {"formats differ: encoded", {aac48, "-ar 16000 -c:a aac -b:a 64k", aac48}, "16000 Hz, mono", 0.1},
      // One format an MP4 cannot hold: the copy fails and the samples are encoded.
      {"copy refused: encoded",
       {"-ar 16000 -c:a pcm_u8 -f wav", "-ar 16000 -c:a pcm_u8 -f wav"},
       "aac (LC) (mp4a / 0x6134706D), 16000 Hz, mono",
       0.1},
  };
  testing::FakeSttServer stt({.sentence = "joined words"});
  auto engine = engine_for(stt.base_url());
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double sum = 0;
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < c.encodings.size(); ++i) {
      // A quote and brackets in the name: the concat list must quote them.
      const auto id = chunk(std::chrono::seconds(5000 * (round + 1) - 30 * static_cast<int>(i)), Audio::none,
                            fmt::format("Bob's Mic {} (input)", round));
      const auto cmd = fmt::format(
          "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'sine=frequency={}:duration=2' -ac 1 {} \"{}\"",
          300 + 100 * i, c.encodings[i], paths_[id].string());
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      sum += decoded_seconds(paths_[id]);
      ids.push_back(id);
    }
    ++round;
    EXPECT_EQ(pass(inputs(engine)), ids.size());
    EXPECT_EQ(status(ids[0]), "transcribed");
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_FALSE(std::filesystem::exists(paths_[ids[i]]));
    auto merged = read_audio_file_16k(paths_[ids[0]]);
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_NE(merged->stream_format.find(c.merged), std::string::npos) << merged->stream_format;
    EXPECT_NEAR(static_cast<double>(merged->samples.size()) / merged->sample_rate, sum, c.tolerance);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
      if (e.path().string().find(".merged-") != std::string::npos) left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
  }
}

TEST_F(ReconcilePass, WithoutAudioFolderEveryChunkIsItsOwnBatch) {
  testing::FakeSttServer stt({.sentence = "one chunk"});
  const auto a = chunk(1200s, Audio::tone);
  const auto b = chunk(1170s, Audio::tone);
  auto engine = engine_for(stt.base_url());
  EXPECT_EQ(pass(inputs(engine, false)), 2U);
  EXPECT_EQ(stt.uploads().size(), 2U);
  EXPECT_EQ(status(a), "transcribed");
  EXPECT_EQ(status(b), "transcribed");
  EXPECT_TRUE(std::filesystem::exists(paths_[b]));
}

TEST_F(ReconcilePass, SilenceMissingAndUndecodableFiles) {
  testing::FakeSttServer stt({.sentence = "never used"});
  const auto quiet_recent = chunk(1200s, Audio::silence);
  const auto quiet_old = chunk(3 * 3600s, Audio::silence, "Other Mic (input)");
  const auto missing = chunk(1500s, Audio::none, "Third (input)");
  const auto unreachable = chunk(1600s, Audio::none, "Fourth (input)", dir_.path() / "unmounted");
  const auto broken = chunk(1700s, Audio::garbage, "Fifth (input)");
  auto engine = engine_for(stt.base_url());
  EXPECT_EQ(pass(inputs(engine)), 2U);  // the two silent chunks

  // Silent at any age, files kept for retention.
  EXPECT_EQ(status(quiet_recent), "silent");
  EXPECT_EQ(status(quiet_old), "silent");
  EXPECT_TRUE(std::filesystem::exists(paths_[quiet_old]));
  // A file gone from its folder: the row goes. A missing folder says nothing: the row stays.
  EXPECT_EQ(status(missing), "(gone)");
  EXPECT_EQ(status(unreachable), "pending");
  // An undecodable file counts a failed attempt and keeps its row and file.
  EXPECT_EQ(status(broken), "pending");
  EXPECT_EQ(count(fmt::format("SELECT transcription_attempts FROM audio_chunks WHERE id = {}", broken)), 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM audio_chunks WHERE id = {} AND transcription_failure_reason LIKE "
                              "'decode failure: %'",
                              broken)),
            1);
  EXPECT_TRUE(std::filesystem::exists(paths_[broken]));
  // The fifth failure marks it failed.
  db::test::exec(*raw_, fmt::format("UPDATE audio_chunks SET transcription_attempts = 4 WHERE id = {}", broken));
  (void)pass(inputs(engine));
  EXPECT_EQ(status(broken), "failed");
}

TEST_F(ReconcilePass, AFailedStoreIsStoredFromTheCacheWithoutTranscribingAgain) {
  testing::FakeSttServer stt({.sentence = "kept in the cache"});
  const auto a = chunk(1200s, Audio::tone);
  const auto b = chunk(1170s, Audio::tone);
  auto engine = engine_for(stt.base_url());
  db::test::exec(*raw_,
                 "CREATE TRIGGER refuse BEFORE INSERT ON audio_transcriptions BEGIN SELECT RAISE(ABORT, 'disk "
                 "trouble'); END");
  EXPECT_EQ(pass(inputs(engine)), 0U);
  const auto cached = folder_ / "pending-transcriptions" / fmt::format("chunk-{}.json", a);
  ASSERT_TRUE(std::filesystem::exists(cached));
  struct stat st {};
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(status(a), "pending");
  EXPECT_EQ(status(b), "pending");
  EXPECT_NEAR(decoded_seconds(paths_[a]), 6.0, 0.3);

  db::test::exec(*raw_, "DROP TRIGGER refuse");
  EXPECT_EQ(pass(inputs(engine)), 0U);  // the retry is not counted, nothing is left to select
  EXPECT_EQ(stt.uploads().size(), 1U);  // no second engine call
  EXPECT_EQ(status(a), "transcribed");
  EXPECT_EQ(status(b), "(gone)");
  EXPECT_FALSE(std::filesystem::exists(paths_[b]));
  EXPECT_NEAR(decoded_seconds(paths_[a]), 6.0, 0.3);  // not merged twice
  EXPECT_FALSE(std::filesystem::exists(cached));
}

TEST_F(ReconcilePass, ACachedResultOfAChunkNoLongerWaitingIsDropped) {
  testing::FakeSttServer stt({.sentence = "fresh"});
  const auto a = chunk(1200s, Audio::tone);
  db::test::exec(*raw_, fmt::format("UPDATE audio_chunks SET transcription_status = 'transcribed' WHERE id = {}", a));
  PendingTranscription stale;
  stale.audio_chunk_id = a;
  stale.transcription = "stale words";
  stale.engine = "OpenAICompatible";
  stale.duration_secs = 3;
  ASSERT_TRUE(write_pending_transcription(folder_, stale));
  auto engine = engine_for(stt.base_url());
  (void)pass(inputs(engine));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "pending-transcriptions" / fmt::format("chunk-{}.json", a)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_transcriptions WHERE transcription = 'stale words'"), 0);
}

TEST_F(ReconcilePass, APendingCacheFolderOfSomeoneElseIsRefused) {
  // A link in place of the folder would let another user's folder receive our results.
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", folder_ / "pending-transcriptions");
  PendingTranscription r;
  r.audio_chunk_id = 1;
  auto written = write_pending_transcription(folder_, r);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("is not private"), std::string::npos) << written.error();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(ReconcilePass, DisabledEngineDoesNothing) {
  const auto a = chunk(1200s, Audio::tone);
  TranscriptionEngine disabled = DisabledEngine{};
  auto in = inputs(disabled);
  in.choice = std::make_shared<const AudioTranscriptionEngine>(E::Disabled);
  EXPECT_EQ(pass(in), 0U);
  EXPECT_EQ(status(a), "pending");
}

TEST_F(ReconcilePass, OneAtATimeAndACancelledPassLetsGo) {
  // A speech server that never answers holds the first pass inside its engine call.
  testing::HttpPeer stalled([&](const testing::RecordedRequest&) {
    std::this_thread::sleep_for(3s);
    return testing::http_reply(200, "OK", R"({"text":"late"})");
  });
  const auto a = chunk(1200s, Audio::tone);
  auto engine = engine_for(stalled.url(""));
  auto first = runtime::spawn(rt_.rt().handle(), "first-pass", reconcile_untranscribed_chunks(inputs(engine)));
  for (int i = 0; i < 200 && stalled.requests().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(reconciliation_running());
  EXPECT_EQ(pass(inputs(engine)), 0U);  // refused while the first runs
  first.abort();
  (void)rt_.run(first.join());
  EXPECT_FALSE(reconciliation_running());
  EXPECT_EQ(status(a), "pending");
}

}  // namespace
}  // namespace vistrel::audio::audio_manager::reconciliation
