// Paired capture against a real database through the write queue, with scripted OCR.
#include "vistrel/capture/paired_capture.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vistrel/core/pii_removal.hpp"
#include "vistrel/core/siphash.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/screen/scripted_ocr.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vc = vistrel::capture;
namespace va = vistrel::a11y;
namespace vr = vistrel::runtime;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

struct Env {
  fs::path dir = fs::temp_directory_path() / fmt::format("vistrel-paired-{}", std::random_device{}());
  std::unique_ptr<vr::Runtime> rt;
  std::shared_ptr<vistrel::db::DatabaseManager> db;
  std::shared_ptr<vistrel::screen::OcrBackend> previous_ocr;

  explicit Env(const std::string& ocr_text = "") {
    fs::create_directories(dir);
    setenv("HOME", dir.c_str(), 1);
    auto r = vr::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    rt = std::move(*r);
    auto opened = rt->block_on(vistrel::db::DatabaseManager::open((dir / "db.sqlite").string()));
    if (!opened || !*opened) throw std::runtime_error("db open failed");
    db = **opened;
    set_ocr(ocr_text);
  }
  ~Env() {
    if (db) (void)rt->block_on(db->close());
    vistrel::screen::set_ocr_backend(previous_ocr);
    rt.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void set_ocr(const std::string& text) {
    nlohmann::json obs = nlohmann::json::array();
    if (!text.empty()) {
      nlohmann::json boxes = nlohmann::json::array();
      std::size_t words = 1;
      for (char c : text) words += c == ' ';
      for (std::size_t i = 0; i < words; ++i) boxes.push_back({0.1 * double(i), 0.5, 0.05, 0.02});
      obs.push_back({{"candidate", text}, {"confidence", 0.9}, {"boxes", boxes}});
    }
    nlohmann::json script = {{"results", {{{"observations", obs}}}}};
    auto prev = vistrel::screen::set_ocr_backend(std::make_shared<vistrel::screen::ScriptedOcrBackend>(script));
    if (!previous_ocr) previous_ocr = prev;
  }
  vc::PairedCaptureContext context() {
    vc::PairedCaptureContext c;
    c.db = db;
    c.snapshot_settings.folder = dir / "data";
    c.snapshot_settings.max_width = 32;
    c.snapshot_settings.quality = 80;
    auto img = std::make_shared<vistrel::screen::RgbaFrame>();
    img->width = 64;
    img->height = 32;
    img->data.assign(64 * 32 * 4, 200);
    c.image = img;
    c.device_name = "monitor_1";
    c.capture_trigger = "manual";
    c.app_name = "Notes";
    c.window_name = "todo";
    c.captured_at = sys_days{year{2024} / 5 / 1} + 10h;
    c.monitor_id = 1;
    c.use_pii_removal = false;
    return c;
  }
  std::expected<vc::PairedCaptureResult, vc::CaptureError> run(vc::PairedCaptureContext c,
                                                               std::optional<va::TreeSnapshot> s) {
    auto r = rt->block_on(vc::paired_capture_insert(std::move(c), std::move(s)));
    if (!r) throw std::runtime_error("block_on failed");
    return std::move(*r);
  }
  // One text column of a query, "NULL" for NULL.
  std::string text(const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open_v2((dir / "db.sqlite").c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string out = "<no row>";
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  std::string wait_text(const std::string& sql, const std::string& not_value) {
    std::string v;
    for (int i = 0; i < 200; ++i) {
      v = text(sql);
      if (v != not_value) return v;
      std::this_thread::sleep_for(10ms);
    }
    return v;
  }
};

va::TreeSnapshot snapshot(std::string text, std::vector<std::pair<std::string, std::string>> nodes) {
  va::TreeSnapshot s;
  s.app_name = "Notes";
  s.window_name = "todo";
  s.text = std::move(text);
  for (auto& [role, t] : nodes) {
    va::AccessibilityNode n;
    n.role = role;
    n.text = t;
    s.nodes.push_back(n);
  }
  s.content_hash = 1234;
  s.simhash = 99;
  return s;
}

std::string rich(std::size_t n) { return std::string(n, 'a'); }

}  // namespace

TEST(PairedCapture, TextSourceTable) {
  struct Row {
    std::string name;
    std::optional<std::string> app;
    bool with_snapshot;
    std::size_t content_chars, chrome_chars;
    std::string ocr;
    std::string source;  // "" for none
    std::string full_text;
  };
  const std::string body = rich(200);
  const std::vector<Row> rows = {
      {"rich a11y skips OCR", "Notes", true, 200, 0, "ocr words", "accessibility", body},
      {"terminal always OCR", "kitty", true, 200, 0, "ls -la", "ocr", "ls -la"},
      {"thin with OCR is hybrid", "Notes", true, 50, 0, "more text", "hybrid", rich(50) + "\nmore text"},
      {"thin without OCR", "Notes", true, 50, 0, "", "accessibility", rich(50)},
      {"chrome-heavy is thin", "Notes", true, 29, 71, "x y", "hybrid", rich(100) + "\nx y"},
      {"ratio 0.3 is not thin", "Notes", true, 30, 70, "ignored", "accessibility", rich(100)},
      {"meeting app is thin", "ZOOM Workplace", true, 200, 0, "hello", "hybrid", body + "\nhello"},
      {"no snapshot uses OCR", "Notes", false, 0, 0, "Invoice 4711", "ocr", "Invoice 4711"},
      {"nothing at all", "Notes", false, 0, 0, "", "", "NULL"},
  };
  Env env;
  for (const auto& r : rows) {
    env.set_ocr(r.ocr);
    auto c = env.context();
    c.app_name = r.app;
    std::optional<va::TreeSnapshot> s;
    if (r.with_snapshot) {
      std::string text = rich(r.content_chars + r.chrome_chars);
      s = snapshot(text, {{"AXStaticText", rich(r.content_chars)}, {"AXButton", rich(r.chrome_chars)}});
    }
    auto res = env.run(c, s);
    ASSERT_TRUE(res) << r.name << ": " << res.error().message;
    const auto id = std::to_string(res->frame_id);
    EXPECT_EQ(res->text_source ? std::string(vc::text_source_label(*res->text_source)) : "", r.source) << r.name;
    EXPECT_EQ(env.text("SELECT full_text FROM frames WHERE id=" + id), r.full_text) << r.name;
    EXPECT_EQ(env.text("SELECT COALESCE(text_source,'') FROM frames WHERE id=" + id), r.source) << r.name;
    const bool ocr_row = !r.ocr.empty() && (r.source != "accessibility" || r.name == "thin without OCR");
    if (ocr_row && r.source != "accessibility") {
      EXPECT_EQ(env.text("SELECT text FROM ocr_text WHERE frame_id=" + id), r.ocr) << r.name;
      EXPECT_EQ(env.text("SELECT ocr_engine FROM ocr_text WHERE frame_id=" + id), "AppleNative") << r.name;
    }
  }
}

TEST(PairedCapture, FrameColumnsAndSnapshotFile) {
  Env env("Invoice 4711 settled");
  auto c = env.context();
  c.capture_trigger = "click";
  c.browser_url = "https://example.com";
  auto res = env.run(c, std::nullopt);
  ASSERT_TRUE(res) << res.error().message;
  const auto id = std::to_string(res->frame_id);
  const auto ms = duration_cast<milliseconds>(c.captured_at.time_since_epoch()).count();
  const auto expect_path = (env.dir / "data" / "2024-05-01" / fmt::format("{}_m1.jpg", ms)).string();
  EXPECT_EQ(res->snapshot_path, expect_path);
  EXPECT_TRUE(fs::exists(expect_path));
  EXPECT_EQ(env.text("SELECT snapshot_path FROM frames WHERE id=" + id), expect_path);
  EXPECT_EQ(env.text("SELECT name FROM frames WHERE id=" + id), expect_path);
  EXPECT_EQ(env.text("SELECT capture_trigger FROM frames WHERE id=" + id), "click");
  EXPECT_EQ(env.text("SELECT device_name FROM frames WHERE id=" + id), "monitor_1");
  EXPECT_EQ(env.text("SELECT app_name FROM frames WHERE id=" + id), "Notes");
  EXPECT_EQ(env.text("SELECT browser_url FROM frames WHERE id=" + id), "https://example.com");
  EXPECT_EQ(env.text("SELECT focused FROM frames WHERE id=" + id), "1");
  EXPECT_EQ(env.text("SELECT content_hash FROM frames WHERE id=" + id),
            std::to_string(vistrel::core::hash_str("Invoice 4711 settled")));
  EXPECT_EQ(env.text("SELECT text_length FROM ocr_text WHERE frame_id=" + id), "20");
  EXPECT_EQ(env.text("SELECT rowid FROM frames_fts WHERE frames_fts MATCH 'invoice'"), id);
  EXPECT_NE(env.wait_text("SELECT count(*) FROM elements WHERE frame_id=" + id + " AND source='ocr'", "0"), "0");
}

TEST(PairedCapture, ScreenshotDisabledAndElementReference) {
  Env env("words here");
  auto c = env.context();
  c.screenshot_disabled = true;
  c.elements_ref_frame_id = 1;
  auto res = env.run(c, snapshot(rich(200), {{"AXStaticText", rich(200)}}));
  ASSERT_THAT(res, IsOk());
  const auto id = std::to_string(res->frame_id);
  EXPECT_TRUE(res->snapshot_path.empty());
  EXPECT_EQ(env.text("SELECT name FROM frames WHERE id=" + id), "NULL");
  EXPECT_EQ(env.text("SELECT snapshot_path FROM frames WHERE id=" + id), "NULL");
  EXPECT_EQ(env.text("SELECT elements_ref_frame_id FROM frames WHERE id=" + id), "1");
  EXPECT_FALSE(fs::exists(env.dir / "data"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(env.text("SELECT count(*) FROM elements WHERE frame_id=" + id), "0");
}

TEST(PairedCapture, DigitRuns) {
  std::string thirty, twenty_nine;
  for (int i = 0; i < 30; ++i) thirty += std::to_string(i % 10) + " ";
  for (int i = 0; i < 29; ++i) twenty_nine += std::to_string(i % 10) + " ";
  EXPECT_EQ(vc::strip_digit_runs("card " + thirty + "end"), "card  end");
  EXPECT_EQ(vc::strip_digit_runs("card " + twenty_nine + "end"), "card " + twenty_nine + "end");
}

TEST(PairedCapture, WordListValueSplitFromItsKeywordIsRedacted) {
  // OCR gives the keyword and the value as separate words; the frame's text catches the pair,
  // and so must the word list.
  const std::string words =
      R"([{"conf":"91","text":"password:"},{"conf":"88","text":"hunter2"},{"conf":"90","text":"ok"}])";
  const auto out =
      vc::scrub_word_list(words, [](std::string_view t) { return vistrel::core::pii_removal::remove_passwords(t); });
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out, R"([{"conf":"91","text":"password:"},{"conf":"88","text":"[PASSWORD]"},{"conf":"90","text":"ok"}])");
}

TEST(PairedCapture, PasswordPassReachesEveryStoredText) {
  Env env("login password: hunter2 ok");
  auto c = env.context();
  c.use_pii_removal = true;
  c.remove_passwords = [](std::string_view t) {
    std::string s(t);
    for (std::size_t p; (p = s.find("hunter2")) != std::string::npos;) s.replace(p, 7, "[PASSWORD]");
    return s;
  };
  c.window_name = "hunter2 window";
  c.browser_url = "https://x.test/?p=hunter2";
  // Thin tree, so OCR runs too and every text path is taken.
  auto s = snapshot("pw hunter2", {{"AXStaticText", "pw hunter2"}});
  s.nodes[0].value = "hunter2";
  auto res = env.run(c, s);
  ASSERT_TRUE(res) << res.error().message;
  const auto id = std::to_string(res->frame_id);
  for (const auto* col : {"full_text", "accessibility_text", "accessibility_tree_json", "window_name", "browser_url"}) {
    const auto v = env.text(fmt::format("SELECT {} FROM frames WHERE id={}", col, id));
    EXPECT_EQ(v.find("hunter2"), std::string::npos) << col << ": " << v;
    EXPECT_NE(v.find("[PASSWORD]"), std::string::npos) << col << ": " << v;
  }
  for (const auto* col : {"text", "text_json"}) {
    const auto v = env.text(fmt::format("SELECT {} FROM ocr_text WHERE frame_id={}", col, id));
    EXPECT_EQ(v.find("hunter2"), std::string::npos) << col << ": " << v;
  }
  EXPECT_EQ(vc::scrub_word_list("not json", c.remove_passwords), "[]");
  // Switched on without a pass: nothing is stored.
  auto bad = env.context();
  bad.use_pii_removal = true;
  auto r = env.run(bad, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "use_pii_removal is on but no password pass is available");
}

TEST(PairedCapture, FailedWriteLeavesNoSnapshot) {
  Env env("text");
  auto c = env.context();
  (void)env.rt->block_on(env.db->close());
  auto res = env.run(c, std::nullopt);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, vc::CaptureError::Kind::Database);
  const auto day = env.dir / "data" / "2024-05-01";
  EXPECT_TRUE(!fs::exists(day) || fs::is_empty(day));
  env.db.reset();
}

TEST(PairedCapture, SnapshotFolderThatCannotBeCreatedStoresNothing) {
  Env env("text");
  std::ofstream(env.dir / "data") << "a file where the folder should be";
  auto res = env.run(env.context(), std::nullopt);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, vc::CaptureError::Kind::Snapshot);
  EXPECT_NE(res.error().message.find((env.dir / "data" / "2024-05-01").string()), std::string::npos)
      << res.error().message;
  EXPECT_EQ(env.text("SELECT count(*) FROM frames"), "0");
  EXPECT_EQ(env.text("SELECT count(*) FROM ocr_text"), "0");
}

TEST(PairedCapture, TreeJsonKeyOrder) {
  va::AccessibilityNode n;
  n.role = "AXButton";
  n.text = "OK";
  n.depth = 3;
  n.bounds = va::AccessibilityNodeBounds{0.5f, 0.25f, 0.1f, std::numeric_limits<float>::infinity()};
  n.is_enabled = true;
  n.value = "v";
  n.access_key = "k";
  EXPECT_EQ(vc::build_tree_json({n}),
            R"([{"role":"AXButton","text":"OK","depth":3,"bounds":{"left":0.5,"top":0.25,"width":0.1,"height":null},)"
            R"("value":"v","is_enabled":true,"access_key":"k"}])");
}
