// The frame image redactor and its worker over a temp database from the real migrations and the
// RF-DETR stand-in (its query 0 is a Secret box (0.25, 0.5, 0.125, 0.25), query 1 a Person box
// (0.75, 0.25, 0.125, 0.125)): which frame is taken, how the file is replaced, what is stamped.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/files/testing/fault_file_ops.hpp"
#include "vistrel/redact/image/frame_redactor.hpp"
#include "vistrel/redact/image/startup.hpp"
#include "vistrel/redact/image/worker.hpp"
#include "vistrel/redact/models/model_files.hpp"
#include "vistrel/redact/rfdetr.hpp"
#include "vistrel/testing/eventually.hpp"

namespace vistrel::redact::image {
namespace {

namespace fs = std::filesystem;
using db::test::TestRuntime;

fs::path fixture(std::string_view name) {
  const char* dir = std::getenv("VISTREL_RFDETR_FIXTURES");
  return fs::path(dir ? dir : "fixtures/rfdetr") / name;
}

RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, v)};
  return img;
}

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_bytes(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
void write_image(const fs::path& p, const RgbImage& img, ImageFormat f) { write_bytes(p, *encode_rgb(img, f, 95)); }

struct Fixture {
  TestRuntime rt;
  testing::TempDir dir;
  std::shared_ptr<db::DatabaseManager> db = db::test::open_db(rt, dir.file("db.sqlite"));
  db::Connection raw = db::test::open_raw(dir.file("db.sqlite"), false);
  std::shared_ptr<RfDetrDetector> detector = [] {
    auto d = rfdetr_load(RfDetrConfig{fixture("standin.onnx"), 0, 0.5f});
    if (!d) throw std::runtime_error(d.error().to_string());
    return *d;
  }();

  ~Fixture() { rt.run(db->close()); }

  // A frame `age` seconds old (SQLite's own clock) whose image is `name`.
  std::int64_t frame(const std::string& name, int age = 120) {
    db::test::exec(raw, fmt::format("INSERT INTO frames (timestamp, name) VALUES (strftime('%Y-%m-%dT%H:%M:%SZ', "
                                    "'now', '-{} seconds'), '{}')",
                                    age, name));
    return db::test::scalar<std::int64_t>(raw, "SELECT max(id) FROM frames");
  }
  // `n` small PNG frames "<prefix><i>.png", oldest id first.
  std::vector<std::int64_t> png_frames(std::string_view prefix, int n, int age = 120) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      const auto p = dir.path() / fmt::format("{}{}.png", prefix, i);
      write_image(p, solid(40, 20, 90), ImageFormat::png);
      ids.push_back(frame(p.string(), age));
    }
    return ids;
  }
  std::optional<std::int64_t> stamp(std::int64_t id) {
    auto st = raw.prepare("SELECT image_redacted_at FROM frames WHERE id = ?1");
    st->bind_int64(1, id);
    (void)*st->step();
    return *st->get<std::optional<std::int64_t>>(0);
  }
  FrameRedactor redactor(ImageRedactionPolicy policy = {}) { return FrameRedactor(db, detector, std::move(policy)); }
  std::expected<FrameOutcome, RedactError> next(FrameRedactor& r) { return rt.run(r.redact_next()); }
};

bool region_is(const RgbImage& img, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, int value,
               int tolerance) {
  for (std::uint32_t r = y; r < y + h; ++r) {
    for (std::uint32_t c = x; c < x + w; ++c) {
      for (int k = 0; k < 3; ++k) {
        if (std::abs(img.pixels[(static_cast<std::size_t>(r) * img.width + c) * 3 + k] - value) > tolerance)
          return false;
      }
    }
  }
  return true;
}

// The Secret box lands at (360, 405, 240, 270) of a 1920 x 1080 frame; the Person box (1320, 202,
// 240, 135) stays unless the labels enable Person. The file is replaced (a new inode) in its own
// format with its own mode.
TEST(ImageWorker, DetectedRegionsArePaintedBlackAndTheFileReplaced) {
  struct Case {
    std::string name;
    ImageFormat format;
    std::vector<std::string> labels;
    int tolerance;
  } cases[] = {
      {"shot.png", ImageFormat::png, {}, 0},
      {"shot.JPG", ImageFormat::jpeg, {}, 12},
      {"shot.webp", ImageFormat::webp, {"person"}, 12},
      {"shot.bmp", ImageFormat::bmp, {" PERSON "}, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto path = f.dir.path() / c.name;
    write_image(path, solid(1920, 1080, 200), c.format);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const auto id = f.frame(path.string());
    auto r = f.redactor(image_redaction_policy_from_labels(c.labels));
    auto out = f.next(r);
    ASSERT_TRUE(out) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(*out, FrameOutcome::redacted) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode & 07777, 0640u) << c.name;
    EXPECT_FALSE(fs::exists(redact_temp_path(path))) << c.name;
    const auto bytes = slurp(path);
    auto img = decode_rgb(bytes);
    ASSERT_TRUE(img) << c.name;
    ASSERT_EQ(std::pair(img->width, img->height), std::pair(1920u, 1080u));
    // Written in the format of its extension (the decoder tells them apart by content).
    const auto reencoded_magic = *encode_rgb(solid(2, 2, 0), c.format);
    EXPECT_TRUE(std::equal(reencoded_magic.begin(), reencoded_magic.begin() + 2, bytes.begin())) << c.name;
    EXPECT_TRUE(region_is(*img, 360, 405, 240, 270, 0, c.tolerance)) << c.name;
    // Just outside the box the frame is as it was.
    EXPECT_TRUE(region_is(*img, 340, 385, 10, 10, 200, c.tolerance)) << c.name;
    EXPECT_TRUE(region_is(*img, 610, 685, 10, 10, 200, c.tolerance)) << c.name;
    const bool person = !c.labels.empty();
    EXPECT_EQ(region_is(*img, 1320 + 8, 202 + 8, 240 - 16, 135 - 16, 0, c.tolerance), person) << c.name;
    auto stamp = f.stamp(id);
    ASSERT_TRUE(stamp);
    EXPECT_GT(*stamp, 1'700'000'000) << c.name;
  }
}

TEST(ImageWorker, FramesAreTakenNewestFirstOnceAMinuteOld) {
  Fixture f;
  const auto ids = f.png_frames("f", 2);
  const auto young = f.frame((f.dir.path() / "f0.png").string(), 30);
  db::test::exec(f.raw, "INSERT INTO frames (timestamp, name) VALUES ('not a time', 'x.png')");
  const auto unparsable = db::test::scalar<std::int64_t>(f.raw, "SELECT max(id) FROM frames");
  auto r = f.redactor();
  ASSERT_EQ(f.next(r), FrameOutcome::redacted);
  EXPECT_TRUE(f.stamp(ids[1])) << "the newest old enough frame first";
  EXPECT_FALSE(f.stamp(ids[0]));
  ASSERT_EQ(f.next(r), FrameOutcome::redacted);
  EXPECT_TRUE(f.stamp(ids[0]));
  EXPECT_EQ(f.next(r), FrameOutcome::nothing_pending);
  EXPECT_FALSE(f.stamp(young));
  EXPECT_FALSE(f.stamp(unparsable));
  db::test::exec(f.raw, fmt::format("UPDATE frames SET timestamp = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-61 "
                                    "seconds') WHERE id = {}",
                                    young));
  EXPECT_EQ(f.next(r), FrameOutcome::redacted);
  EXPECT_EQ(f.next(r), FrameOutcome::nothing_pending);
  EXPECT_FALSE(f.stamp(unparsable));
}

// No still image to redact: the frame is stamped minus the time and its file left as it is.
TEST(ImageWorker, MissingFilesAndVideoChunksAreStampedNegativeAndLeftAlone) {
  Fixture f;
  const auto chunk = f.dir.path() / "chunk.mp4";
  const auto bare = f.dir.path() / "noext";
  const std::vector<std::uint8_t> content{1, 2, 3};
  write_bytes(chunk, content);
  write_bytes(bare, content);
  const std::int64_t ids[] = {f.frame(chunk.string()), f.frame(bare.string()),
                              f.frame((f.dir.path() / "gone.jpg").string())};
  auto r = f.redactor();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f.next(r), FrameOutcome::skipped);
  EXPECT_EQ(f.next(r), FrameOutcome::nothing_pending);
  for (auto id : ids) {
    auto s = f.stamp(id);
    ASSERT_TRUE(s) << id;
    EXPECT_LT(*s, -1'700'000'000) << id;
  }
  EXPECT_EQ(slurp(chunk), content);
  EXPECT_EQ(slurp(bare), content);
  EXPECT_EQ(r.stats().skipped_missing, 3u);
}

// A frame whose image never decodes would stay the newest pending one for ever: after three
// failures it is set aside (negative stamp, a warning) and the older frames are reached.
TEST(ImageWorker, AFrameThatKeepsFailingIsSetAsideAfterThreeTries) {
  Fixture f;
  const auto good = f.dir.path() / "good.png";
  write_image(good, solid(40, 20, 90), ImageFormat::png);
  const auto older = f.frame(good.string());
  const auto bad = f.dir.path() / "bad.jpg";
  write_bytes(bad, std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1});
  const auto broken = f.frame(bad.string());
  testing::ScopedLogCapture logs({.min_level = log::Level::warn});
  auto r = f.redactor();
  for (int i = 0; i < 2; ++i) {
    auto out = f.next(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string().rfind("redactor runtime error: open " + bad.string() + ": ", 0), 0u)
        << out.error().to_string();
    EXPECT_FALSE(f.stamp(broken));
  }
  EXPECT_EQ(f.next(r), FrameOutcome::skipped);
  EXPECT_LT(f.stamp(broken).value_or(0), 0);
  EXPECT_EQ(logs->count(log::Level::warn, "failed 3 times"), 1u) << logs->dump();
  EXPECT_EQ(f.next(r), FrameOutcome::redacted);
  EXPECT_GT(f.stamp(older).value_or(0), 0);
  EXPECT_EQ(r.stats().set_aside, 1u);
}

// A fault outside the image (here the detector; a full disk or a locked database alike) passes:
// however often it repeats, the frame stays pending rather than being set aside unredacted.
TEST(ImageWorker, FaultsOutsideTheImageNeverSetAFrameAside) {
  struct FailingDetector : ImagePiiDetector {
    std::string_view name() const override { return "failing"; }
    std::uint32_t version() const override { return 1; }
    boost::asio::awaitable<std::expected<std::vector<ImageDetection>, RedactError>> detect(ImageRef) override {
      co_return std::unexpected(RedactError{RedactError::Runtime{"ort run: out of memory"}, {}});
    }
  };
  Fixture f;
  const auto id = f.png_frames("p", 1)[0];
  FrameRedactor r(f.db, std::make_shared<FailingDetector>(), {});
  for (int i = 0; i < 2 * kMaxFrameAttempts; ++i) {
    auto out = f.next(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "redactor runtime error: ort run: out of memory");
  }
  EXPECT_FALSE(f.stamp(id));
  EXPECT_EQ(r.stats().set_aside, 0u);
}

// Until the rename the image is untouched; a failed rename removes the temporary file, earlier
// failures leave it for the next try to truncate. The frame stays pending.
TEST(ImageWorker, AFailedReplacementLeavesTheImageAndTheFramePending) {
  using files::testing::Call;
  struct Case {
    Call call;
    std::string prefix;  // of the message, after "redactor runtime error: "
    bool temp_left;
  } cases[] = {
      {Call::open, "create {tmp}: ", false},
      {Call::write, "flush {tmp}: ", true},
      {Call::fsync, "fsync {tmp}: ", true},
      {Call::rename, "rename {tmp} → {img}: ", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto path = f.dir.path() / "shot.png";
    write_image(path, solid(64, 64, 200), ImageFormat::png);
    const auto original = slurp(path);
    const auto id = f.frame(path.string());
    const auto tmp = redact_temp_path(path);
    files::testing::FaultFileOps faults;
    faults.fail_next(c.call, ENOSPC);
    files::ScopedFileOps scope(faults);
    auto r = f.redactor();
    auto out = f.next(r);
    ASSERT_FALSE(out);
    std::string prefix = c.prefix;
    prefix.replace(prefix.find("{tmp}"), 5, tmp.string());
    if (auto at = prefix.find("{img}"); at != std::string::npos) prefix.replace(at, 5, path.string());
    EXPECT_EQ(out.error().to_string(), "redactor runtime error: " + prefix + "No space left on device");
    EXPECT_EQ(slurp(path), original);
    EXPECT_EQ(fs::exists(tmp), c.temp_left) << prefix;
    EXPECT_FALSE(f.stamp(id));
  }
}

// The temporary copy of a screenshot is the owner's alone while it is written, even when a
// leftover from an earlier try was readable by everyone.
TEST(ImageWorker, TheTemporaryFileIsPrivateUntilItIsInPlace) {
  struct ModeSpy : files::ForwardingFileOps {
    std::vector<mode_t> modes;  // the file's mode at each write
    ssize_t write(int fd, const void* data, std::size_t size) override {
      struct stat st {};
      ::fstat(fd, &st);
      modes.push_back(st.st_mode & 07777);
      return ForwardingFileOps::write(fd, data, size);
    }
  };
  Fixture f;
  const auto path = f.dir.path() / "shot.png";
  write_image(path, solid(64, 64, 200), ImageFormat::png);
  ::chmod(path.c_str(), 0644);
  const auto tmp = redact_temp_path(path);
  write_bytes(tmp, std::vector<std::uint8_t>(10, 0));
  ::chmod(tmp.c_str(), 0666);
  f.frame(path.string());
  ModeSpy spy;
  files::ScopedFileOps scope(spy);
  auto r = f.redactor();
  ASSERT_EQ(f.next(r), FrameOutcome::redacted);
  ASSERT_FALSE(spy.modes.empty());
  for (auto m : spy.modes) EXPECT_EQ(m, 0600u);
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ImageWorker, BlackOutClipsToTheImageAndKeepsOnlyThePolicysDetections) {
  using C = RedactionCategory;
  struct Case {
    std::string_view what;
    ImageDetection d;
    std::size_t painted;  // pixels
  } cases[] = {
      {"inside", {2, 3, 4, 2, C::Secret, 0.9f}, 8},
      {"x at the width", {10, 0, 5, 5, C::Secret, 0.9f}, 0},
      {"y at the height", {0, 8, 5, 5, C::Secret, 0.9f}, 0},
      {"past the right and bottom edges", {8, 6, 100, 100, C::Secret, 0.9f}, 4},
      {"width 0", {1, 1, 0, 5, C::Secret, 0.9f}, 0},
      {"saturating sums", {9, 7, 0xFFFFFFFFu, 0xFFFFFFFFu, C::Secret, 0.9f}, 1},
      {"score below the minimum", {0, 0, 5, 5, C::Secret, 0.49f}, 0},
      {"score at the minimum", {0, 0, 1, 1, C::Secret, 0.5f}, 1},
      {"category not enabled", {0, 0, 5, 5, C::Person, 0.99f}, 0},
  };
  for (const auto& c : cases) {
    RgbImage img = solid(10, 8, 255);
    black_out(img, std::span(&c.d, 1), ImageRedactionPolicy{});
    std::size_t black = 0;
    for (std::size_t i = 0; i < img.pixels.size(); i += 3) black += img.pixels[i] == 0;
    EXPECT_EQ(black, c.painted) << c.what;
  }
}

TEST(ImageWorker, TemporaryNamesLieBesideTheImage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/d/2024-05-01/171_m0.jpg", "/d/2024-05-01/171_m0.redact-tmp.jpg"},
      {"/d/shot.JPEG", "/d/shot.redact-tmp.JPEG"},
      {"/d/noext", "/d/noext.redact-tmp.jpg"},
      {"/d/.png", "/d/.png.redact-tmp.jpg"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(redact_temp_path(in), fs::path(out)) << in;
}

TEST(ImageWorker, PolicyFromLabels) {
  using C = RedactionCategory;
  EXPECT_EQ(image_redaction_policy_from_labels({}).categories, std::vector<C>{C::Secret});
  EXPECT_EQ(image_redaction_policy_from_labels({"Email", " email ", "secret", "us_ssn", "id"}).categories,
            (std::vector<C>{C::Secret, C::Email, C::Id}));
  EXPECT_EQ(image_redaction_policy_from_labels({}).min_score, 0.5f);
}

// The loop drains what is pending, holds still while paused (the vault), goes on after the
// resume and ends on its stop.
TEST(ImageWorker, TheWorkerDrainsPausesAndStops) {
  Fixture f;
  const auto ids = f.png_frames("w", 3);
  auto control = std::make_shared<WorkerControl>();
  ImageWorkerConfig config{.policy = {},
                           .idle_interval = std::chrono::milliseconds(20),
                           .busy_interval = std::chrono::milliseconds(1),
                           .min_age_secs = 60,
                           .db = f.db,
                           .detector = f.detector,
                           .control = control};
  f.rt.run([](ImageWorkerConfig c) -> boost::asio::awaitable<void> {
    start_image_redaction_worker(std::move(c));
    co_return;
  }(config));
  EXPECT_TRUE(vistrel::testing::eventually([&] {
    for (auto id : ids)
      if (!f.stamp(id)) return false;
    return true;
  }));
  f.rt.run(control->pause());
  const auto p = f.dir.path() / "late.png";
  write_image(p, solid(32, 32, 120), ImageFormat::png);
  const auto late = f.frame(p.string());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(f.stamp(late)) << "nothing is written while paused";
  control->resume();
  EXPECT_TRUE(vistrel::testing::eventually([&] { return f.stamp(late).has_value(); }));
  EXPECT_TRUE(f.rt.run(stop_worker(control, "image redaction")));
  EXPECT_TRUE(control->finished());
}

// The start-up's image branch: a pinned model on disk is checked, loaded and put to work; an
// unpinned one is not loaded, and the engine goes on without the worker.
TEST(RedactionStartup, ImageBranchStartsTheWorkerOnlyForAPinnedModel) {
  Fixture f;
  const auto model = f.dir.path() / "models" / "rfdetr_v12.onnx";
  fs::create_directories(model.parent_path());
  fs::copy_file(fixture("standin.onnx"), model);
  const auto p = f.dir.path() / "s.png";
  write_image(p, solid(32, 32, 120), ImageFormat::png);
  const auto id = f.frame(p.string());

  testing::ScopedLogCapture logs;
  ImageStartupOptions unpinned;
  unpinned.detector.model_path = model;
  unpinned.source = models::ModelSource{};
  auto none = f.rt.run(image_redaction_startup({}, f.db, unpinned));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(logs->count(log::Level::warn,
                        "image-PII redaction enabled but couldn't load model; skipping: redactor unavailable: no "
                        "pinned digest for rfdetr_v12.onnx; not loading it (set it in the model manifest)"),
            1u)
      << logs->dump();

  ImageStartupOptions pinned = unpinned;
  const auto bytes = slurp(model);
  pinned.source.pins[std::string(models::kRfDetrModelFile.path)] = models::sha256_hex(bytes);
  auto control = f.rt.run(image_redaction_startup({"person"}, f.db, pinned));
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(logs->contains("image-PII detector: rfdetr (ONNX Runtime)"));
  EXPECT_TRUE(logs->contains("starting async image-PII reconciliation worker (destructive overwrite of source JPGs)"));
  EXPECT_TRUE(vistrel::testing::eventually([&] { return f.stamp(id).has_value(); }));
  EXPECT_TRUE(f.rt.run(stop_worker(control, "image redaction")));
}

}  // namespace
}  // namespace vistrel::redact::image
