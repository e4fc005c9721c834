// The transcription request routes through the real server: uploads against the fake speech
// server, chunk and meeting re-transcription over real chunk files and ffmpeg.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/audio/testing/http_peer.hpp"
#include "vistrel/audio/transcription/openai_compatible.hpp"
#include "vistrel/engine/middleware/middleware.hpp"

#include "../../src/retranscribe/retranscribe_support.hpp"
#include "../../src/transcribe/engine_setup.hpp"
#include "audio_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using vistrel::audio::testing::FakeSttServer;
using E = core::AudioTranscriptionEngine;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ffmpeg_lavfi(const std::string& source, const std::filesystem::path& out) {
  const auto cmd =
      fmt::format("ffmpeg -hide_banner -loglevel error -y -f lavfi -i '{}' -ac 1 -ar 16000 '{}'", source, out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};
std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}
constexpr const char* kForm = "multipart/form-data; boundary=XyZ";

// A manager whose engines all reach the fake speech server, whatever the choice named.
AudioHarnessOptions with_fake_engine(std::string endpoint, E configured = E::OpenAICompatible) {
  AudioHarnessOptions o;
  o.audio_manager = true;
  o.bodies = retranscribe::transcription_bodies();
  o.middleware = vistrel::engine::middleware::middleware_hook();
  o.configure_manager = [endpoint, configured](vistrel::audio::AudioManagerOptions& mo,
                                               vistrel::audio::AudioManagerHooks& h) {
    mo.transcription_engine = std::make_shared<const E>(configured);
    h.build_engine = [endpoint](std::shared_ptr<const E> choice, std::optional<core::DeepgramConfig>,
                                std::optional<vistrel::audio::OpenAICompatibleConfig>, std::vector<core::Language>,
                                std::vector<core::VocabEntry>)
        -> boost::asio::awaitable<std::expected<vistrel::audio::TranscriptionEngine, vistrel::audio::AudioError>> {
      auto cfg = vistrel::audio::transcription::default_openai_compatible_config();
      cfg.endpoint = endpoint;
      co_return co_await vistrel::audio::build_transcription_engine(std::make_shared<const E>(E::OpenAICompatible),
                                                                    std::nullopt, cfg, {}, {});
      (void)choice;
    };
  };
  return o;
}

void load_current_engine(AudioHarness& h, const std::string& endpoint) {
  auto cfg = vistrel::audio::transcription::default_openai_compatible_config();
  cfg.endpoint = endpoint;
  auto engine = h.dbf().rt().run(vistrel::audio::build_transcription_engine(
      std::make_shared<const E>(E::OpenAICompatible), std::nullopt, cfg, {}, {}));
  ASSERT_TRUE(engine);
  auto slot = h.manager().engine_slot();
  auto shared = std::make_shared<vistrel::audio::TranscriptionEngine>(std::move(*engine));
  h.dbf().rt().run(
      [](decltype(slot) s, std::shared_ptr<vistrel::audio::TranscriptionEngine> e) -> boost::asio::awaitable<void> {
        *co_await s->write() = std::move(e);
      }(slot, shared));
}

std::string error_message(const HttpReply& r) {
  auto j = r.json();
  EXPECT_EQ(j["error"]["type"], "invalid_request_error") << r.body;
  return j["error"]["message"].get<std::string>();
}

TEST(TranscribeRoutes, UploadErrorsAndSuccess) {
  FakeSttServer stt({.sentence = "harbor lantern quartz"});
  AudioHarness h(with_fake_engine(stt.base_url()));
  const auto tone = h.dir() / "tone.wav";
  ffmpeg_lavfi("sine=frequency=440:duration=2.5", tone);
  const std::string tone_bytes = read_file(tone);

  struct Case {
    const char* name;
    std::vector<Part> parts;
    long status;
    std::string message;  // prefix
  };
  const std::vector<Case> before_engine = {
      {"no file part", {{"model", {}, "whisper-1"}, {"language", {}, "en"}}, 400, "missing required field 'file'"},
      {"an empty file", {{"file", "a.wav", ""}}, 400, "uploaded file is empty"},
      {"not audio", {{"file", "a.wav", "just some text"}}, 400, "failed to decode audio file: "},
      {"not audio, bad engine too: decoding comes first",
       {{"file", "a.wav", "just some text"}, {"engine", {}, "foo"}},
       400,
       "failed to decode audio file: "},
      {"no engine loaded yet", {{"file", "a.wav", tone_bytes}}, 503, "transcription engine not ready yet"},
      {"an unknown engine",
       {{"file", "a.wav", tone_bytes}, {"engine", {}, " foo "}},
       400,
       "unknown engine: unknown audio engine: foo"},
  };
  for (const auto& c : before_engine) {
    SCOPED_TRACE(c.name);
    const auto r = h.request("POST", "/v1/audio/transcriptions", form(c.parts), kForm);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_message(r).rfind(c.message, 0), 0U) << r.body;
  }
  EXPECT_TRUE(stt.uploads().empty());

  load_current_engine(h, stt.base_url());
  auto ok = h.request("POST", "/v1/audio/transcriptions",
                      form({{"file", "meeting.wav", tone_bytes}, {"engine", {}, "   "}, {"model", {}, "x"}}), kForm);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"text":"harbor lantern quartz"})");
  // A named engine is loaded for the request.
  auto named = h.request("POST", "/v1/audio/transcriptions",
                         form({{"file", "meeting.wav", tone_bytes}, {"engine", {}, "openai-compatible"}}), kForm);
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(stt.uploads().size(), 2U);
  // Nothing of the uploads stays in the temporary folder.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    EXPECT_FALSE(e.path().filename().string().rfind(".tmp", 0) == 0 && e.path().extension() == ".wav") << e.path();
  }
}

TEST(TranscribeRoutes, AConcatListUploadCannotReadOtherFiles) {
  FakeSttServer stt({.sentence = "secret words"});
  AudioHarness h(with_fake_engine(stt.base_url()));
  load_current_engine(h, stt.base_url());
  // The upload lands in the temporary folder; a list naming a file beside it (relative names
  // pass the concat reader's own check) would have that file transcribed back.
  const auto tmp = h.dir() / "tmp";
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ffmpeg_lavfi("sine=frequency=300:duration=2", tmp / "private.wav");
  const std::string list = "ffconcat version 1.0\nfile 'private.wav'\n";
  for (const char* name : {"list.ffconcat", "list.txt", "x.m3u8"}) {
    SCOPED_TRACE(name);
    const auto r = h.request("POST", "/v1/audio/transcriptions", form({{"file", std::string(name), list}}), kForm);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_message(r).rfind("failed to decode audio file: ", 0), 0U) << r.body;
  }
  EXPECT_TRUE(stt.uploads().empty());
  ::unsetenv("TMPDIR");
}

TEST(TranscribeRoutes, AnUploadPastTwoHoursIs413) {
  FakeSttServer stt({.sentence = "never heard"});
  AudioHarness h(with_fake_engine(stt.base_url()));
  load_current_engine(h, stt.base_url());
  // Silence packs small as FLAC; the decode still stops a tenth of a second past the bound.
  const auto long_file = h.dir() / "long.flac";
  ffmpeg_lavfi("aevalsrc=0:d=7201:s=16000", long_file);
  const auto r =
      h.request("POST", "/v1/audio/transcriptions", form({{"file", "long.flac", read_file(long_file)}}), kForm);
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_EQ(error_message(r), "audio file is too long to transcribe (max 2h)") << r.body;
  EXPECT_TRUE(stt.uploads().empty());
}

TEST(TranscribeRoutes, UploadExtensions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"meeting.m4a", "m4a"},   {"recording", "bin"}, {"upload.bin", "bin"},      {"a.tar.gz", "gz"},    {"x.", "bin"},
      {"x.abcdefghijk", "bin"}, {"x.mp3;rm", "bin"},  {"../../etc/x.wav", "wav"}, {"x.wav/../y", "bin"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(transcribe::upload_extension(name), want) << name;
}

TEST(TranscribeRoutes, PromptWords) {
  EXPECT_EQ(transcribe::prompt_vocabulary_words("Hi, Dr. Smith's a-b-c \xE2\x80\x94 \xC3\xA9\xC3\xA9 Smith's"),
            (std::vector<std::string>{"Smith's", "a-b-c", "\xC3\xA9\xC3\xA9", "Smith's"}));
  EXPECT_TRUE(transcribe::prompt_vocabulary_words(" \t ").empty());
}

// ---- chunk re-transcription ----

struct Chunks {
  std::vector<std::int64_t> ids;
};

std::int64_t add_chunk(AudioHarness& h, const std::filesystem::path& file, const std::string& when,
                       std::optional<std::string> old_text = std::nullopt) {
  h.sql(fmt::format("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('{}', '{}')", file.string(), when));
  const auto id = h.count("SELECT MAX(id) FROM audio_chunks");
  if (old_text) {
    h.sql(
        fmt::format("INSERT INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, timestamp, "
                    "transcription_engine, device, is_input_device) VALUES ({}, '{}', 0, '{}', 'x', 'Mic', 1)",
                    id, *old_text, when));
  }
  return id;
}

TEST(TranscribeRoutes, RetranscribeChunks) {
  FakeSttServer stt({.sentence = "new words"});
  AudioHarness h(with_fake_engine(stt.base_url()));
  const auto tone = h.dir() / "Mic (input)_2026-12-01_10-00-00.wav";
  ffmpeg_lavfi("sine=frequency=440:duration=1", tone);
  const auto a = add_chunk(h, tone, "2026-12-01T10:00:00+00:00", "old words");
  const auto gone = add_chunk(h, h.dir() / "missing.wav", "2026-12-01T10:00:30+00:00", "kept");
  add_chunk(h, "cloud://x", "2026-12-01T10:01:00+00:00", "cloud");

  EXPECT_EQ(h.post("/audio/retranscribe", R"({"start":"2026-12-01T10:00:00Z"})").status, 400);
  EXPECT_EQ(h.post("/audio/retranscribe", "{}").json()["error"],
            "must provide audio_chunk_ids or start+end time range");
  auto empty = h.post("/audio/retranscribe", R"({"audio_chunk_ids":[]})");
  EXPECT_EQ(empty.body, R"({"chunks_processed":0,"transcriptions":[]})");
  auto unknown = h.post("/audio/retranscribe", fmt::format(R"({{"audio_chunk_ids":[{}],"engine":"wisper"}})", a));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error"], "unknown engine: unknown audio engine: wisper");
  EXPECT_TRUE(stt.uploads().empty());

  // An id twice, a missing file, many more ids than SQLite binds in one statement.
  std::string ids = fmt::format("{},{},{}", a, a, gone);
  for (int i = 0; i < 1200; ++i) ids += fmt::format(",{}", 100000 + i);
  auto r = h.post("/audio/retranscribe", "{\"audio_chunk_ids\":[" + ids + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["chunks_processed"], 1);
  EXPECT_EQ(r.json()["transcriptions"][0]["old_text"], "old words");
  EXPECT_EQ(r.json()["transcriptions"][0]["new_text"], "new words");
  EXPECT_EQ(h.count(fmt::format("SELECT COUNT(*) FROM audio_transcriptions WHERE audio_chunk_id = {} AND "
                                "transcription = 'new words' AND transcription_engine = 'OpenAICompatible'",
                                a)),
            1);
  EXPECT_EQ(h.count(fmt::format("SELECT COUNT(*) FROM audio_transcriptions WHERE audio_chunk_id = {}", gone)), 1);
}

TEST(TranscribeRoutes, RetranscribeRefusesADisabledEngine) {
  FakeSttServer stt({.sentence = "words"});
  AudioHarness h(with_fake_engine(stt.base_url(), E::Disabled));
  const auto tone = h.dir() / "t.wav";
  ffmpeg_lavfi("sine=frequency=440:duration=1", tone);
  const auto a = add_chunk(h, tone, "2026-12-01T10:00:00+00:00");
  auto r = h.post("/audio/retranscribe", fmt::format(R"({{"audio_chunk_ids":[{}]}})", a));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "choose an audio transcription engine before retranscribing");
  auto named =
      h.post("/audio/retranscribe", fmt::format(R"({{"audio_chunk_ids":[{}],"engine":"openai-compatible"}})", a));
  EXPECT_EQ(named.json()["chunks_processed"], 1) << named.body;
}

// ---- meetings ----

TEST(TranscribeRoutes, MeetingErrors) {
  FakeSttServer stt({.sentence = "words"});
  AudioHarness h(with_fake_engine(stt.base_url(), E::Disabled));
  struct Case {
    std::string start;
    std::optional<std::string> end;
    long status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"2026-12-01T10:00:00Z", std::nullopt, 409, "stop the meeting before retranscribing it"},
      {"yesterday", "2026-12-01T10:00:00Z", 400, "invalid meeting timestamp: yesterday"},
      {"2026-12-01T10:00:00Z", "2026-12-01T10:00:00.5Z", 400, "meeting has an invalid time range"},
      {"2026-12-01T10:00:00Z", "2026-12-01T09:00:00Z", 400, "meeting has an invalid time range"},
      {"2026-12-01T10:00:00Z", "2026-12-01T12:00:01Z", 413, "meeting is too long to retranscribe in one pass (max 2h)"},
      {"2026-12-01 10:00:00 UTC", "2026-12-01T12:00:00Z", 200, ""},  // exactly 2 h, no chunks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    h.sql("DELETE FROM meetings");
    h.sql(fmt::format("INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app) VALUES (5, '{}', {}, 'zoom')",
                      c.start, c.end ? "'" + *c.end + "'" : std::string("NULL")));
    auto r = h.post("/meetings/5/retranscribe", "{}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json()["error"], c.error);
    } else {
      // Key order is the middleware's (its local-time pass writes the object back out).
      EXPECT_EQ(
          r.json(),
          nlohmann::json::parse(
              R"({"meeting_id":5,"engine":"none","chunks_found":0,"chunks_processed":0,"batches_processed":0,"seconds_processed":0.0,"replaced_segments":0})"));
      EXPECT_NE(r.body.find(R"("seconds_processed":0.0)"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(h.post("/meetings/404/retranscribe", "{}").status, 404);
}

TEST(TranscribeRoutes, MeetingBatchesReplaceTheSegments) {
  FakeSttServer stt({.sentence = "meeting words"});
  AudioHarness h(with_fake_engine(stt.base_url(), E::Disabled));
  const auto tone = h.dir() / "tone.wav";
  ffmpeg_lavfi("sine=frequency=440:duration=1", tone);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i) {
    const auto at = fmt::format("2026-12-01T10:{:02}:{:02}+00:00", (i * 30) / 60, (i * 30) % 60);
    const auto file =
        h.dir() / fmt::format("Desk Mic (input)_2026-12-01_10-{:02}-{:02}.wav", (i * 30) / 60, (i * 30) % 60);
    std::filesystem::copy_file(tone, file);
    ids.push_back(add_chunk(h, file, at));
  }
  h.sql(
      "INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app) VALUES (3, '2026-12-01T09:59:00Z', "
      "'2026-12-01T10:30:00Z', 'zoom')");
  h.sql(
      "INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, transcript, captured_at) VALUES "
      "(3, 'live', 'a', 'old one', '2026-12-01T10:00:00Z'), (3, 'live', 'b', 'old two', '2026-12-01T10:01:00Z')");
  // Whisper's budget of 600 s: 20 chunks, then 5.
  auto r = h.post("/meetings/3/retranscribe", R"({"engine":"whisper-tiny","prompt":"Vistrel roadmap"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["engine"], "WhisperTiny");
  EXPECT_EQ(j["chunks_found"], 25);
  EXPECT_EQ(j["chunks_processed"], 25);
  EXPECT_EQ(j["batches_processed"], 2);
  EXPECT_EQ(j["replaced_segments"], 2);
  EXPECT_NEAR(j["seconds_processed"].get<double>(), 25.0, 0.5);
  EXPECT_EQ(stt.uploads().size(), 2U);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM meeting_transcript_segments WHERE meeting_id = 3 AND provider = 'live'"), 0);
  EXPECT_EQ(h.count(fmt::format("SELECT COUNT(*) FROM meeting_transcript_segments WHERE item_id = "
                                "'meeting-retranscribe:input:{}:1' AND transcript = 'meeting words' AND device_name = "
                                "'Desk Mic' AND device_type = 'input' AND model = 'WhisperTiny'",
                                ids[0])),
            1);
  EXPECT_EQ(h.count(fmt::format("SELECT COUNT(*) FROM meeting_transcript_segments WHERE item_id = "
                                "'meeting-retranscribe:input:{}:2'",
                                ids[20])),
            1);
  // The chunks' own transcripts are not touched.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM audio_transcriptions"), 0);
}

TEST(TranscribeRoutes, MeetingDeviceKeys) {
  using retranscribe::MeetingDeviceKey;
  auto key = [](std::string path, std::optional<std::string> device = {}, std::optional<bool> in = {}) {
    db::AudioWithTranscriptionRow r;
    r.file_path = std::move(path);
    r.device = std::move(device);
    r.is_input_device = in;
    return retranscribe::meeting_chunk_device_key(r);
  };
  EXPECT_EQ(key("/a/Desk Mic (input)_2026-12-01_10-00-00.mp4"), (MeetingDeviceKey{"Desk Mic", true}));
  EXPECT_EQ(key("/a/Speakers (output)_2026-12-01_10-00-00_1.mp4"), (MeetingDeviceKey{"Speakers", false}));
  EXPECT_EQ(key("/a/_2026-12-01_10-00-00.mp4"), (MeetingDeviceKey{"unknown", false}));
  EXPECT_EQ(key("/a/x.mp4", "  Headset ", true), (MeetingDeviceKey{"Headset", true}));
  EXPECT_EQ(retranscribe::meeting_batch_seconds(E::Parakeet), 30U);
  EXPECT_EQ(retranscribe::meeting_batch_seconds(E::Deepgram), 5000U);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
