// POST /v1/audio/transcriptions: the upload streamed to a private temporary file, decoded as
// untrusted input (plain containers, local file only, at most 2 h), transcribed, answered
// {"text": ...}; every failure in the nested error body.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/transcription/transcribe.hpp"
#include "vistrel/audio/utils/decode_job.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/engine/routes/retranscribe.hpp"
#include "vistrel/runtime/log.hpp"

#include "engine_setup.hpp"

namespace vistrel::engine::routes::transcribe {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::transcribe";
constexpr std::uint32_t kMaxUploadSeconds = 7200;
constexpr std::size_t kMaxEngineValueBytes = 256;

}  // namespace

// The extension only helps ffmpeg guess; it must not carry path or shell characters.
std::string upload_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "bin";
  const auto ext = file_name.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return "bin";
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "bin";
  }
  return std::string(ext);
}

namespace {

std::filesystem::path temp_folder() {
  const char* t = std::getenv("TMPDIR");
  std::filesystem::path p = (t && *t) ? std::filesystem::path(t) : std::filesystem::temp_directory_path();
  std::error_code ec;
  if (p.is_relative()) p = std::filesystem::absolute(p, ec);
  return p;
}

// The upload's temporary file: created exclusively, 0600, removed with this object.
class TempUpload {
 public:
  TempUpload() = default;
  TempUpload(const TempUpload&) = delete;
  TempUpload& operator=(const TempUpload&) = delete;
  ~TempUpload() { reset(); }

  std::expected<void, std::string> create(std::string_view extension) {
    reset();
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::mt19937_64 gen(rd());
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    const auto folder = temp_folder();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += kChars[pick(gen)];
      name += ".";
      name += extension;
      const auto path = folder / name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = path;
        return {};
      }
      if (errno != EEXIST) return std::unexpected(std::generic_category().message(errno));
    }
    return std::unexpected("no free temporary file name");
  }
  std::expected<void, std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::generic_category().message(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::expected<void, std::string> close() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      fd_ = -1;
      return std::unexpected(std::generic_category().message(errno));
    }
    fd_ = -1;
    return {};
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
    path_.clear();
  }
  const std::filesystem::path& path() const { return path_; }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

using server::Response;

// The reader failed between or inside parts: the upload as sent cannot be trusted.
Response read_failure(const std::string& why) {
  return transcription_error_response(400, fmt::format("failed to read file upload: {}", why));
}

boost::asio::awaitable<Response> upload_body(std::shared_ptr<server::AppState> state, api::MultipartStream& form) {
  std::optional<std::string> file_name;  // set once a "file" part was met
  std::uint64_t bytes = 0;
  std::optional<std::string> engine_name;
  TempUpload temp;
  for (;;) {
    auto field = co_await form.next_field();
    if (!field) {
      co_return read_failure(field.error().to_string());
    }
    if (!*field) break;
    const auto name = (*field)->name.value_or("");
    if (name == "file") {
      // The last "file" part wins.
      temp.reset();
      bytes = 0;
      file_name = (*field)->filename.value_or("upload.bin");
      for (;;) {
        auto piece = co_await form.read_chunk();
        if (!piece) {
          co_return read_failure(piece.error().to_string());
        }
        if (!*piece) break;
        if (!temp.open()) {
          if (auto made = temp.create(upload_extension(*file_name)); !made) {
            log::error(kTarget, "failed to create temp file: {}", made.error());
            co_return transcription_error_response(500, "failed to create temp file");
          }
        }
        if (auto w = temp.write(**piece); !w) {
          log::error(kTarget, "failed to write temp file: {}", w.error());
          co_return transcription_error_response(500, "failed to write temp file");
        }
        bytes += (*piece)->size();
      }
    } else if (name == "engine") {
      std::string text;
      bool readable = true;
      for (;;) {
        auto piece = co_await form.read_chunk();
        if (!piece) {
          co_return read_failure(piece.error().to_string());
        }
        if (!*piece) break;
        if (text.size() + (*piece)->size() > kMaxEngineValueBytes) readable = false;
        if (readable) text += **piece;
      }
      if (readable && core::is_valid_utf8(text)) {
        const auto t = db::trim_white_space(text);
        engine_name = t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
      }
    }
  }
  if (!file_name) co_return transcription_error_response(400, "missing required field 'file'");
  if (bytes == 0) co_return transcription_error_response(400, "uploaded file is empty");
  log::info(kTarget, "transcribe request: {} ({} bytes)", core::utf8_lossy(*file_name), bytes);
  if (auto closed = temp.close(); !closed) {
    log::error(kTarget, "failed to write temp file: {}", closed.error());
    co_return transcription_error_response(500, "failed to write temp file");
  }

  audio::DecodeOptions decode;
  decode.untrusted_input = true;
  decode.max_seconds = kMaxUploadSeconds;
  auto audio = co_await audio::decode_audio_file_blocking(temp.path(), decode);
  if (!audio) {
    const auto& e = audio.error();
    if (e.kind == audio::AudioErrorKind::too_long) {
      co_return transcription_error_response(413, "audio file is too long to transcribe (max 2h)");
    }
    if (e.kind == audio::AudioErrorKind::io) {
      log::error(kTarget, "spawn_blocking panicked: {}", e.to_string());
      co_return transcription_error_response(500, "internal error decoding audio");
    }
    log::error(kTarget, "ffmpeg decode failed: {}", e.to_string());
    co_return transcription_error_response(400, fmt::format("failed to decode audio file: {}", e.to_string()));
  }
  temp.reset();
  if (audio->samples.empty()) co_return transcription_error_response(400, "audio file decoded to zero samples");
  log::info(kTarget, "transcribe: decoded {:.1f}s audio ({} samples @ {}Hz)",
            static_cast<double>(audio->samples.size()) / audio->sample_rate, audio->samples.size(), audio->sample_rate);

  auto manager = state ? state->audio_manager : nullptr;
  std::shared_ptr<audio::TranscriptionEngine> engine;
  std::optional<runtime::SemaphorePermit> permit;
  if (engine_name) {
    auto parsed = core::parse_transcription_engine(*engine_name);
    if (!parsed) co_return transcription_error_response(400, fmt::format("unknown engine: {}", parsed.error().message));
    if (!manager) {
      log::error(kTarget, "transcription engine not initialized");
      co_return transcription_error_response(503, "transcription engine not ready yet");
    }
    auto got = co_await engine_load_gate().acquire(1);
    if (got) permit.emplace(std::move(*got));
    auto loaded = co_await load_engine(*manager, std::make_shared<const audio::AudioTranscriptionEngine>(*parsed), {});
    if (!loaded) {
      log::error(kTarget, "failed to create transcription engine: {}", loaded.error().to_string());
      co_return transcription_error_response(
          500, fmt::format("failed to initialize transcription engine: {}", loaded.error().to_string()));
    }
    engine = std::make_shared<audio::TranscriptionEngine>(std::move(*loaded));
  } else {
    if (manager) engine = *co_await manager->engine_slot()->read();
    if (!engine) {
      log::error(kTarget, "transcription engine not initialized");
      co_return transcription_error_response(503, "transcription engine not ready yet");
    }
  }
  auto session = audio::clone_transcription_engine(*engine);
  if (!session) {
    log::error(kTarget, "failed to create transcription session: {}", session.error().to_string());
    co_return transcription_error_response(
        500, fmt::format("failed to create transcription session: {}", session.error().to_string()));
  }
  auto text = co_await audio::transcribe_buffer(*session, audio->samples, "file-upload", audio->sample_rate);
  if (!text) {
    log::error(kTarget, "transcription failed: {}", text.error().to_string());
    co_return transcription_error_response(500, fmt::format("transcription failed: {}", text.error().to_string()));
  }
  log::info(kTarget, "transcribe: success ({} chars)", text->size());
  nlohmann::json body;
  body["text"] = *text;
  co_return Response::json(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

retranscribe::TranscriptionsBody upload_transcription_body() {
  return [](std::shared_ptr<server::AppState> state, api::MultipartStream& form) -> boost::asio::awaitable<Response> {
    co_return co_await upload_body(std::move(state), form);
  };
}

}  // namespace vistrel::engine::routes::transcribe
