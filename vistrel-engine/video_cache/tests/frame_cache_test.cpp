#include "vistrel/engine/video_cache/frame_cache.hpp"

#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/engine/video_utils/frame_cache_names.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::video_cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

UtcTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return UtcTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The index layout written out by hand, field by field.
struct Bytes {
  std::string out;
  template <class T>
  Bytes& fixed(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    out.append(b, sizeof v);
    return *this;
  }
  Bytes& u8(std::uint8_t v) { return fixed(v); }
  Bytes& text(std::string_view s) {
    fixed<std::uint64_t>(s.size());
    out += s;
    return *this;
  }
};

CachedFrame sample_record() {
  CachedFrame r;
  r.timestamp = at(2024, 5, 1, 10) + 250us;
  r.video_path = "/data/a.mp4";
  r.checksum = sha256_hex("frame");
  r.metadata = {"/data/a.mp4", "Editor", "notes.txt", "hello there", "some text", std::nullopt};
  r.size_bytes = 5;
  r.encoding.level = 35;
  r.video_file_path = "/data/a.mp4";
  r.cached_at = at(2024, 5, 2);
  db::AudioEntry a;
  a.transcription = "hello";
  a.device_name = "Mic (input)";
  a.is_input = true;
  a.audio_file_path = "/data/mic.mp4";
  a.duration_secs = 1.5;
  a.audio_chunk_id = 7;
  a.speaker_id = 3;
  a.end_time = 2.25;
  r.audio_entries = {a};
  return r;
}

std::string sample_golden() {
  const auto micros = [](UtcTime t) { return duration_cast<microseconds>(t.time_since_epoch()).count(); };
  Bytes b;
  b.fixed<std::uint64_t>(1);
  b.fixed<std::int64_t>(micros(at(2024, 5, 1, 10) + 250us)).text("/data/a.mp4").text(sha256_hex("frame"));
  b.text("/data/a.mp4").text("Editor").text("notes.txt").text("hello there").text("some text").u8(0);
  b.fixed<std::uint64_t>(5).fixed<std::uint32_t>(0).u8(35).text("/data/a.mp4");
  b.fixed<std::int64_t>(micros(at(2024, 5, 2)));
  b.fixed<std::uint64_t>(1);
  b.text("hello").text("Mic (input)").u8(1).text("/data/mic.mp4").fixed<double>(1.5).fixed<std::int64_t>(7);
  b.u8(1).fixed<std::int64_t>(3).u8(0).u8(0).u8(1).fixed<double>(2.25);
  return b.out;
}

TEST(FrameCacheIndex, EmptyAndOneRecordGolden) {
  EXPECT_EQ(encode_frame_cache_index(std::vector<CachedFrame>{}), std::string(8, '\0'));
  const std::string golden = sample_golden();
  EXPECT_EQ(encode_frame_cache_index(std::vector<CachedFrame>{sample_record()}), golden);
  auto back = decode_frame_cache_index(golden);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], sample_record());
  // Bytes after the last record are not read.
  EXPECT_TRUE(decode_frame_cache_index(golden + "trailing").has_value());
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FrameCacheIndex, DamagedIndexesFailWithoutBigAllocations) {
  const std::string golden = sample_golden();
  // Offsets into the golden record: the option byte of browser_url follows the five metadata texts.
  const std::size_t ts_at = 8;
  std::size_t browser_at = 8 + 8 + (8 + 11) + (8 + 64) + (8 + 11) + (8 + 6) + (8 + 9) + (8 + 11) + (8 + 9);
  const std::size_t variant_at = browser_at + 1 + 8;
  const std::size_t is_input_at = variant_at + 4 + 1 + (8 + 11) + 8 + 8 + (8 + 5) + (8 + 11);
  auto with = [&](std::size_t at, std::string_view bytes) {
    std::string s = golden;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  Bytes huge;
  huge.fixed<std::uint64_t>(std::uint64_t{1} << 60);
  Bytes bad_time;
  bad_time.fixed<std::int64_t>(std::numeric_limits<std::int64_t>::max());
  std::string audio_count_huge = golden;
  {
    Bytes n;
    n.fixed<std::uint64_t>(std::uint64_t{1} << 60);
    audio_count_huge.replace(is_input_at - (8 + 11) - (8 + 5) - 8, 8, n.out);
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"truncated", golden.substr(0, golden.size() - 1), "unexpected end of data"},
           {"short count", std::string(5, '\0'), "unexpected end of data"},
           {"bad option byte", with(browser_at, "\x02"), "invalid option tag 2"},
           {"bad bool", with(is_input_at, "\x07"), "invalid bool value 7"},
           {"bad variant", with(variant_at, std::string("\x01\0\0\0", 4)), "invalid encoding variant 1"},
           {"bad timestamp", with(ts_at, bad_time.out), "value is not a legal timestamp: 9223372036854775807"},
           {"bad UTF-8", with(ts_at + 8 + 8, "\xff"), "invalid UTF-8 in text"},
           {"count 2^60", huge.out, "unexpected end of data"},
           {"count 2^60 after one record", huge.out + golden.substr(8), "unexpected end of data"},
           {"audio count 2^60", audio_count_huge, "unexpected end of data"},
       }) {
    auto r = decode_frame_cache_index(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

class FrameCacheTest : public ::testing::Test {
 protected:
  vistrel::testing::TempDir dir{"frame-cache"};
  vistrel::testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "xdg").string()};
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  fs::path folder = dir.path() / "xdg" / "vistrel" / "frames";

  std::shared_ptr<FrameCache> open(std::function<bool()> sample = [] { return false; }) {
    auto c = rt->block_on(FrameCache::create(frame_cache_config(folder), sample));
    EXPECT_TRUE(c && *c);
    auto cache = std::move(**c);
    // The clean-up at start has run once a request is answered.
    (void)rt->block_on(cache->stats());
    return cache;
  }
  db::OCREntry ocr() {
    db::OCREntry o;
    o.text = "on screen";
    o.app_name = "Editor";
    o.window_name = "notes";
    o.device_name = "monitor_1";
    o.video_file_path = "/data/a.mp4";
    o.browser_url = "https://example.test/";
    return o;
  }
  DoneReply put(FrameCache& c, std::string key, std::string bytes, std::vector<db::AudioEntry> audio = {}) {
    return *rt->block_on(c.store(std::move(key), std::move(bytes), std::move(audio), ocr()));
  }
  GetReply get(FrameCache& c, std::string key) { return *rt->block_on(c.get(std::move(key))); }
  std::size_t entries(FrameCache& c) { return (*rt->block_on(c.stats()))->entries; }
};

TEST_F(FrameCacheTest, FirstStartWritesAnEmptyPrivateIndex) {
  EXPECT_EQ(*default_frame_cache_dir(), folder);
  {
    vistrel::testing::ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(*default_frame_cache_dir(), dir.path() / ".cache" / "vistrel" / "frames");
  }
  auto cache = rt->block_on(FrameCache::create());
  ASSERT_TRUE(cache && *cache);
  EXPECT_EQ(read_file(folder / "cache_index.bin"), std::string(8, '\0'));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "cache_index.bin"), 0600u);
}

TEST_F(FrameCacheTest, StoreLookUpAndRestart) {
  // Recent frames: the clean-up at start removes entries older than a week.
  const UtcTime base = floor<seconds>(UtcTime(system_clock::now().time_since_epoch())) - 1h;
  const std::string rfc = db::format_db_timestamp(base);  // "...T...+00:00"
  std::string spaced = rfc.substr(0, 19);
  spaced[10] = ' ';
  const auto micros = duration_cast<microseconds>(base.time_since_epoch()).count();
  const std::string later = db::format_db_timestamp(base + 1s), sub = db::format_db_timestamp(base + 2s);
  const std::string sub_ns = sub.substr(0, 19) + ".0000005Z";
  {
    auto cache = open();
    db::AudioEntry a;
    a.transcription = "one";
    db::AudioEntry b;
    b.transcription = "two";
    ASSERT_TRUE(put(*cache, rfc + "||/data/a.mp4", "JPEGBYTES", {a, b}).has_value());
    const fs::path file = folder / fmt::format("{}__data_a.mp4.cache", micros);
    EXPECT_EQ(read_file(file), "JPEGBYTES");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(folder / "cache_index.bin"), 0600u);
    // Another form of the same instant finds it.
    auto hit = get(*cache, spaced + " UTC||/data/a.mp4");
    ASSERT_TRUE(hit.has_value() && hit->has_value());
    EXPECT_EQ((*hit)->bytes, "JPEGBYTES");
    EXPECT_EQ((*hit)->metadata,
              (CachedFrameMetadata{"/data/a.mp4", "Editor", "notes", "one two", "on screen", "https://example.test/"}));
    EXPECT_EQ((*hit)->timestamp, base);
    EXPECT_EQ((*hit)->video_path, "/data/a.mp4");
    // Split at the first "||": the rest is the video path.
    ASSERT_TRUE(put(*cache, later + "||a||b", "X").has_value());
    EXPECT_TRUE(fs::exists(folder / fmt::format("{}_a||b.cache", micros + 1000000)));
    auto split = get(*cache, later + "||a||b");
    ASSERT_TRUE(split.has_value() && split->has_value());
    EXPECT_EQ((*split)->bytes, "X");
    // Digits below the microsecond match until the index is reloaded.
    ASSERT_TRUE(put(*cache, sub_ns + "||sub", "S").has_value());
    EXPECT_TRUE(get(*cache, sub_ns + "||sub")->has_value());
  }
  auto again = open();
  ASSERT_EQ(entries(*again), 3u);
  auto back = get(*again, rfc + "||/data/a.mp4");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->bytes, "JPEGBYTES");
  EXPECT_FALSE(get(*again, sub_ns + "||sub")->has_value());
  EXPECT_TRUE(get(*again, sub + "||sub")->has_value());
}

TEST_F(FrameCacheTest, BadKeysAndLookups) {
  auto cache = open();
  auto no_sep = put(*cache, "2024-05-01T10:00:00Z/data/a.mp4", "x");
  ASSERT_FALSE(no_sep.has_value());
  EXPECT_EQ(no_sep.error().to_string(), "invalid cache key format");
  auto bad_time = put(*cache, "yesterday||/data/a.mp4", "x");
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_TRUE(bad_time.error().to_string().starts_with("failed to parse timestamp 'yesterday': "))
      << bad_time.error().to_string();
  for (const char* key : {"no separator", "yesterday||/a", "2024-05-01T10:00:00Z||/not/there"}) {
    auto r = get(*cache, key);
    ASSERT_TRUE(r.has_value()) << key;
    EXPECT_FALSE(r->has_value()) << key;
  }
  // A frame file whose length changed on disk is verified on every lookup, misses, and stays.
  ASSERT_TRUE(put(*cache, "2024-05-01T10:00:00Z||v", "ABCDEF").has_value());
  write_file(folder / "1714557600000000_v.cache", "ABCDEFG");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(get(*cache, "2024-05-01T10:00:00Z||v")->has_value());
  EXPECT_EQ(entries(*cache), 1u);
  // Same length, other bytes: caught only when the lookup is sampled.
  write_file(folder / "1714557600000000_v.cache", "ABCDEX");
  EXPECT_TRUE(get(*cache, "2024-05-01T10:00:00Z||v")->has_value());
}

TEST_F(FrameCacheTest, SampledLookupsCatchChangedBytes) {
  auto cache = open([] { return true; });
  ASSERT_TRUE(put(*cache, "2024-05-01T10:00:00Z||v", "ABCDEF").has_value());
  EXPECT_TRUE(get(*cache, "2024-05-01T10:00:00Z||v")->has_value());
  write_file(folder / "1714557600000000_v.cache", "ABCDEX");
  EXPECT_FALSE(get(*cache, "2024-05-01T10:00:00Z||v")->has_value());
}

TEST_F(FrameCacheTest, DamagedEmptyAndStaleIndexesStartEmptyAndAreRewritten) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  struct Case {
    const char* name;
    std::string index;
    log::Level level;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"damaged", sample_golden().substr(0, 40), log::Level::error,
            "failed to deserialize cache index: unexpected end of data"},
           {"zero bytes", "", log::Level::debug, "cache index is empty, starting fresh"},
           {"frame file gone", sample_golden(), log::Level::debug, "loaded 0 cached frames"},
       }) {
    write_file(folder / "cache_index.bin", c.index);
    vistrel::testing::ScopedLogCapture logs;
    auto cache = open();
    EXPECT_TRUE(logs->has(c.level, c.message)) << c.name << "\n" << logs->dump();
    EXPECT_EQ(entries(*cache), 0u) << c.name;
    EXPECT_EQ(read_file(folder / "cache_index.bin"), std::string(8, '\0')) << c.name;
  }
}

TEST_F(FrameCacheTest, ReplacedEntriesCountOnce) {
  auto cache = open();
  ASSERT_TRUE(put(*cache, "2024-05-01T10:00:00Z||v", std::string(1000, 'a')).has_value());
  ASSERT_TRUE(put(*cache, "2024-05-01 10:00:00||v", std::string(10, 'b')).has_value());
  auto s = *rt->block_on(cache->stats());
  EXPECT_EQ(s->entries, 1u);
  EXPECT_EQ(s->total_size, 10u);
  // A duplicate record at load counts the file once.
  auto rec = sample_record();
  write_file(video_utils::frame_cache_file_path(folder, rec.timestamp, rec.video_path), "12345");
  write_file(folder / "cache_index.bin", encode_frame_cache_index(std::vector<CachedFrame>{rec, rec}));
  FrameCacheStore store(frame_cache_config(folder));
  store.load();
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.total_size(), 5u);
}

TEST_F(FrameCacheTest, CleanupAgeLimitAndCap) {
  const UtcTime now = at(2024, 6, 1, 12);
  FrameCacheStore store(frame_cache_config(folder), [] { return false; });
  ASSERT_TRUE(store.open().has_value());
  auto key = [](UtcTime t, std::string_view path) { return db::format_db_timestamp(t) + "||" + std::string(path); };
  db::OCREntry o;
  ASSERT_TRUE(store.store(key(now - days(7) - 1s, "old"), "old", {}, o, now).has_value());
  ASSERT_TRUE(store.store(key(now - days(6) - 23h, "young"), "young", {}, o, now).has_value());
  ASSERT_TRUE(store.cleanup(now).has_value());
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.get(key(now - days(7) - 1s, "old"))->has_value());
  EXPECT_TRUE(store.get(key(now - days(6) - 23h, "young"))->has_value());
  EXPECT_EQ(store.total_size(), 5u);
  EXPECT_FALSE(fs::exists(video_utils::frame_cache_file_path(folder, now - days(7) - 1s, "old")));

  // Over the cap (8 bytes here), the pass empties the cache, young entries too.
  FrameCacheConfig small = frame_cache_config(folder);
  small.max_cache_size_gb = 8.0 / (1024.0 * 1024.0 * 1024.0);
  FrameCacheStore capped(small);
  capped.load();
  EXPECT_EQ(capped.cap_bytes(), 8u);
  ASSERT_TRUE(capped.store(key(now, "fresh"), "fresh!", {}, o, now).has_value());
  ASSERT_TRUE(capped.cleanup(now).has_value());
  EXPECT_EQ(capped.size(), 0u);
  EXPECT_EQ(capped.total_size(), 0u);
  EXPECT_EQ(read_file(folder / "cache_index.bin"), std::string(8, '\0'));
  EXPECT_FALSE(fs::exists(video_utils::frame_cache_file_path(folder, now, "fresh")));
  EXPECT_EQ(frame_cache_config(folder).max_cache_size_gb, 10.0);
  EXPECT_EQ(FrameCacheStore(frame_cache_config(folder)).cap_bytes(), 10737418240u);
}

TEST_F(FrameCacheTest, SuspendPurgesTheFolderUntilResumed) {
  auto cache = open();
  ASSERT_TRUE(put(*cache, "2024-05-01T10:00:00Z||v", "frame").has_value());
  write_file(folder / "left_over.cache", "unreferenced");
  ASSERT_TRUE(rt->block_on(cache->suspend())->has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"cache_index.bin"});
  EXPECT_EQ(read_file(folder / "cache_index.bin"), std::string(8, '\0'));
  EXPECT_FALSE(get(*cache, "2024-05-01T10:00:00Z||v")->has_value());
  auto refused = put(*cache, "2024-05-01T10:00:00Z||v", "frame");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "frame cache is suspended");
  EXPECT_FALSE(fs::exists(folder / "1714557600000000_v.cache"));
  ASSERT_TRUE(rt->block_on(cache->resume())->has_value());
  ASSERT_TRUE(put(*cache, "2024-05-01T10:00:00Z||v", "frame").has_value());
  EXPECT_TRUE(get(*cache, "2024-05-01T10:00:00Z||v")->has_value());
}

TEST_F(FrameCacheTest, StatsReadTheIndexWithoutChangingIt) {
  {
    auto cache = open();
    ASSERT_TRUE(put(*cache, "2024-05-01T10:00:00Z||a", "12345").has_value());
    ASSERT_TRUE(put(*cache, "2024-05-02T10:00:00Z||b", "123").has_value());
  }
  fs::remove(folder / "1714557600000000_a.cache");
  const std::string before = read_file(folder / "cache_index.bin");
  auto s = read_frame_cache_stats(folder);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->records, 2u);
  EXPECT_EQ(s->missing_files, 1u);
  EXPECT_EQ(s->frame_bytes, 3u);
  EXPECT_EQ(s->oldest, at(2024, 5, 2, 10));
  EXPECT_EQ(read_file(folder / "cache_index.bin"), before);
}

}  // namespace
}  // namespace vistrel::engine::video_cache
