// Each outside dependency, used from our code the way the engine uses it: if one of these fails,
// the set-up or the build wiring of that dependency is broken, not the engine.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <allheaders.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <tesseract/baseapi.h>
#include <unistd.h>
#include <whisper.h>
#include <xcb/xcb.h>

#include "vistrel/audio/vad/fvad.hpp"
#include "vistrel/testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private temp folder per test, removed afterwards.
struct TempDir : vistrel::testing::TempDir {
  TempDir() : vistrel::testing::TempDir("vistrel-smoke", Env::untouched) {}
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunResult {
  int exit_code = -1;  // -1: killed or did not start
  std::string output;  // standard output and error
};

// Runs a program (argument vector, no shell) with stdin closed and its output captured;
// killed when it outlives `timeout`.
RunResult run(const std::vector<std::string>& args, const fs::path& log, std::chrono::milliseconds timeout = 20s) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  RunResult r;
  if (rc != 0) {
    r.output = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    return r;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.output = "timed out\n";
      r.output += read_file(log);
      return r;
    }
    std::this_thread::sleep_for(10ms);
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.output = read_file(log);
  return r;
}

// ---------------------------------------------------------------------------------------------
// ONNX Runtime

// A one-node model, y = x + x over float[2], in ONNX's protobuf form, so the test needs no
// model file.
class Proto {
 public:
  Proto& varint(int field, std::uint64_t v) {
    key(field, 0);
    raw_varint(v);
    return *this;
  }
  Proto& bytes(int field, std::string_view v) {
    key(field, 2);
    raw_varint(v.size());
    out_.append(v);
    return *this;
  }
  Proto& message(int field, const Proto& m) { return bytes(field, m.out_); }
  const std::string& str() const { return out_; }

 private:
  void key(int field, int wire) { raw_varint(static_cast<std::uint64_t>(field) << 3 | static_cast<unsigned>(wire)); }
  void raw_varint(std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      out_.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
  }
  std::string out_;
};

std::string add_model() {
  auto value_info = [](std::string_view name) {
    Proto dim;
    dim.varint(1, 2);  // dim_value
    Proto shape;
    shape.message(1, dim);
    Proto tensor;
    tensor.varint(1, 1).message(2, shape);  // elem_type FLOAT, shape
    Proto type;
    type.message(1, tensor);
    Proto vi;
    vi.bytes(1, name).message(2, type);
    return vi;
  };
  Proto node;
  node.bytes(1, "x").bytes(1, "x").bytes(2, "y").bytes(3, "add").bytes(4, "Add");
  Proto graph;
  graph.message(1, node).bytes(2, "smoke").message(11, value_info("x")).message(12, value_info("y"));
  Proto opset;
  opset.bytes(1, "").varint(2, 13);
  Proto model;
  model.varint(1, 8).bytes(2, "vistrel-smoke").message(7, graph).message(8, opset);
  return model.str();
}

class OrtCheck {
 public:
  explicit OrtCheck(const OrtApi* api) : api_(api) {}
  // Empty when `s` is success; otherwise the message (and the status is released).
  std::string operator()(OrtStatus* s) const {
    if (s == nullptr) return {};
    std::string msg = api_->GetErrorMessage(s);
    api_->ReleaseStatus(s);
    return msg.empty() ? "error" : msg;
  }

 private:
  const OrtApi* api_;
};

TEST(DepsSmoke, OnnxRuntimeReportsItsVersionAndRunsAModel) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  EXPECT_STREQ(base->GetVersionString(), "1.30.0");
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  ASSERT_NE(api, nullptr) << "headers' API version " << ORT_API_VERSION << " not served";
  OrtCheck ok(api);

  OrtEnv* env = nullptr;
  ASSERT_EQ(ok(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "deps_smoke", &env)), "");
  std::unique_ptr<OrtEnv, void (*)(OrtEnv*)> env_guard(env, api->ReleaseEnv);
  OrtSessionOptions* opts = nullptr;
  ASSERT_EQ(ok(api->CreateSessionOptions(&opts)), "");
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> opts_guard(opts, api->ReleaseSessionOptions);
  ASSERT_EQ(ok(api->SetIntraOpNumThreads(opts, 1)), "");

  const std::string model = add_model();
  OrtSession* session = nullptr;
  ASSERT_EQ(ok(api->CreateSessionFromArray(env, model.data(), model.size(), opts, &session)), "");
  std::unique_ptr<OrtSession, void (*)(OrtSession*)> session_guard(session, api->ReleaseSession);

  OrtMemoryInfo* mem = nullptr;
  ASSERT_EQ(ok(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem)), "");
  std::unique_ptr<OrtMemoryInfo, void (*)(OrtMemoryInfo*)> mem_guard(mem, api->ReleaseMemoryInfo);
  std::array<float, 2> x{1.5f, -4.0f};
  const std::int64_t shape[] = {2};
  OrtValue* input = nullptr;
  ASSERT_EQ(ok(api->CreateTensorWithDataAsOrtValue(mem, x.data(), sizeof(x), shape, 1,
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input)),
            "");
  std::unique_ptr<OrtValue, void (*)(OrtValue*)> input_guard(input, api->ReleaseValue);

  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  OrtValue* output = nullptr;
  ASSERT_EQ(ok(api->Run(session, nullptr, in_names, &input, 1, out_names, 1, &output)), "");
  std::unique_ptr<OrtValue, void (*)(OrtValue*)> output_guard(output, api->ReleaseValue);
  float* y = nullptr;
  ASSERT_EQ(ok(api->GetTensorMutableData(output, reinterpret_cast<void**>(&y))), "");
  EXPECT_FLOAT_EQ(y[0], 3.0f);
  EXPECT_FLOAT_EQ(y[1], -8.0f);

  // A malformed model is an error value, not a crash.
  OrtSession* bad = nullptr;
  const std::string junk = "not an onnx model";
  EXPECT_NE(ok(api->CreateSessionFromArray(env, junk.data(), junk.size(), opts, &bad)), "");
  EXPECT_EQ(bad, nullptr);
}

// ---------------------------------------------------------------------------------------------
// SQLite: sqlite-vec loaded the way the database layer loads it (dlopen + auto extension), FTS5

std::string sqlite_vec_path() {
  if (const char* env = std::getenv("VISTREL_SQLITE_VEC_PATH"); env && *env) return env;
  return VISTREL_SQLITE_VEC_BUILD_PATH;
}

std::string register_sqlite_vec() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    const std::string path = sqlite_vec_path();
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      error = std::string("dlopen ") + path + ": " + ::dlerror();
      return;
    }
    void* entry = ::dlsym(lib, "sqlite3_vec_init");
    if (entry == nullptr) {
      error = "no sqlite3_vec_init in " + path;
      return;
    }
    using Init = void (*)();
    if (int rc = sqlite3_auto_extension(reinterpret_cast<Init>(entry)); rc != SQLITE_OK)
      error = "sqlite3_auto_extension: " + std::to_string(rc);
  });
  return error;
}

class Db {
 public:
  Db() { open_rc_ = sqlite3_open(":memory:", &db_); }
  ~Db() { sqlite3_close(db_); }
  bool opened() const { return open_rc_ == SQLITE_OK; }
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    return msg;
  }
  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out.push_back(std::string("error: ") + sqlite3_errmsg(db_));
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  int open_rc_ = SQLITE_ERROR;
};

TEST(DepsSmoke, SqliteVecAnswersAndSearches) {
  ASSERT_EQ(register_sqlite_vec(), "");
  Db db;
  ASSERT_TRUE(db.opened());
  EXPECT_EQ(db.column("select vec_version()"), std::vector<std::string>{"v0.1.9"});

  ASSERT_EQ(db.exec("create virtual table v using vec0(embedding float[3]);"
                    "insert into v(rowid, embedding) values (1, '[1,0,0]'), (2, '[0,1,0]'), (3, '[0,0,1]');"),
            "");
  EXPECT_EQ(db.column("select rowid from v where embedding match '[0.1,0.9,0.0]' and k = 2 order by distance"),
            (std::vector<std::string>{"2", "1"}));
}

TEST(DepsSmoke, SqliteFts5Matches) {
  Db db;
  ASSERT_TRUE(db.opened());
  ASSERT_EQ(db.exec("create virtual table t using fts5(body);"
                    "insert into t(rowid, body) values (1, 'the quick brown fox'), (2, 'a lazy dog'),"
                    " (3, 'quick thinking');"),
            "");
  EXPECT_EQ(db.column("select rowid from t where t match 'quick' order by rowid"),
            (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(db.column("select rowid from t where t match 'dog'"), std::vector<std::string>{"2"});
}

// ---------------------------------------------------------------------------------------------
// whisper.cpp and its ggml CPU backend

TEST(DepsSmoke, WhisperLinksAndGgmlComputes) {
  const std::string info = whisper_print_system_info();
  EXPECT_NE(info.find("CPU"), std::string::npos) << info;
  std::cout << "whisper " << whisper_version() << ": " << info << "\n";

  // No model ships with the tests: a buffer that is not one must be refused, not crash.
  std::string junk(1024, 'x');
  whisper_context* ctx =
      whisper_init_from_buffer_with_params(junk.data(), junk.size(), whisper_context_default_params());
  EXPECT_EQ(ctx, nullptr);
  if (ctx) whisper_free(ctx);

  // The CPU backend computes: c = a * b + a, elementwise.
  ggml_init_params params{16 * 1024 * 1024, nullptr, false};
  ggml_context* g = ggml_init(params);
  ASSERT_NE(g, nullptr);
  ggml_tensor* a = ggml_new_tensor_1d(g, GGML_TYPE_F32, 4);
  ggml_tensor* b = ggml_new_tensor_1d(g, GGML_TYPE_F32, 4);
  for (int i = 0; i < 4; ++i) {
    ggml_set_f32_1d(a, i, static_cast<float>(i + 1));
    ggml_set_f32_1d(b, i, 2.0f);
  }
  ggml_tensor* c = ggml_add(g, ggml_mul(g, a, b), a);
  ggml_cgraph* graph = ggml_new_graph(g);
  ggml_build_forward_expand(graph, c);
  EXPECT_EQ(ggml_graph_compute_with_ctx(g, graph, 2), GGML_STATUS_SUCCESS);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(ggml_get_f32_1d(c, i), 3.0f * static_cast<float>(i + 1));
  ggml_free(g);
}

// ---------------------------------------------------------------------------------------------
// WebRTC VAD through our libfvad-shaped wrapper

TEST(DepsSmoke, WebRtcVadTellsToneFromSilence) {
  constexpr int rate = 16000;
  constexpr std::size_t n = rate / 1000 * 30;
  auto vad = vistrel::audio::Fvad::create();
  ASSERT_TRUE(vad);
  ASSERT_EQ(vad->set_sample_rate(rate), 0);
  ASSERT_EQ(vad->set_mode(2), 0);

  std::vector<std::int16_t> frame(n, 0);
  int silent_voice = 0;
  for (int f = 0; f < 20; ++f) silent_voice += vad->process(frame);
  EXPECT_EQ(silent_voice, 0);

  // Harmonics of a gliding 100-200 Hz pitch under a syllable-rate envelope: voice-like.
  int voiced = 0;
  for (int f = 0; f < 20; ++f) {
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(static_cast<std::size_t>(f) * n + i) / rate;
      const double phase = 2 * std::numbers::pi * 150.0 * t - (50.0 / 3.0) * std::cos(2 * std::numbers::pi * 3.0 * t);
      double v = 0;
      for (int h = 1; h <= 15; ++h) v += std::sin(h * phase) / h;
      v *= 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4.0 * t);
      frame[i] = static_cast<std::int16_t>(v * 6000);
    }
    voiced += vad->process(frame) == 1;
  }
  EXPECT_GE(voiced, 18);
}

// ---------------------------------------------------------------------------------------------
// ffmpeg (child process) and Tesseract

TEST(DepsSmoke, FfmpegEncodesOneSecondClip) {
  TempDir tmp;
  const fs::path out = tmp.path() / "clip.mp4";
  auto r = run({"ffmpeg",
                "-nostdin",
                "-hide_banner",
                "-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "testsrc2=size=320x240:rate=25",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:sample_rate=16000",
                "-t",
                "1",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                out.string()},
               tmp.path() / "ffmpeg.log");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(fs::exists(out));

  auto probe = run({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name", "-of",
                    "default=noprint_wrappers=1", out.string()},
                   tmp.path() / "ffprobe.log");
  ASSERT_EQ(probe.exit_code, 0) << probe.output;
  EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
  auto pos = probe.output.find("duration=");
  ASSERT_NE(pos, std::string::npos) << probe.output;
  const double duration = std::strtod(probe.output.c_str() + pos + 9, nullptr);
  EXPECT_NEAR(duration, 1.0, 0.1) << probe.output;
}

TEST(DepsSmoke, TesseractReadsRenderedWord) {
  ASSERT_TRUE(fs::exists(VISTREL_TEST_FONT)) << "font missing: " << VISTREL_TEST_FONT << " (fonts-dejavu-core)";
  TempDir tmp;
  const fs::path png = tmp.path() / "word.png";
  const std::string draw = std::string("drawtext=fontfile=") + VISTREL_TEST_FONT +
                           ":text=Vistrel:fontsize=72:fontcolor=black:x=(w-text_w)/2:y=(h-text_h)/2";
  auto r = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                "color=c=white:s=480x160", "-vf", draw, "-frames:v", "1", png.string()},
               tmp.path() / "ffmpeg.log");
  ASSERT_EQ(r.exit_code, 0) << r.output;

  Pix* pix = pixRead(png.c_str());
  ASSERT_NE(pix, nullptr);
  tesseract::TessBaseAPI api;
  ASSERT_EQ(api.Init(nullptr, "eng"), 0) << "tesseract-ocr-eng not installed?";
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  api.SetImage(pix);
  api.SetSourceResolution(300);
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  const int confidence = api.MeanTextConf();
  api.End();
  pixDestroy(&pix);
  ASSERT_NE(text, nullptr);
  std::string got(text.get());
  got.erase(std::remove_if(got.begin(), got.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
            got.end());
  EXPECT_EQ(got, "Vistrel");
  EXPECT_GT(confidence, 60);
}

// ---------------------------------------------------------------------------------------------
// Display and sound server, from the xvfb and pulse CTest fixtures

TEST(DepsSmoke, XvfbAcceptsAnXClient) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "DISPLAY not set: run through ctest (xvfb fixture)";
  int screen_num = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
  ASSERT_EQ(xcb_connection_has_error(c), 0) << "cannot connect to " << display;
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  ASSERT_GT(it.rem, 0);
  xcb_screen_t* screen = it.data;
  EXPECT_EQ(screen->width_in_pixels, 1280);
  EXPECT_EQ(screen->height_in_pixels, 800);

  // A round trip: create a window and read its geometry back.
  xcb_window_t win = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 10, 20, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_map_window(c, win);
  xcb_generic_error_t* err = nullptr;
  xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, win), &err);
  ASSERT_NE(geo, nullptr) << (err ? static_cast<int>(err->error_code) : -1);
  EXPECT_EQ(geo->width, 300);
  EXPECT_EQ(geo->height, 200);
  std::free(geo);
  xcb_disconnect(c);
}

struct PulseProbe {
  pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
  std::vector<std::string> sinks;
  std::string default_sink;
  int pending = 0;
};

TEST(DepsSmoke, PulseAudioServesTheNullSink) {
  const char* server = std::getenv("PULSE_SERVER");
  ASSERT_TRUE(server && *server) << "PULSE_SERVER not set: run through ctest (pulse fixture)";

  pa_mainloop* loop = pa_mainloop_new();
  ASSERT_NE(loop, nullptr);
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "vistrel-deps-smoke");
  PulseProbe probe;
  pa_context_set_state_callback(
      ctx, [](pa_context* c, void* u) { static_cast<PulseProbe*>(u)->state = pa_context_get_state(c); }, &probe);
  ASSERT_EQ(pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr), 0);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto iterate_until = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (pa_mainloop_iterate(loop, 0, nullptr) < 0) return false;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  ASSERT_TRUE(iterate_until([&] {
    return probe.state == PA_CONTEXT_READY || probe.state == PA_CONTEXT_FAILED || probe.state == PA_CONTEXT_TERMINATED;
  }));
  ASSERT_EQ(probe.state, PA_CONTEXT_READY) << pa_strerror(pa_context_errno(ctx)) << " (server " << server << ")";

  probe.pending = 2;
  pa_operation_unref(pa_context_get_sink_info_list(
      ctx,
      [](pa_context*, const pa_sink_info* info, int eol, void* u) {
        auto* p = static_cast<PulseProbe*>(u);
        if (eol)
          --p->pending;
        else if (info)
          p->sinks.emplace_back(info->name);
      },
      &probe));
  pa_operation_unref(pa_context_get_server_info(
      ctx,
      [](pa_context*, const pa_server_info* info, void* u) {
        auto* p = static_cast<PulseProbe*>(u);
        if (info && info->default_sink_name) p->default_sink = info->default_sink_name;
        --p->pending;
      },
      &probe));
  EXPECT_TRUE(iterate_until([&] { return probe.pending == 0; }));
  EXPECT_NE(std::find(probe.sinks.begin(), probe.sinks.end(), "vistrel_null"), probe.sinks.end());
  EXPECT_EQ(probe.default_sink, "vistrel_null");

  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
}

}  // namespace
