#include "vistrel/dravel/scripted.hpp"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::dravel {
namespace {

TEST(Dravel, DisplayTextsAndSampleKinds) {
  EXPECT_EQ(DravelError::of(DravelErrorKind::DeviceNotAvailable).to_string(),
            "The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_EQ(DravelError::of(DravelErrorKind::UnsupportedStreamType).to_string(),
            "The requested stream type is not supported by the device.");
  EXPECT_EQ(DravelError::of(DravelErrorKind::StreamConfigNotSupported).to_string(),
            "The requested stream configuration is not supported by the device.");
  EXPECT_EQ(DravelError::backend("Connection refused").to_string(),
            "A backend-specific error has occurred: Connection refused");
  const std::vector<std::pair<std::string_view, std::size_t>> kinds = {{"i8", 1},  {"i16", 2}, {"i32", 4}, {"i64", 8},
                                                                       {"u8", 1},  {"u16", 2}, {"u32", 4}, {"u64", 8},
                                                                       {"f32", 4}, {"f64", 8}};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto k = static_cast<SampleKind>(i);
    EXPECT_EQ(sample_kind_name(k), kinds[i].first);
    EXPECT_EQ(sample_kind_bytes(k), kinds[i].second);
    EXPECT_EQ(parse_sample_kind(kinds[i].first), k);
  }
}

constexpr const char* kFixture = R"({
  "default_input": "mic",
  "devices": [
    {"id": "mic", "name": "USB Mic", "input": [{"channels": 2, "min_rate": 8000, "max_rate": 48000, "kind": "i16"}],
     "tone": {"freq": 1000, "amp": 0.5}, "block_frames": 480,
     "errors": [{"at_ms": 25, "error": "device_not_available"}]},
    {"id": "broken", "name_error": "name gone", "input_error": "busy"},
    {"id": "spk", "name": "Speakers", "output": [{"channels": 2, "min_rate": 48000}]},
    {"id": "d1", "host": "system_audio", "name": "Display 1", "input": [{"channels": 2, "min_rate": 48000}]}
  ]})";

TEST(Dravel, ScriptedHostsAnswerFromTheFixtureOnTheGivenClock) {
  boost::asio::io_context io;
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto backend = make_scripted_backend(kFixture, {.clock = clock, .executor = io.get_executor()});
  ASSERT_TRUE(backend) << backend.error();
  const AudioHost dev{HostKind::Device, *backend};
  const AudioHost sys{HostKind::SystemAudio, *backend};
  auto devices = host_devices(dev);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ(*host_device_name(dev, (*devices)[0]), "USB Mic");
  EXPECT_EQ(host_device_name(dev, (*devices)[1]).error().message, "name gone");
  EXPECT_TRUE(device_supports_input(dev, (*devices)[0]));
  EXPECT_FALSE(device_supports_input(dev, (*devices)[1]));  // its query fails
  EXPECT_TRUE(device_supports_output(dev, (*devices)[2]));
  EXPECT_EQ(host_default_input_device(dev)->id, "mic");
  EXPECT_TRUE(host_default_input_device(dev)->follows_default);
  EXPECT_FALSE(host_default_output_device(sys));
  EXPECT_EQ(host_devices(sys)->size(), 1u);

  std::atomic<int> blocks{0};
  std::vector<std::int16_t> first;
  std::vector<std::string> errors;
  auto stream = create_input_stream(
      dev, (*devices)[0], {2, 48000, {}}, SampleKind::i16,
      [&](const SampleBlock& b, const InputTimestamps&) {
        if (blocks++ == 0) {
          const auto* p = static_cast<const std::int16_t*>(b.data);
          first.assign(p, p + b.count);
        }
      },
      [&](const DravelError& e) { errors.push_back(e.to_string()); });
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  clock->advance(std::chrono::milliseconds(30));  // three 10 ms blocks, and the error at 25 ms
  EXPECT_EQ(blocks.load(), 3);
  ASSERT_EQ(first.size(), 960u);  // 480 frames of two channels
  EXPECT_EQ(first[0], first[1]);  // both channels carry the tone
  EXPECT_EQ(first[24], static_cast<std::int16_t>(std::lrint(0.5 * std::sin(2 * 3.141592653589793 * 12 / 48) * 32767)));
  EXPECT_EQ(errors, std::vector<std::string>{DravelError::of(DravelErrorKind::DeviceNotAvailable).to_string()});
  ASSERT_TRUE((*stream)->pause());
  clock->advance(std::chrono::milliseconds(30));
  EXPECT_EQ(blocks.load(), 3);
  stream->reset();
  clock->advance(std::chrono::milliseconds(30));
  EXPECT_EQ(scripted_stats(**backend).builds, 1);
}

TEST(Dravel, AFailingListingIsABackendError) {
  auto backend = make_scripted_backend(R"({"list_error": "Connection refused", "devices": []})");
  ASSERT_TRUE(backend);
  auto list = host_devices({HostKind::Device, *backend});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), "A backend-specific error has occurred: Connection refused");
  EXPECT_FALSE(make_scripted_backend("[1, 2]"));
}

}  // namespace
}  // namespace vistrel::dravel
