#include "vistrel/redact/models/model_files.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/download/download.hpp"
#include "vistrel/core/download/sha256.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::redact::models {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vistrel_redact::models";

RedactError runtime_error(std::string message) { return RedactError{RedactError::Runtime{std::move(message)}, {}}; }
RedactError unavailable(std::string message) { return RedactError{RedactError::Unavailable{std::move(message)}, {}}; }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Cuts a transfer that has moved no byte for `limit` (a whole-request limit would cut a 2.8 GB
// body off on a slow link): the partial file's size is looked at a few times a second and the
// client's cancel flag raised once it has not grown for that long, or as soon as `stopped` says so.
class StallWatch {
 public:
  StallWatch(fs::path partial, std::chrono::seconds limit, std::shared_ptr<std::atomic<bool>> cancel,
             std::function<bool()> stopped)
      : thread_([this, partial = std::move(partial), limit, cancel = std::move(cancel), stopped = std::move(stopped)] {
          std::uintmax_t last = 0;
          auto moved = std::chrono::steady_clock::now();
          std::unique_lock lk(mu_);
          while (!done_) {
            cv_.wait_for(lk, std::chrono::milliseconds(200));
            if (stopped && stopped()) {
              stopped_ = true;
              cancel->store(true);
              return;
            }
            std::error_code ec;
            const auto size = fs::file_size(partial, ec);
            const auto now = std::chrono::steady_clock::now();
            if (!ec && size != last) {
              last = size;
              moved = now;
            } else if (limit.count() > 0 && now - moved >= limit) {
              fired_ = true;
              cancel->store(true);
              return;
            }
          }
        }) {}
  ~StallWatch() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  bool fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }
  bool stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  bool stopped_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

// One file of a set: present and matching, or fetched into `folder` under its own name. The body
// streams to a partial file beside the target and is renamed into place only when its digest is
// the pinned one, so the target never holds a torn or foreign file.
std::expected<void, RedactError> ensure_file(const fs::path& folder, const ManifestEntry& entry,
                                             const ModelSource& source, std::string_view set_name) {
  auto pin = source.pinned(entry);
  if (!pin) return std::unexpected(unavailable(unpinned_message(entry.file_name)));
  const fs::path target = folder / entry.file_name;
  if (present(target)) {
    auto ok = file_sha256_matches(target, *pin);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) return {};
    log::warn(kTarget, "{} {} sha256 mismatch, re-downloading", set_name, entry.file_name);
  }
  if (!source.base_url) {
    return std::unexpected(unavailable(
        fmt::format("{} is not at {} and no model base URL is set (VISTREL_MODEL_BASE_URL); not downloading it",
                    entry.file_name, target.string())));
  }
  const std::string url = *source.base_url + "/" + std::string(entry.path);
  log::info(kTarget, "downloading {} -> {}", url, target.string());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  core::HttpClientOptions options;
  options.cancel = cancel;
  auto client = core::curl_http_client(options);
  core::download::DownloadRequest request{.name = std::string(entry.file_name),
                                          .url = url,
                                          .folder = folder,
                                          .sha256 = *pin,
                                          .headers = {},
                                          .timeout = std::chrono::milliseconds{0}};
  std::expected<core::download::Downloaded, core::download::DownloadError> got;
  bool stalled = false;
  bool stopped = false;
  {
    StallWatch watch(core::download::partial_path(folder, entry.file_name), source.stall_timeout, cancel,
                     source.stopped);
    got = core::download::download_file(*client, request);
    stalled = watch.fired();
    stopped = watch.stopped();
  }
  if (!got && stopped)
    return std::unexpected(runtime_error(fmt::format("GET {}: stopped: the engine is stopping", url)));
  if (!got && stalled) {
    return std::unexpected(runtime_error(
        fmt::format("GET {}: no data for {} s; the transfer stalled", url, source.stall_timeout.count())));
  }
  if (!got) return std::unexpected(runtime_error(fmt::format("GET {}: {}", url, got.error().to_string())));
  log::info(kTarget, "{} ready ({} bytes)", entry.file_name, got->bytes);
  return {};
}

std::expected<void, RedactError> ensure_set(const fs::path& folder, std::span<const ManifestEntry> files,
                                            const ModelSource& source, std::string_view set_name) {
  // Unpinned rows fail before anything is created or requested.
  for (const auto& entry : files) {
    if (!source.pinned(entry)) return std::unexpected(unavailable(unpinned_message(entry.file_name)));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(runtime_error(fmt::format("mkdir {}: {}", folder.string(), ec.message())));
  for (const auto& entry : files) {
    if (auto r = ensure_file(folder, entry, source, set_name); !r) return r;
  }
  return {};
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return core::download::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) { return core::download::sha256_hex(bytes); }

std::expected<bool, RedactError> file_sha256_matches(const fs::path& path, std::string_view expected_hex) {
  auto digest = core::download::file_sha256(path);
  if (!digest) {
    std::error_code ec;
    std::string why = fs::is_directory(path, ec) ? std::generic_category().message(EISDIR) : [&] {
      return digest.error().os_errno ? std::generic_category().message(digest.error().os_errno)
                                     : digest.error().message;
    }();
    return std::unexpected(runtime_error(fmt::format("read {}: {}", path.string(), why)));
  }
  return *digest == expected_hex;
}

fs::path models_dir() {
  auto home = env("HOME");
  return fs::path(home.value_or(".")) / ".vistrel" / "models";
}
fs::path onnx_text_model_dir() { return models_dir() / "v45_phase5_pruned"; }
fs::path pellusk_checkpoint_dir() { return models_dir() / "pellusk-v6"; }

RfDetrConfig rfdetr_default_config() {
  return RfDetrConfig{
      .model_path = models_dir() / kRfDetrModelFile.file_name, .input_size = 0, .score_threshold = 0.5f};
}

std::string unpinned_message(std::string_view file_name) {
  return fmt::format("no pinned digest for {}; not loading it (set it in the model manifest)", file_name);
}

std::expected<std::map<std::string, std::string>, std::string> read_manifest_override(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(fmt::format("{}: not a JSON object of manifest path -> sha256", path.string()));
  }
  std::map<std::string, std::string> pins;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string() || !lower_hex64(value.get_ref<const std::string&>())) {
      return std::unexpected(
          fmt::format("{}: the digest of {} is not 64 lower-case hexadecimal characters", path.string(), key));
    }
    pins[key] = value.get<std::string>();
  }
  return pins;
}

ModelSource ModelSource::from_env() {
  ModelSource s;
  if (auto base = env("VISTREL_MODEL_BASE_URL")) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    if (!base->empty()) s.base_url = std::move(*base);
  }
  if (auto file = env("VISTREL_MODEL_MANIFEST")) {
    auto pins = read_manifest_override(*file);
    if (pins) {
      s.pins = std::move(*pins);
    } else {
      s.override_error = std::move(pins.error());
    }
  }
  return s;
}

std::optional<std::string> ModelSource::pinned(const ManifestEntry& entry) const {
  if (auto it = pins.find(std::string(entry.path)); it != pins.end()) return it->second;
  if (entry.sha256 && lower_hex64(*entry.sha256)) return std::string(*entry.sha256);
  return std::nullopt;
}

boost::asio::awaitable<std::expected<void, RedactError>> ensure_onnx_text_model(fs::path folder, ModelSource source) {
  auto job = [&] { return ensure_set(folder, kOnnxTextModelFiles, source, "v45 phase 3"); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, RedactError>> ensure_pellusk_checkpoint(fs::path folder,
                                                                                   ModelSource source) {
  auto job = [&] { return ensure_set(folder, kPelluskCheckpointFiles, source, "pellusk"); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, RedactError>> ensure_rfdetr_model(fs::path model_path, ModelSource source) {
  auto job = [&]() -> std::expected<void, RedactError> {
    // The file keeps the name it is given; the manifest row's name is only the default's.
    ManifestEntry entry = kRfDetrModelFile;
    const std::string name = model_path.filename().string();
    if (!source.pinned(entry)) return std::unexpected(unavailable(unpinned_message(entry.file_name)));
    fs::path folder = model_path.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(runtime_error(fmt::format("mkdir {}: {}", folder.string(), ec.message())));
    entry.file_name = name;
    return ensure_file(folder, entry, source, "rfdetr");
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace vistrel::redact::models
