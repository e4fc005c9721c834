// One reconciliation pass over a data folder, with the engine its settings choose (store.bin,
// else the defaults): pending chunks transcribed, stored, cached results retried.
//   reconcile-probe --data-dir ~/.vistrel [--min-age 0]
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "vistrel/audio/audio_manager/reconciliation/pass.hpp"
#include "vistrel/audio/transcription/openai_compatible.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/recording_store.hpp"
#include "vistrel/settings/record_config.hpp"

using namespace vistrel;

int main(int argc, char** argv) {
  CLI::App app{"Run one reconciliation pass over a data folder"};
  std::string data_dir;
  std::uint64_t min_age = 600;
  app.add_option("--data-dir", data_dir, "The engine's data folder")->required();
  app.add_option("--min-age", min_age, "Minimum chunk age in seconds (default 600)");
  CLI11_PARSE(app, argc, argv);
  const std::filesystem::path dir(data_dir);
  if (!std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "not a folder: %s\n", data_dir.c_str());
    return 2;
  }
  auto stored = secrets::settings_from_store(dir);
  if (!stored) {
    std::fprintf(stderr, "%s\n", stored.error().to_string().c_str());
    return 1;
  }
  const auto settings = stored->value_or(settings::RecordingSettings::defaults());
  const auto config = settings::build_record_config(settings, dir);
  if (!config.parsed_engine) {
    std::fprintf(stderr, "%s\n", config.parsed_engine.error().message.c_str());
    return 2;
  }
  std::optional<audio::OpenAICompatibleConfig> openai;
  if (config.openai_compatible_endpoint) {
    auto c = audio::transcription::default_openai_compatible_config();
    c.endpoint = *config.openai_compatible_endpoint;
    c.api_key = config.openai_compatible_api_key;
    if (config.openai_compatible_model) c.model = *config.openai_compatible_model;
    if (config.openai_compatible_headers) c.headers = *config.openai_compatible_headers;
    c.raw_audio = config.openai_compatible_raw_audio;
    openai = std::move(c);
  }
  auto rt = runtime::Runtime::create({});
  if (!rt) return 1;
  auto done = (*rt)->block_on([&]() -> boost::asio::awaitable<int> {
    auto db = co_await db::DatabaseManager::open((dir / "db.sqlite").string());
    if (!db) {
      std::fprintf(stderr, "opening the database: %s\n", db.error().to_string().c_str());
      co_return 1;
    }
    auto choice = std::make_shared<const core::AudioTranscriptionEngine>(*config.parsed_engine);
    auto engine = co_await audio::build_transcription_engine(choice, config.transcription_endpoint, openai,
                                                             config.languages, config.vocabulary_words);
    if (!engine) {
      std::fprintf(stderr, "loading the engine: %s\n", engine.error().to_string().c_str());
      (void)co_await (*db)->close();
      co_return 1;
    }
    audio::audio_manager::reconciliation::ReconcileInputs in;
    in.batch_max_duration_secs = config.batch_max_duration_secs;
    in.db = *db;
    in.engine = &*engine;
    in.choice = choice;
    in.audio_folder = dir / "data";
    in.min_age = std::chrono::seconds(min_age);
    const auto n = co_await audio::audio_manager::reconciliation::reconcile_untranscribed_chunks(std::move(in));
    std::printf("reconciled %llu chunks\n", static_cast<unsigned long long>(n));
    (void)co_await (*db)->close();
    co_return 0;
  }());
  return done ? *done : 1;
}
