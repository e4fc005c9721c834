#include "vistrel/engine/video_cache/store.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/engine/video_utils/frame_cache_names.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::video_cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::video_cache";
constexpr std::string_view kSeparator = "||";

FrameCacheError io_error(std::string context, int err) {
  return {FrameCacheErrorKind::io, std::move(context), fmt::format("{} (os error {})", std::strerror(err), err)};
}

bool one_in_a_hundred() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 99)(gen) == 0;
}

// "2024-05-01 10:00:00.5 UTC"
std::string utc_text(UtcTime t) {
  std::string s = db::format_db_timestamp(t);
  if (s.size() > 6) s.resize(s.size() - 6);  // "+00:00"
  if (s.size() > 10) s[10] = ' ';
  return s + " UTC";
}

std::optional<std::pair<std::string_view, std::string_view>> split_key(std::string_view key) {
  const auto at = key.find(kSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{key.substr(0, at), key.substr(at + kSeparator.size())};
}

std::optional<std::uint64_t> file_length(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Created or truncated, 0600, never through a link.
std::optional<int> write_private_file(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int err = 0;
  if (::fchmod(fd, 0600) != 0) err = errno;
  std::size_t done = 0;
  while (!err && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && !err) err = errno;
  if (err) return err;
  return std::nullopt;
}

}  // namespace

std::string_view kind_name(FrameCacheErrorKind kind) {
  switch (kind) {
    case FrameCacheErrorKind::no_home:
      return "no_home";
    case FrameCacheErrorKind::io:
      return "io";
    case FrameCacheErrorKind::invalid_key:
      return "invalid_key";
    case FrameCacheErrorKind::timestamp:
      return "timestamp";
    case FrameCacheErrorKind::suspended:
      return "suspended";
    case FrameCacheErrorKind::closed:
      return "closed";
  }
  return "io";
}

std::expected<fs::path, FrameCacheError> default_frame_cache_dir() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (auto home = core::home_dir()) {
    base = *home / ".cache";
  } else {
    return std::unexpected(FrameCacheError{FrameCacheErrorKind::no_home, "", "could not find the home folder"});
  }
  return base / "vistrel" / "frames";
}

FrameCacheConfig frame_cache_config(fs::path cache_dir) {
  FrameCacheConfig c;
  c.cache_dir = std::move(cache_dir);
  return c;
}

FrameCacheStore::FrameCacheStore(FrameCacheConfig config, std::function<bool()> sample)
    : config_(std::move(config)), sample_(sample ? std::move(sample) : std::function<bool()>(one_in_a_hundred)) {}

std::uint64_t FrameCacheStore::cap_bytes() const {
  return static_cast<std::uint64_t>(config_.max_cache_size_gb * 1024.0 * 1024.0 * 1024.0);
}

void FrameCacheStore::insert(FrameCacheKey key, Entry entry) {
  // A replaced entry gives back what it counted, so total_size stays the sum of the entries.
  auto [it, fresh] = index_.try_emplace(std::move(key));
  if (!fresh) total_size_ -= std::min(it->second.counted, total_size_);
  total_size_ += entry.counted;
  it->second = std::move(entry);
}

std::expected<void, FrameCacheError> FrameCacheStore::open() {
  if (auto made = video_utils::ensure_private_frame_folder(config_.cache_dir); !made) {
    return std::unexpected(FrameCacheError{FrameCacheErrorKind::io, config_.cache_dir.string(), made.error()});
  }
  struct stat st {};
  if (::stat(index_path().c_str(), &st) != 0) return save();
  load();
  return {};
}

void FrameCacheStore::load() {
  auto file = core::read_whole_file(index_path());
  if (file.error) {
    log::error(kTarget, "failed to read cache index: {}",
               fmt::format("{} (os error {})", file.error.message(), file.error.value()));
    return;
  }
  if (file.bytes.empty()) {
    log::debug(kTarget, "cache index is empty, starting fresh");
    return;
  }
  auto records = decode_frame_cache_index(file.bytes);
  if (!records) {
    log::error(kTarget, "failed to deserialize cache index: {}", records.error());
    return;
  }
  for (auto& r : *records) {
    auto path = video_utils::frame_cache_file_path(config_.cache_dir, r.timestamp, r.video_path);
    auto length = file_length(path);
    if (!length) continue;
    FrameCacheKey key{r.timestamp, r.video_path};
    insert(std::move(key), Entry{std::move(r), std::move(path), *length});
  }
  log::debug(kTarget, "loaded {} cached frames", index_.size());
}

std::expected<void, FrameCacheError> FrameCacheStore::save() const {
  std::vector<const CachedFrame*> records;
  records.reserve(index_.size());
  for (const auto& [key, entry] : index_) records.push_back(&entry.record);
  const std::string bytes = encode_frame_cache_index(records);
  if (auto failed = core::write_file_atomic(index_path(), bytes)) {
    return std::unexpected(FrameCacheError{FrameCacheErrorKind::io, index_path().string(), failed->to_string()});
  }
  return {};
}

std::expected<std::optional<CachedFrameHit>, FrameCacheError> FrameCacheStore::get(std::string_view key) const {
  auto parts = split_key(key);
  if (!parts) return std::nullopt;
  log::debug(kTarget, "cache lookup for key: {}", key);
  auto instant = video_utils::parse_flexible_timestamp(parts->first);
  if (!instant) {
    log::debug(kTarget, "failed to parse timestamp {}: {}", parts->first, instant.error());
    return std::nullopt;
  }
  auto it = index_.find(FrameCacheKey{*instant, std::string(parts->second)});
  if (it == index_.end()) {
    log::debug(kTarget, "cache miss - no entry in index for frame");
    return std::nullopt;
  }
  const Entry& entry = it->second;
  auto length = file_length(entry.file);
  if (!length) return std::nullopt;
  const bool verify = *length != entry.record.size_bytes || sample_();
  auto file = core::read_whole_file(entry.file);
  if (file.error) return std::unexpected(io_error(entry.file.string(), file.error.value()));
  if (verify) {
    log::debug(kTarget, "verifying checksum for cached frame");
    if (sha256_hex(file.bytes) != entry.record.checksum) {
      log::debug(kTarget, "checksum mismatch for frame at {}:{}", utc_text(*instant), parts->second);
      return std::nullopt;
    }
  }
  return CachedFrameHit{std::move(file.bytes), entry.record.metadata, *instant, std::string(parts->second)};
}

std::expected<void, FrameCacheError> FrameCacheStore::store(std::string_view key, std::string_view bytes,
                                                            std::vector<db::AudioEntry> audio, const db::OCREntry& ocr,
                                                            UtcTime now) {
  log::debug(kTarget, "storing frame with cache key: {}", key);
  auto parts = split_key(key);
  if (!parts) return std::unexpected(FrameCacheError{FrameCacheErrorKind::invalid_key, "", "invalid cache key format"});
  auto instant = video_utils::parse_flexible_timestamp(parts->first);
  if (!instant) return std::unexpected(FrameCacheError{FrameCacheErrorKind::timestamp, "", instant.error()});
  std::string video_path(parts->second);
  fs::path file = video_utils::frame_cache_file_path(config_.cache_dir, *instant, video_path);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(io_error(file.parent_path().string(), ec.value()));

  CachedFrame r;
  r.timestamp = *instant;
  r.video_path = video_path;
  r.checksum = sha256_hex(bytes);
  r.metadata.file_path = ocr.video_file_path;
  r.metadata.app_name = ocr.app_name;
  r.metadata.window_name = ocr.window_name;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    if (i) r.metadata.transcription += ' ';
    r.metadata.transcription += audio[i].transcription;
  }
  r.metadata.ocr_text = ocr.text;
  r.metadata.browser_url = ocr.browser_url;
  r.size_bytes = bytes.size();
  r.encoding.level = config_.compression_level;
  r.video_file_path = ocr.video_file_path;
  r.cached_at = now;
  r.audio_entries = std::move(audio);

  if (auto err = write_private_file(file, bytes)) return std::unexpected(io_error(file.string(), *err));
  insert(FrameCacheKey{*instant, std::move(video_path)}, Entry{std::move(r), std::move(file), bytes.size()});
  return save();
}

std::expected<void, FrameCacheError> FrameCacheStore::cleanup(UtcTime now) {
  log::debug(kTarget, "starting cache cleanup");
  const std::uint64_t cap = cap_bytes();
  const UtcTime cutoff = now - std::chrono::seconds(config_.frame_retention_days * 86400);
  // Over the cap the whole cache goes, not just enough to get under it.
  const bool over = total_size_ > cap;
  for (auto it = index_.begin(); it != index_.end();) {
    if (!over && !(it->first.first < cutoff)) {
      ++it;
      continue;
    }
    total_size_ -= std::min(it->second.counted, total_size_);
    if (::unlink(it->second.file.c_str()) != 0) {
      log::debug(kTarget, "failed to remove cached frame: {}",
                 fmt::format("{} (os error {})", std::strerror(errno), errno));
    }
    it = index_.erase(it);
  }
  if (auto saved = save(); !saved) {
    log::debug(kTarget, "cache cleanup failed: {}", saved.error().to_string());
    return saved;
  }
  log::debug(kTarget, "cleanup complete - current cache size: {:.2} GB",
             static_cast<double>(total_size_) / (1024.0 * 1024.0 * 1024.0));
  return {};
}

std::expected<void, FrameCacheError> FrameCacheStore::purge() {
  index_.clear();
  total_size_ = 0;
  std::error_code ec;
  fs::directory_iterator it(config_.cache_dir, ec);
  if (ec) return std::unexpected(io_error(config_.cache_dir.string(), ec.value()));
  std::optional<FrameCacheError> failed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT && !failed) failed = io_error(it->path().string(), errno);
  }
  if (ec && !failed) failed = io_error(config_.cache_dir.string(), ec.value());
  if (auto saved = save(); !saved && !failed) failed = saved.error();
  if (failed) return std::unexpected(*failed);
  log::info(kTarget, "frame cache purged");
  return {};
}

}  // namespace vistrel::engine::video_cache
