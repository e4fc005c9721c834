#include "vistrel/ambrisk/model_files.hpp"

#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>

#include "vistrel/core/download/hub.hpp"
#include "vistrel/runtime/log.hpp"

#ifndef VISTREL_PARAKEET_PUBLISHER
#define VISTREL_PARAKEET_PUBLISHER "parakeet-publisher"
#endif

namespace vistrel::ambrisk {
namespace {

constexpr std::string_view kModelTarget = "ambrisk::model";
constexpr std::string_view kParakeetTarget = "ambrisk::parakeet";
constexpr std::string_view kQwenTarget = "ambrisk::qwen3_asr_velmora";
constexpr int kAttempts = 3;

constexpr std::string_view kUnknownModel =
    "unknown model '{}'. available: parakeet-tdt-0.6b-v2, parakeet-tdt-0.6b-v3, qwen3-asr-0.6b, whisper-*";

SpeechModelError unknown_model(std::string_view name) {
  return model_not_found(fmt::format(fmt::runtime(kUnknownModel), name));
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Repositories whose prefetch is running now.
std::mutex g_running_mutex;
std::set<std::string, std::less<>> g_running;

class RunningClaim {
 public:
  explicit RunningClaim(std::string name) {
    std::lock_guard lk(g_running_mutex);
    claimed_ = g_running.emplace(name).second;
    if (claimed_) name_ = std::move(name);
  }
  ~RunningClaim() {
    if (!claimed_) return;
    std::lock_guard lk(g_running_mutex);
    g_running.erase(name_);
  }
  RunningClaim(const RunningClaim&) = delete;
  RunningClaim& operator=(const RunningClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  bool claimed_ = false;
  std::string name_;
};

std::expected<std::unique_ptr<SpeechModel>, SpeechModelError> prefetch(std::string_view name, ModelFamily family,
                                                                       const PrefetchOptions& options) {
  auto hub = core::download::HubClient::from_env();
  if (!hub) return std::unexpected(download_failed(hub.error().message));
  auto http = core::client_or_default(options.http);
  const std::string repo = family == ModelFamily::Parakeet ? parakeet_repository(name) : std::string(kQwenRepository);
  const FetchFile fetch = [&](std::string_view file) -> std::expected<std::filesystem::path, std::string> {
    if (auto hit = hub->cached(repo, kRevision, file)) return *hit;
    auto got = hub->download(*http, repo, kRevision, file);
    if (!got) return std::unexpected(got.error().message);
    return *got;
  };
  const Sleeper sleep = options.sleep ? options.sleep : Sleeper([](auto d) { std::this_thread::sleep_for(d); });

  if (family == ModelFamily::Parakeet) {
    auto either = [&](std::string_view quantised,
                      std::string_view full) -> std::expected<std::filesystem::path, std::string> {
      if (auto q = download_with_retry(fetch, quantised, sleep)) return *q;
      return download_with_retry(fetch, full, sleep);
    };
    auto encoder = either("encoder-model.int8.onnx", "encoder-model.onnx");
    if (!encoder) return std::unexpected(download_failed(fmt::format("encoder: {}", encoder.error())));
    auto joint = either("decoder_joint-model.int8.onnx", "decoder_joint-model.onnx");
    if (!joint) {
      return std::unexpected(download_failed(fmt::format("{}: {}", "decoder_joint-model.onnx", joint.error())));
    }
    auto vocab = download_with_retry(fetch, "vocab.txt", sleep);
    if (!vocab) return std::unexpected(download_failed(fmt::format("vocab.txt: {}", vocab.error())));
    (void)fetch("encoder-model.onnx.data");  // only some exports have it
    return options.loaders.parakeet(parent_or_dot(*encoder), name);
  }

  for (std::string_view file : {"config.json", "model.safetensors", "vocab.json", "merges.txt"}) {
    log::info(kQwenTarget, "downloading {}", file);
    if (auto got = fetch(file); !got) return std::unexpected(download_failed(fmt::format("{}: {}", file, got.error())));
  }
  (void)fetch("generation_config.json");
  auto config = fetch("config.json");
  if (!config) return std::unexpected(download_failed(config.error()));
  if (config->parent_path().empty()) return std::unexpected(other_error("config.json has no parent dir"));
  return options.loaders.qwen(config->parent_path(), kQwenModelName);
}

}  // namespace

std::string parakeet_publisher() { return VISTREL_PARAKEET_PUBLISHER; }

std::string parakeet_repository(std::string_view name) { return fmt::format("{}/{}-onnx", parakeet_publisher(), name); }

std::expected<ModelFamily, SpeechModelError> resolve_model_name(std::string_view name, bool for_prefetch) {
  if (name.starts_with("parakeet")) {
    if (name == "parakeet-tdt-0.6b-v2" || name == "parakeet-tdt-0.6b-v3") return ModelFamily::Parakeet;
    return std::unexpected(model_not_found(std::string(name)));
  }
  if (name.starts_with("qwen3-asr") && name.find("velmora") != std::string_view::npos) {
    if (name == kQwenModelName || (for_prefetch && name == "qwen3-asr-velmora")) return ModelFamily::Qwen3Asr;
    return std::unexpected(model_not_found(fmt::format("unknown velmora qwen-asr model: {}", name)));
  }
  return std::unexpected(unknown_model(name));
}

std::optional<std::filesystem::path> find_in_cache(std::string_view repository, std::string_view file) {
  auto hub = core::download::HubClient::from_env();
  if (!hub) return std::nullopt;
  return hub->cached(repository, kRevision, file);
}

std::expected<std::filesystem::path, std::string> download_with_retry(const FetchFile& fetch, std::string_view file,
                                                                      const Sleeper& sleep) {
  std::string last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto got = fetch(file);
    if (got) return *got;
    last = std::move(got).error();
    if (attempt == kAttempts) break;
    const std::chrono::seconds delay(attempt);
    log::warn(kParakeetTarget, "parakeet: download {} failed (attempt {}/{}): {}, retrying in {}s", file, attempt,
              kAttempts, last, delay.count());
    sleep(delay);
  }
  return std::unexpected(std::move(last));
}

void ensure_pretrained(std::string_view name, const PrefetchOptions& options) {
  const auto failed = [name](const SpeechModelError& e) {
    log::warn(kModelTarget, "ambrisk: pretrained download/load failed for {}: {}", name, e.message);
  };
  auto family = resolve_model_name(name, /*for_prefetch=*/true);
  if (!family) return failed(family.error());
  // Claimed per repository: the two Qwen3-ASR names would otherwise download the same files into
  // the same partial files at once.
  RunningClaim claim(*family == ModelFamily::Parakeet ? parakeet_repository(name) : std::string(kQwenRepository));
  if (!claim.claimed()) {
    log::debug(kModelTarget, "ambrisk: a prefetch of {} is already running", name);
    return;
  }
  if (*family == ModelFamily::Parakeet) {
    log::info(kParakeetTarget, "downloading {} from {}", name, parakeet_repository(name));
  }
  auto model = prefetch(name, *family, options);
  if (!model) return failed(model.error());
  log::info(kModelTarget, "ambrisk: pretrained model ready: {}", name);
  // Only proves the files load; the runtime loads its own copy later.
  model->reset();
}

void spawn_pretrained_download(std::string_view name) {
  std::string copy(name);
  try {
    std::thread worker([copy] {
      // Linux keeps 15 bytes of a thread name.
      ::pthread_setname_np(::pthread_self(), "ambrisk-hf-down");
      ensure_pretrained(copy);
    });
    worker.detach();
  } catch (const std::system_error&) {
    log::warn(kModelTarget, "ambrisk: failed to spawn hf download thread for {}", copy);
  }
}

}  // namespace vistrel::ambrisk
