// Speaker segmentation of one audio file with the models of the models folder
// ("${XDG_CACHE_HOME:-$HOME/.cache}/vistrel/models"): prints start, end and speaker label per
// segment. Never downloads: a missing model file is reported.
//   speaker-probe segment speech.wav
#include <cstdio>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "vistrel/audio/models/cache.hpp"
#include "vistrel/audio/speaker/models.hpp"
#include "vistrel/audio/speaker/segment.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/runtime/runtime.hpp"

using namespace vistrel;
using namespace vistrel::audio;

namespace {

int segment_file(const std::string& file) {
  auto folder = models::models_cache_dir();
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().to_string().c_str());
    return 1;
  }
  for (const auto* entry : {&models::kSegmentation, &models::kEmbedding}) {
    const auto path = *folder / entry->file_name;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      std::fprintf(stderr, "model file missing: %s\n", path.string().c_str());
      return 1;
    }
  }
  auto audio = read_audio_file_16k(file);
  if (!audio) {
    std::fprintf(stderr, "%s\n", audio.error().to_string().c_str());
    return 1;
  }
  auto rt = runtime::Runtime::create({});
  if (!rt) return 1;
  speaker::LoadOptions once;
  once.wait_limit = std::chrono::milliseconds(0);
  auto loaded = (*rt)->block_on(speaker::load_speaker_model(speaker::SpeakerModelKind::Embedding, once));
  if (!loaded || !*loaded) {
    std::fprintf(stderr, "embedding model: %s\n",
                 loaded ? (*loaded).error().to_string().c_str() : loaded.error().to_string().c_str());
    return 1;
  }
  auto extractor = speaker::EmbeddingExtractor::from_session(std::move((*loaded)->session));
  if (!extractor) {
    std::fprintf(stderr, "embedding model: %s\n", extractor.error().to_string().c_str());
    return 1;
  }
  auto it = speaker::get_segments(audio->samples, 16000, *folder / models::kSegmentation.file_name,
                                  std::make_shared<speaker::SharedEmbeddingExtractor>(std::move(*extractor)),
                                  speaker::make_embedding_manager(speaker::kNoSpeakerLimit));
  if (!it) {
    std::fprintf(stderr, "segmentation model: %s\n", it.error().to_string().c_str());
    return 1;
  }
  int failures = 0;
  std::printf("start\tend\tspeaker\n");
  while (auto next = (*it)->next()) {
    if (!*next) {
      ++failures;
      std::fprintf(stderr, "%s\n", next->error().to_string().c_str());
      continue;
    }
    std::printf("%.3f\t%.3f\t%s\n", (*next)->start, (*next)->end, (*next)->speaker.c_str());
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Speaker segmentation of an audio file"};
  app.require_subcommand(1);
  std::string file;
  auto* segment = app.add_subcommand("segment", "Print start, end and speaker per segment");
  segment->add_option("file", file, "Audio or video file")->required();
  CLI11_PARSE(app, argc, argv);
  return segment_file(file);
}
