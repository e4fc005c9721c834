#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/engine/meeting_export/export.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/shell.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::meeting_export {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

const UtcTime kTen = UtcTime(sys_days(year(2024) / 5 / 1) + 10h);

std::string quote(const std::string& s) { return vistrel::testing::shell_quote(s); }
using vistrel::testing::run_text;
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The encoders the exports and their fixtures need, or the first one missing.
std::optional<std::string> missing_encoder() {
  static const std::string list = run_text("ffmpeg -hide_banner -encoders 2>/dev/null");
  for (const char* e : {"libx264", "libx265", "aac", "png", "mjpeg"}) {
    if (list.find(std::string(" ") + e + " ") == std::string::npos) return std::string(e);
  }
  return std::nullopt;
}

// ---- the pieces ----

TEST(MediaExportPieces, TargetSizes) {
  struct Case {
    std::uint32_t w, h;
    TargetSize want;
  };
  for (const Case& c : std::vector<Case>{{3840, 1600, {2560, 1066}},
                                         {1600, 3840, {1066, 2560}},
                                         {1921, 1081, {1920, 1080}},
                                         {2560, 1440, {2560, 1440}},
                                         {5120, 2880, {2560, 1440}},
                                         {5, 3, {4, 2}},
                                         {1, 1, {2, 2}},
                                         {2561, 1, {2560, 2}}}) {
    EXPECT_EQ(export_target_size(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
  EXPECT_EQ(parse_probed_size(" 1920x1080\n"), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(parse_probed_size("+64 x +48"), (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
  EXPECT_EQ(parse_probed_size("1920x"), std::nullopt);
  EXPECT_EQ(parse_probed_size("N/A"), std::nullopt);
  EXPECT_EQ(
      size_filter({2560, 1066}),
      "scale=2560:1066:force_original_aspect_ratio=decrease,pad=2560:1066:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1");
  EXPECT_EQ(select_expression({3, 10}), "eq(n\\,3)+eq(n\\,10)");
}

TEST(MediaExportPieces, ConcatListGolden) {
  // Frames 10 ms apart still show for 0.04 s; audio 5 s before the first frame moves the origin.
  const std::vector<TimelineFrame> timeline{{"/w/frames/s_000000.png", kTen},
                                            {"/w/frames/it's.png", kTen + 2500ms},
                                            {"/w/frames/c0_00001.png", kTen + 2510ms},
                                            {"/w/frames/c0_00002.png", kTen + 4s}};
  const std::vector<AudioInput> audio{{"/a/Mic (input)_2024-05-01_09-59-55.mp4", kTen - 5s, 12.0}};
  const UtcTime origin = kTen - 5s;
  const double d = export_duration(timeline, audio, origin);
  EXPECT_DOUBLE_EQ(d, 12.0);
  EXPECT_EQ(concat_list(timeline, origin, d),
            "file '/w/frames/s_000000.png'\n"
            "duration 7.500000\n"
            "file '/w/frames/it'\\''s.png'\n"
            "duration 0.040000\n"
            "file '/w/frames/c0_00001.png'\n"
            "duration 1.490000\n"
            "file '/w/frames/c0_00002.png'\n"
            "duration 3.000000\n"
            "file '/w/frames/c0_00002.png'\n");
  EXPECT_EQ(audio_filter_graph(audio, origin), "[1:a]aresample=async=1,adelay=0:all=1[aout]");
  // One frame alone lasts the whole export; without audio it is at least a second.
  const std::vector<TimelineFrame> one{{"/p.png", kTen}};
  EXPECT_DOUBLE_EQ(export_duration(one, {}, kTen), 1.0);
  EXPECT_EQ(concat_list(one, kTen, 1.0), "file '/p.png'\nduration 1.000000\nfile '/p.png'\n");
}

TEST(MediaExportPieces, FilterGraphAndMuxArguments) {
  const std::vector<AudioInput> two{{"/a/1.mp4", kTen + 1500ms, 3}, {"/a/2.mp4", kTen + 4s, 3}};
  EXPECT_EQ(audio_filter_graph({two[0]}, kTen), "[1:a]aresample=async=1,adelay=1500:all=1[aout]");
  EXPECT_EQ(audio_filter_graph(two, kTen),
            "[1:a]aresample=async=1,adelay=1500:all=1[a0];[2:a]aresample=async=1,adelay=4000:all=1[a1];"
            "[a0][a1]amix=inputs=2:normalize=0:dropout_transition=0[aout]");
  EXPECT_EQ(mux_arguments("/w/frames.txt", two, kTen, "/o.mp4"),
            (std::vector<std::string>{"-nostdin",
                                      "-y",
                                      "-loglevel",
                                      "error",
                                      "-f",
                                      "concat",
                                      "-safe",
                                      "0",
                                      "-i",
                                      "/w/frames.txt",
                                      "-i",
                                      "/a/1.mp4",
                                      "-i",
                                      "/a/2.mp4",
                                      "-filter_complex",
                                      audio_filter_graph(two, kTen),
                                      "-map",
                                      "0:v:0",
                                      "-map",
                                      "[aout]",
                                      "-c:v",
                                      "libx264",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-preset",
                                      "veryfast",
                                      "-crf",
                                      "23",
                                      "-vsync",
                                      "vfr",
                                      "-c:a",
                                      "aac",
                                      "-b:a",
                                      "160k",
                                      "-ar",
                                      "48000",
                                      "-movflags",
                                      "+faststart",
                                      "/o.mp4"}));
  EXPECT_EQ(
      mux_arguments("/w/frames.txt", {}, kTen, "/o.mp4"),
      (std::vector<std::string>{"-nostdin", "-y",        "-loglevel",     "error",    "-f",    "concat", "-safe",
                                "0",        "-i",        "/w/frames.txt", "-map",     "0:v:0", "-c:v",   "libx264",
                                "-pix_fmt", "yuv420p",   "-preset",       "veryfast", "-crf",  "23",     "-vsync",
                                "vfr",      "-movflags", "+faststart",    "/o.mp4"}));
}

TEST(MediaExportPieces, OneAudioDevice) {
  auto in = [](std::string name) { return AudioInput{"/a/" + name + "_2024-05-01_10-00-00.mp4", kTen, 1}; };
  auto labels = [](const std::vector<AudioInput>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(fs::path(a.path).filename().string().substr(0, 5));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<AudioInput> inputs;
    std::vector<std::string> kept;
  };
  for (const Case& c : std::vector<Case>{
           {"microphone over more output chunks",
            {in("System Audio (output)"), in("Mic (input)"), in("System Audio (output)"), in("System Audio (output)")},
            {"Mic ("}},
           {"more chunks among inputs",
            {in("Mic (input)"), in("Webcam (input)"), in("Webcam (input)")},
            {"Webca", "Webca"}},
           {"full tie: the label that appeared later", {in("Mic (input)"), in("Webcam (input)")}, {"Webca"}},
           {"one device keeps everything", {in("Mic (input)"), in("Mic (input)")}, {"Mic (", "Mic ("}},
       }) {
    EXPECT_EQ(labels(keep_one_audio_device(c.inputs)), c.kept) << c.name;
  }
}

// ---- whole exports ----

class MediaExport : public ::testing::Test {
 protected:
  vistrel::testing::TempDir dir{"media-export"};
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  std::shared_ptr<db::DatabaseManager> database;
  std::optional<fs::path> real_ffmpeg;
  fs::path media = dir.path() / "media";
  fs::path shims = dir.path() / "shims";

  void SetUp() override {
    if (auto e = missing_encoder()) GTEST_SKIP() << "ffmpeg -encoders lists no " << *e;
    std::signal(SIGPIPE, SIG_IGN);
    real_ffmpeg = core::ffmpeg::ffmpeg_path_cached();
    ASSERT_TRUE(real_ffmpeg);
    database = **rt->block_on(db::DatabaseManager::open((dir.path() / "db.sqlite").string()));
    fs::create_directories(media);
    fs::create_directories(shims);
  }
  void TearDown() override {
    if (real_ffmpeg) core::ffmpeg::set_ffmpeg_path_cached(real_ffmpeg);
    if (database) (void)rt->block_on(database->close());
  }

  void ffmpeg(const std::string& args) {
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y " + args).c_str()), 0) << args;
  }
  std::int64_t snapshot(const fs::path& path, UtcTime t) {
    db::InsertSnapshotFrame f;
    f.device_name = "monitor_1";
    f.snapshot_path = path.string();
    f.timestamp = t;
    db::WriteOp op{std::move(f)};
    auto id = rt->block_on(database->submit(std::move(op)));
    EXPECT_TRUE(id && *id);
    return (*id)->id;
  }
  void sql(std::string text, std::vector<db::SqlParam> params = {}) {
    auto r = rt->block_on(database->execute_queued(std::move(text), std::move(params)));
    ASSERT_TRUE(r && *r) << text;
  }
  std::int64_t chunk(const fs::path& path) {
    db::WriteOp op{db::InsertVideoChunk{path.string(), "monitor_1", 1.0}};
    auto id = rt->block_on(database->submit(std::move(op)));
    EXPECT_TRUE(id && *id);
    return (*id)->id;
  }
  void chunk_frame(std::int64_t chunk_id, std::int64_t offset, UtcTime t) {
    sql("INSERT INTO frames (video_chunk_id, offset_index, timestamp, device_name) VALUES (?, ?, ?, 'monitor_1')",
        {chunk_id, offset, db::format_db_timestamp(t)});
  }
  void audio(const fs::path& path, UtcTime t) {
    db::WriteOp op{db::InsertAudioChunk{path.string(), t}};
    auto r = rt->block_on(database->submit(std::move(op)));
    ASSERT_TRUE(r && *r);
  }
  std::expected<ExportResult, ExportError> run(const fs::path& out, UtcTime start, UtcTime end,
                                               ExportOptions options = {}) {
    auto r = rt->block_on(export_range_video(database, out.string(), start, end, std::move(options)));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::string probe(const fs::path& file, const std::string& what) {
    return run_text("ffprobe -v error " + what + " -of default=noprint_wrappers=1 " + quote(file.string()));
  }
  // A shim ffmpeg (and an ffprobe beside it) in place of the real ones.
  void shim(const std::string& ffmpeg_body, const std::string& ffprobe_body) {
    const std::string real_probe = video_utils::locate_ffprobe(real_ffmpeg->string());
    write_file(shims / "ffmpeg", "#!/bin/sh\nREAL=" + quote(real_ffmpeg->string()) + "\n" + ffmpeg_body + "\n");
    write_file(shims / "ffprobe", "#!/bin/sh\nREAL=" + quote(real_probe) + "\n" + ffprobe_body + "\n");
    fs::permissions(shims / "ffmpeg", fs::perms::owner_all);
    fs::permissions(shims / "ffprobe", fs::perms::owner_all);
    core::ffmpeg::set_ffmpeg_path_cached(shims / "ffmpeg");
  }
  std::vector<std::string> left_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
  }
  // Three 3840x1600 snapshots, a compacted 1920x800 chunk of four frames, two microphone chunks and
  // a system-audio chunk.
  void record_a_meeting() {
    ffmpeg("-f lavfi -i testsrc=size=3840x1600:rate=1 -frames:v 3 -q:v 5 " + quote((media / "snap_%02d.jpg").string()));
    for (int i = 1; i <= 3; ++i) snapshot(media / fmt::format("snap_{:02}.jpg", i), kTen + seconds(i - 1));
    const fs::path c = media / "compact_monitor_1_1714557603000.mp4";
    ffmpeg(
        "-f lavfi -i testsrc2=size=1920x800:rate=1 -frames:v 4 -c:v libx265 -tag:v hvc1 -x265-params log-level=error "
        "-movflags frag_keyframe+empty_moov+default_base_moof " +
        quote(c.string()));
    const auto id = chunk(c);
    chunk_frame(id, 0, kTen + 3s);
    chunk_frame(id, 2, kTen + 4s);
    chunk_frame(id, 2, kTen + 5s);  // one picture for both
    const fs::path mic1 = media / "Mic (input)_2024-05-01_10-00-00.mp4";
    const fs::path mic2 = media / "Mic (input)_2024-05-01_10-00-04.mp4";
    const fs::path sys = media / "System Audio (output)_2024-05-01_10-00-00.mp4";
    ffmpeg("-f lavfi -i sine=frequency=440:duration=3 -c:a aac " + quote(mic1.string()));
    ffmpeg("-f lavfi -i sine=frequency=660:duration=3 -c:a aac " + quote(mic2.string()));
    ffmpeg("-f lavfi -i sine=frequency=880:duration=6 -c:a aac " + quote(sys.string()));
    audio(mic1, kTen);
    audio(sys, kTen);
    audio(mic2, kTen + 4s);
  }
};

TEST_F(MediaExport, SnapshotsChunkFramesAndTheMicrophone) {
  record_a_meeting();
  vistrel::testing::ScopedLogCapture logs;
  const fs::path out = dir.path() / "exports" / "meeting.mp4";
  auto r = run(out, kTen - 1s, kTen + 10s);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->frame_count, 6u);
  EXPECT_EQ(r->audio_chunk_count, 2u);
  EXPECT_DOUBLE_EQ(r->duration_secs, 7.0);  // the second microphone chunk ends last
  EXPECT_EQ(r->file_size_bytes, fs::file_size(out));
  EXPECT_EQ(r->output_path, out.string());
  EXPECT_TRUE(logs->has(log::Level::info, "export target dims 2560x1066"));
  EXPECT_TRUE(
      logs->has(log::Level::info,
                "recording captured on 2 audio devices; using only 'Mic (input)' (2 of 3 chunks) to avoid echo"))
      << logs->dump();

  EXPECT_EQ(probe(out, "-select_streams v:0 -show_entries stream=codec_name,width,height"),
            "codec_name=h264\nwidth=2560\nheight=1066\n");
  EXPECT_EQ(probe(out, "-select_streams a:0 -show_entries stream=codec_name,sample_rate"),
            "codec_name=aac\nsample_rate=48000\n");
  const double duration = std::stod(probe(out, "-show_entries format=duration").substr(9));
  EXPECT_NEAR(duration, 7.0, 0.1);
  // Every picture made it (the concat list names the last one twice).
  const int pictures =
      std::stoi(probe(out, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames").substr(15));
  EXPECT_GE(pictures, 6);
  EXPECT_LE(pictures, 7);
  EXPECT_TRUE(left_in(dir.path() / "tmp").empty());
  EXPECT_EQ(left_in(out.parent_path()), std::vector<std::string>{"meeting.mp4"});
}

TEST_F(MediaExport, SilentWhenNoAudioRemains) {
  ffmpeg("-f lavfi -i testsrc=size=1921x1081:rate=1 -frames:v 2 " + quote((media / "s%d.jpg").string()));
  snapshot(media / "s1.jpg", kTen);
  snapshot(media / "s2.jpg", kTen + 2s);
  write_file(media / "Mic (input)_2024-05-01_10-00-00.mp4", "not audio");
  audio(media / "Mic (input)_2024-05-01_10-00-00.mp4", kTen);
  audio(media / "gone.mp4", kTen);
  sql("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('cloud://x', ?)", {db::format_db_timestamp(kTen)});
  vistrel::testing::ScopedLogCapture logs;
  auto r = run(dir.path() / "out.mp4", kTen, kTen + 2s);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->audio_chunk_count, 0u);
  EXPECT_DOUBLE_EQ(r->duration_secs, 3.0);
  EXPECT_EQ(logs->count(log::Level::warn, "audio chunk unreadable, skipping"), 1u);
  EXPECT_TRUE(logs->has(log::Level::warn, "audio chunk file missing, skipping: " + (media / "gone.mp4").string()));
  EXPECT_EQ(probe(dir.path() / "out.mp4", "-show_entries stream=codec_type,width,height"),
            "codec_type=video\nwidth=1920\nheight=1080\n");
}

TEST_F(MediaExport, ErrorTexts) {
  const fs::path out = dir.path() / "out.mp4";
  auto same = run(out, kTen, kTen);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().to_string(),
            "non-positive export range (2024-05-01T10:00:00.000Z .. 2024-05-01T10:00:00.000Z)");
  auto none = run(out, kTen, kTen + 1h);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "no screen frames indexed for this range (2024-05-01T10:00:00.000Z .. 2024-05-01T11:00:00.000Z) — the "
            "recording may be missing from the database or not yet indexed");
  write_file(media / "broken.dat", "not an image");
  snapshot(media / "broken.dat", kTen);
  snapshot(media / "missing.jpg", kTen + 1s);
  auto no_size = run(out, kTen, kTen + 1h);
  ASSERT_FALSE(no_size.has_value());
  EXPECT_EQ(no_size.error().to_string(), "could not read dimensions from any frame source in range");
  core::ffmpeg::set_ffmpeg_path_cached(std::nullopt);
  auto no_ffmpeg = run(out, kTen, kTen + 1h);
  ASSERT_FALSE(no_ffmpeg.has_value());
  EXPECT_EQ(no_ffmpeg.error().to_string(), "ffmpeg not found");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(left_in(dir.path() / "tmp").empty());
}

TEST_F(MediaExport, MeetingExportWrapsItsErrors) {
  sql("INSERT INTO meetings (meeting_start, meeting_end, meeting_app, detection_source) VALUES (?, NULL, 'Zoom', "
      "'app')",
      {db::format_db_timestamp(kTen)});
  sql("INSERT INTO meetings (meeting_start, meeting_end, meeting_app, detection_source) VALUES ('soon', "
      "'2024-05-01T11:00:00+00:00', 'Zoom', 'app')");
  auto open = *rt->block_on(run_export(database, (dir.path() / "m.mp4").string(), 1));
  ASSERT_FALSE(open.has_value());
  // Without an end the meeting runs until now.
  EXPECT_TRUE(open.error().to_string().starts_with(
      "exporting meeting 1: no screen frames indexed for this range (2024-05-01T10:00:00.000Z .. "))
      << open.error().to_string();
  auto bad = *rt->block_on(run_export(database, (dir.path() / "m.mp4").string(), 2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("bad meeting_start: soon")) << bad.error().to_string();
  auto missing = *rt->block_on(run_export(database, (dir.path() / "m.mp4").string(), 99));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with("failed to load meeting 99")) << missing.error().to_string();
}

TEST_F(MediaExport, TheFrameCapSpawnsNothing) {
  const std::string calls = (dir.path() / "calls.log").string();
  shim("echo ffmpeg >> " + quote(calls) + "\nexit 1", "echo ffprobe >> " + quote(calls) + "\nexit 1");
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) INSERT INTO frames "
      "(timestamp, snapshot_path, device_name) SELECT strftime('%Y-%m-%dT%H:%M:%S', '2024-05-01 10:00:00', '+' || i || "
      "' seconds') || '+00:00', '/nowhere/' || i || '.jpg', 'monitor_1' FROM n");
  auto r = run(dir.path() / "out.mp4", kTen, kTen + 24h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "export range has 30001 frames, exceeding the cap of 30000");
  EXPECT_FALSE(fs::exists(calls));
}

TEST_F(MediaExport, AFailedMuxKeepsTheOldOutput) {
  ffmpeg("-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 2 " + quote((media / "s%d.jpg").string()));
  snapshot(media / "s1.jpg", kTen);
  snapshot(media / "s2.jpg", kTen + 1s);
  // The mux writes part of its output and fails; everything else is the real ffmpeg.
  shim(
      "case \"$*\" in *\"-f concat\"*) for a; do last=$a; done; echo partial > \"$last\"; echo 'mux broke' >&2; exit "
      "1;; esac\nexec \"$REAL\" \"$@\"",
      "exec \"$REAL\" \"$@\"");
  const fs::path out = dir.path() / "exports" / "old.mp4";
  fs::create_directories(out.parent_path());
  write_file(out, "the export of last week");
  auto r = run(out, kTen, kTen + 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "ffmpeg mux (silent) failed: mux broke");
  EXPECT_EQ(read_file(out), "the export of last week");
  EXPECT_EQ(left_in(out.parent_path()), std::vector<std::string>{"old.mp4"});
  EXPECT_TRUE(left_in(dir.path() / "tmp").empty());
}

TEST_F(MediaExport, CancelKillsTheRunningChild) {
  ffmpeg("-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 " + quote((media / "s1.jpg").string()));
  snapshot(media / "s1.jpg", kTen);
  const fs::path pid_file = dir.path() / "ffmpeg.pid";
  shim("echo $$ > " + quote(pid_file.string()) + "\nexec sleep 60", "exec \"$REAL\" \"$@\"");
  ExportOptions options;
  runtime::CancellationToken cancel = options.cancel;
  auto job = export_range_video(database, (dir.path() / "out.mp4").string(), kTen, kTen + 1s, std::move(options));
  auto handle = runtime::spawn(rt->handle(), "export", std::move(job));
  for (int i = 0; i < 3000 && read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
  const std::string pid_text = read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  EXPECT_EQ(::kill(pid, 0), 0);
  cancel.cancel();
  auto joined = rt->block_on(handle.join());
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value()) << joined->error().to_string();
  ASSERT_FALSE(joined->value().has_value());
  EXPECT_EQ(joined->value().error().to_string(), "export cancelled");
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(left_in(dir.path() / "tmp").empty());
}

}  // namespace
}  // namespace vistrel::engine::meeting_export
