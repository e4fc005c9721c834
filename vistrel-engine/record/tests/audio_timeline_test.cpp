#include "vistrel/engine/record/audio_timeline.hpp"

#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace vistrel::engine::record {
namespace {

using namespace std::chrono_literals;

TEST(AudioTimeline, RecordSecondsBecomeUtcTimes) {
  const TimePoint now = TimePoint(1'700'000'000s);
  EXPECT_EQ(transcription_time(0, now), TimePoint{});
  EXPECT_EQ(transcription_time(-86400, now), TimePoint(-86400s));
  EXPECT_EQ(transcription_time(1'800'000'000, now), TimePoint(1'800'000'000s));
  EXPECT_EQ(transcription_time(std::numeric_limits<std::int64_t>::max(), now), now);
  EXPECT_EQ(transcription_time(std::numeric_limits<std::int64_t>::min(), now), now);
}

TEST(AudioTimeline, HookFilesTranscriptionsOfOneSecondTogether) {
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  auto cache = std::make_shared<HotFrameCache>();
  auto hook = audio_timeline_hook(rt->handle(), cache);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  TranscriptionRecord a{.transcription = "hello",
                        .device_name = "mic (input)",
                        .is_input_device = true,
                        .audio_path = "/a.mp4",
                        .audio_chunk_id = 7,
                        .speaker_name = std::string("ana"),
                        .duration_secs = 2.5,
                        .timestamp_secs = secs};
  auto b = a;
  b.transcription = "world";
  std::thread other([&] { hook(b); });  // from a thread that is not the runtime's
  hook(a);
  other.join();
  for (int i = 0; i < 200 && cache->audio_count() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(cache->audio_count(), 2u);
  auto near = cache->audio_near(TimePoint(std::chrono::seconds(secs)));
  ASSERT_EQ(near.size(), 2u);
  std::set<std::string> texts{near[0].transcription, near[1].transcription};
  EXPECT_EQ(texts, (std::set<std::string>{"hello", "world"}));
  EXPECT_EQ(near[0].audio_chunk_id, 7);
  EXPECT_EQ(near[0].speaker_name, std::optional<std::string>("ana"));
}

}  // namespace
}  // namespace vistrel::engine::record
