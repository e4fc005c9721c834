// The speaker backfill over a real database, real decodes and the stand-in speaker models: which
// rows it writes, which chunks it reaches and how often it runs.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/audio_manager/reconciliation/speakers.hpp"
#include "vistrel/audio/speaker/embedding_extractor.hpp"
#include "vistrel/audio/speaker/embedding_manager.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::audio::audio_manager::reconciliation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 30 s at 16 kHz, silent but for one "voice" from 2 to 6 s: a DC level (the stand-in
// segmentation's first speaker class) under an amplitude-modulated tone, as float WAV so that
// the level survives the file.
void write_voice_wav(const fs::path& path) {
  constexpr std::uint32_t rate = 16000;
  std::vector<float> v(30 * rate, 0.0F);
  for (std::size_t i = 2 * rate; i < 6 * rate; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double fade = std::min({1.0, (t - 2.0) / 0.05, (6.0 - t) / 0.05});
    const double envelope = 1.0 + 0.9 * std::sin(2 * std::numbers::pi * 5 * t);
    v[i] = static_cast<float>(fade * (1.0 + 0.25 * envelope / 1.9 * std::sin(2 * std::numbers::pi * 300 * t)));
  }
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t x) { out.write(reinterpret_cast<const char*>(&x), 4); };
  auto u16 = [&](std::uint16_t x) { out.write(reinterpret_cast<const char*>(&x), 2); };
  const auto bytes = static_cast<std::uint32_t>(v.size() * 4);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(v.data()), bytes);
}

class Backfill : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_backfill_state_for_tests();
    clock_->set_system_time(std::chrono::time_point_cast<runtime::SystemTime::duration>(
        db::parse_rfc3339("2026-06-01T12:00:00Z")->instant));
    db_ = db::test::open_db(rt_, dir_.file("db.sqlite"));
    raw_ = std::make_unique<db::Connection>(db::test::open_raw(dir_.file("db.sqlite"), false));
    const char* models = std::getenv("VISTREL_SPEAKER_TEST_MODELS");
    ASSERT_NE(models, nullptr);
    auto extractor = speaker::EmbeddingExtractor::open(fs::path(models) / "wespeaker_en_voxceleb_CAM++.onnx");
    ASSERT_TRUE(extractor) << extractor.error().to_string();
    speakers_->embedding_manager = speaker::make_embedding_manager(100);
    auto handle = std::make_shared<speaker::SharedEmbeddingExtractor>(std::move(*extractor));
    const fs::path segmentation = fs::path(models) / "segmentation-3.0.onnx";
    auto install = [](std::shared_ptr<SegmentationManager> s, speaker::EmbeddingExtractorHandle h,
                      fs::path seg) -> boost::asio::awaitable<void> {
      *co_await s->embedding_extractor.write() = std::move(h);
      *co_await s->segmentation_model_path.write() = std::move(seg);
    };
    rt_.run(install(speakers_, handle, segmentation));
    voice_ = dir_.path() / "voice.wav";
    write_voice_wav(voice_);
    exec("INSERT INTO speakers (id, name) VALUES (99, 'kept')");
  }
  void TearDown() override {
    (void)rt_.run(db_->close());
    reset_backfill_state_for_tests();
  }
  void exec(const std::string& sql) { db::test::exec(*raw_, sql); }
  std::int64_t chunk(const fs::path& file) {
    exec(fmt::format("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('{}', '2026-06-01T11:00:00Z')",
                     file.string()));
    return raw_->last_insert_rowid();
  }
  // A transcription row `minutes` (under an hour) before the clock's time.
  std::int64_t row(std::int64_t chunk_id, int minutes, std::optional<int> speaker = std::nullopt) {
    static int n = 0;
    ++n;
    exec(
        fmt::format("INSERT INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, timestamp, "
                    "transcription_engine, device, is_input_device, speaker_id) VALUES ({}, 'w{}', {}, "
                    "'2026-06-01T11:{:02}:00Z', 'e', 'Mic', 1, {})",
                    chunk_id, n, n, 60 - minutes, speaker ? std::to_string(*speaker) : std::string("NULL")));
    return raw_->last_insert_rowid();
  }
  std::optional<std::int64_t> speaker_of(std::int64_t row_id) {
    auto v = db::query_one<std::optional<std::int64_t>>(
        *raw_, fmt::format("SELECT speaker_id FROM audio_transcriptions WHERE id = {}", row_id));
    return v ? *v : std::nullopt;
  }
  std::int64_t count(const std::string& sql) { return *db::query_one<std::int64_t>(*raw_, sql); }
  std::uint64_t backfill(std::int64_t limit) { return rt_.run(backfill_chunk_speakers(db_, speakers_, 24, limit)); }

  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  db::test::TempDir dir_;
  db::test::TestRuntime rt_{clock_};
  std::shared_ptr<db::DatabaseManager> db_;
  std::unique_ptr<db::Connection> raw_;
  std::shared_ptr<SegmentationManager> speakers_ = std::make_shared<SegmentationManager>();
  fs::path voice_;
};

TEST_F(Backfill, OnlyRowsWithoutSpeakerChangeAndEachChunkCountsOnce) {
  // The newest chunk has two rows waiting: a limit of two still reaches the older chunk.
  const auto newest = chunk(voice_);
  const auto a = row(newest, 1), b = row(newest, 2), kept = row(newest, 3, 99);
  const auto older = chunk(voice_);
  const auto c = row(older, 30);
  const auto gone = chunk(dir_.path() / "gone.wav");  // its folder is there, the file is not
  row(gone, 40);

  EXPECT_EQ(backfill(3), 3U);  // two chunks given a speaker, one missing
  ASSERT_TRUE(speaker_of(a).has_value());
  EXPECT_NE(*speaker_of(a), 99);
  EXPECT_EQ(speaker_of(b), speaker_of(a));
  EXPECT_EQ(speaker_of(c), speaker_of(a));  // the same voice matched
  EXPECT_EQ(speaker_of(kept), 99);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM audio_chunks WHERE id = {}", gone)), 0);
}

TEST_F(Backfill, RunsAtMostEveryThirtySecondsAndMovesPastChunksWithoutResult) {
  const auto older = chunk(voice_);
  const auto waiting = row(older, 30);
  const fs::path broken = dir_.path() / "broken.wav";
  std::ofstream(broken) << "not audio";
  row(chunk(broken), 1);  // newest, never gives a speaker

  EXPECT_EQ(backfill(1), 0U);  // the broken chunk was tried
  EXPECT_FALSE(speaker_of(waiting).has_value());
  clock_->advance(29s);
  EXPECT_EQ(backfill(1), 0U);  // too soon
  EXPECT_FALSE(speaker_of(waiting).has_value());
  clock_->advance(2s);
  EXPECT_EQ(backfill(1), 1U);  // the broken chunk is skipped now, the older one reached
  EXPECT_TRUE(speaker_of(waiting).has_value());
}

TEST_F(Backfill, WithoutModelsNothingIsTouched) {
  const auto c = chunk(voice_);
  const auto r = row(c, 5);
  auto drop = [](std::shared_ptr<SegmentationManager> s) -> boost::asio::awaitable<void> {
    *co_await s->segmentation_model_path.write() = std::nullopt;
  };
  rt_.run(drop(speakers_));
  EXPECT_EQ(backfill(12), 0U);
  EXPECT_FALSE(speaker_of(r).has_value());
}

}  // namespace
}  // namespace vistrel::audio::audio_manager::reconciliation
