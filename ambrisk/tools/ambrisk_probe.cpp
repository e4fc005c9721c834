// ambrisk-probe --model <name> <audio file>: the model from the hub cache on the file (decoded to
// 16 kHz mono by ffmpeg), the transcript on standard output.
// ambrisk-probe --synthetic: builds a tiny Parakeet model (scripts/make-parakeet-test-graphs.py)
// and a tiny scripted Qwen3-ASR model, and runs both engines end to end on them.
// Not installed: the tiny Qwen3-ASR model needs the engine's test-only size hook.
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vistrel/ambrisk/model_factory.hpp"
#include "vistrel/ambrisk/parakeet.hpp"
#include "vistrel/ambrisk/qwen_asr.hpp"
#include "vistrel/ambrisk/testing/qwen_test_models.hpp"
#include "vistrel/core/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vistrel;

std::expected<std::vector<float>, std::string> decode_16k(const std::string& file) {
  core::Command ffmpeg("ffmpeg");
  ffmpeg.args({"-nostdin", "-v", "error", "-i", file, "-f", "f32le", "-ac", "1", "-ar", "16000", "-"});
  auto out = core::run(ffmpeg, {.max_output_bytes = std::size_t{1} << 31});
  if (!out) return std::unexpected(out.error().message);
  if (!out->status.success()) return std::unexpected(fmt::format("ffmpeg cannot read {}: {}", file, out->stderr_data));
  std::vector<float> samples(out->stdout_data.size() / sizeof(float));
  std::memcpy(samples.data(), out->stdout_data.data(), samples.size() * sizeof(float));
  return samples;
}

int run_model(const std::string& name, const std::string& file) {
  auto handle = ambrisk::load_speech_model(name);
  if (!handle) {
    std::cerr << handle.error().message << "\n";
    return 1;
  }
  auto samples = decode_16k(file);
  if (!samples) {
    std::cerr << samples.error() << "\n";
    return 1;
  }
  auto text = ambrisk::transcribe_at_16k(*handle, samples->data(), samples->size(), 16000);
  if (!text) {
    std::cerr << text.error().message << "\n";
    return 1;
  }
  std::cout << text->text << "\n";
  return 0;
}

// A Parakeet folder whose encoder scripts "hello world": one token per frame, then blanks.
std::expected<fs::path, std::string> tiny_parakeet(const fs::path& root) {
  const auto dir = root / "parakeet";
  const auto frame = [](int token) {
    std::vector<std::string> f(7, "0");
    f[static_cast<std::size_t>(token)] = "5";
    f[5] = "5";  // duration 1
    return fmt::format("[{}]", fmt::join(f, ","));
  };
  const auto layout = fmt::format(R"([{{"dir": "{}", "frames": [{},{},{},{}], "precision": "int8"}}])", dir.string(),
                                  frame(0), frame(3), frame(1), frame(3));
  std::ofstream(root / "folders.json") << layout;
  core::Command script("/usr/bin/python3");
  script.args(
      {fmt::format("{}/scripts/make-parakeet-test-graphs.py", VISTREL_SOURCE_DIR), (root / "folders.json").string()});
  auto out = core::run(script);
  if (!out) return std::unexpected(out.error().message);
  if (!out->status.success()) return std::unexpected("make-parakeet-test-graphs.py: " + out->stderr_data);
  std::ofstream(dir / "vocab.txt") << "\xE2\x96\x81hello 0\n\xE2\x96\x81world 1\ns 2\n<blk> 3\n";
  return dir;
}

int run_synthetic() {
  const auto root = fs::temp_directory_path() / fmt::format("ambrisk-probe-{}", ::getpid());
  fs::create_directories(root);
  int failures = 0;
  const std::vector<float> second(16000, 0.05f);

  auto parakeet_dir = tiny_parakeet(root);
  if (!parakeet_dir) {
    std::cerr << "parakeet: " << parakeet_dir.error() << "\n";
    ++failures;
  } else if (auto model = ambrisk::load_parakeet(*parakeet_dir); !model) {
    std::cerr << "parakeet: " << model.error().message << "\n";
    ++failures;
  } else if (auto text = (*model)->transcribe(second.data(), second.size(), 16000); !text) {
    std::cerr << "parakeet: " << text.error().message << "\n";
    ++failures;
  } else {
    std::cout << "parakeet (tiny graphs): " << text->text << "\n";
  }

  ambrisk::testing::ScopedTinySizes tiny;
  const auto qwen_dir = root / "qwen";
  // After the prompt: the marker, then the words, then the turn end.
  ambrisk::testing::write_scripted_model(qwen_dir, {151704, 300, 301, 151645}, {{"hello", 300}, {"\\u0120world", 301}});
  if (auto model = ambrisk::qwen_asr_load(qwen_dir, "qwen3-asr-0.6b-velmora"); !model) {
    std::cerr << "qwen3-asr: " << model.error().message << "\n";
    ++failures;
  } else if (auto text = (*model)->transcribe(second.data(), second.size(), 16000); !text) {
    std::cerr << "qwen3-asr: " << text.error().message << "\n";
    ++failures;
  } else {
    std::cout << "qwen3-asr (tiny scripted model): " << text->text << "\n";
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Runs the speech-model library's engines");
  std::string model;
  std::string file;
  bool synthetic = false;
  app.add_option("--model", model, "model name (parakeet-tdt-0.6b-v3, qwen3-asr-0.6b-velmora, ...)");
  app.add_option("audio", file, "audio file (any format ffmpeg reads)");
  app.add_flag("--synthetic", synthetic, "build tiny models and run both engines end to end");
  CLI11_PARSE(app, argc, argv);
  if (synthetic) return run_synthetic();
  if (model.empty() || file.empty()) {
    std::cerr << app.help();
    return 2;
  }
  return run_model(model, file);
}
