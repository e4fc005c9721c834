#include "vistrel/engine/video_cache/records.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "vistrel/core/download/sha256.hpp"
#include "vistrel/core/utf8.hpp"

namespace vistrel::engine::video_cache {

namespace {

static_assert(std::endian::native == std::endian::little, "the index is written in the machine's byte order");

// What a count in the data may reserve up front; a larger count grows with the data instead.
constexpr std::size_t kPreallocBytes = 1u << 20;

std::int64_t micros_of(UtcTime t) {
  return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// ---- sizes ----

constexpr std::size_t text_size(const std::string& s) { return 8 + s.size(); }
constexpr std::size_t opt_text_size(const std::optional<std::string>& s) { return 1 + (s ? text_size(*s) : 0); }

std::size_t audio_size(const db::AudioEntry& a) {
  return text_size(a.transcription) + text_size(a.device_name) + 1 + text_size(a.audio_file_path) + 8 + 8 +
         (1 + (a.speaker_id ? 8 : 0)) + opt_text_size(a.speaker_name) + (1 + (a.start_time ? 8 : 0)) +
         (1 + (a.end_time ? 8 : 0));
}

std::size_t record_size(const CachedFrame& r) {
  const auto& m = r.metadata;
  std::size_t n = 8 + text_size(r.video_path) + text_size(r.checksum);
  n += text_size(m.file_path) + text_size(m.app_name) + text_size(m.window_name) + text_size(m.transcription) +
       text_size(m.ocr_text) + opt_text_size(m.browser_url);
  n += 8 + 4 + 1 + text_size(r.video_file_path) + 8 + 8;
  for (const auto& a : r.audio_entries) n += audio_size(a);
  return n;
}

// ---- writer ----

class Writer {
 public:
  explicit Writer(std::size_t size) { out_.reserve(size); }
  template <class T>
  void fixed(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out_.append(b, sizeof(T));
  }
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void text(const std::string& s) {
    fixed<std::uint64_t>(s.size());
    out_ += s;
  }
  void time(UtcTime t) { fixed<std::int64_t>(micros_of(t)); }
  template <class T, class F>
  void opt(const std::optional<T>& v, F&& put) {
    u8(v ? 1 : 0);
    if (v) put(*v);
  }
  void audio(const db::AudioEntry& a) {
    text(a.transcription);
    text(a.device_name);
    u8(a.is_input ? 1 : 0);
    text(a.audio_file_path);
    fixed<double>(a.duration_secs);
    fixed<std::int64_t>(a.audio_chunk_id);
    opt(a.speaker_id, [&](std::int64_t v) { fixed<std::int64_t>(v); });
    opt(a.speaker_name, [&](const std::string& v) { text(v); });
    opt(a.start_time, [&](double v) { fixed<double>(v); });
    opt(a.end_time, [&](double v) { fixed<double>(v); });
  }
  void record(const CachedFrame& r) {
    time(r.timestamp);
    text(r.video_path);
    text(r.checksum);
    text(r.metadata.file_path);
    text(r.metadata.app_name);
    text(r.metadata.window_name);
    text(r.metadata.transcription);
    text(r.metadata.ocr_text);
    opt(r.metadata.browser_url, [&](const std::string& v) { text(v); });
    fixed<std::uint64_t>(r.size_bytes);
    fixed<std::uint32_t>(0);  // the Compressed variant
    u8(r.encoding.level);
    text(r.video_file_path);
    time(r.cached_at);
    fixed<std::uint64_t>(r.audio_entries.size());
    for (const auto& a : r.audio_entries) audio(a);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// ---- reader ----

struct DecodeFailure {
  std::string message;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <class T>
  T fixed() {
    if (in_.size() < sizeof(T)) throw DecodeFailure{"unexpected end of data"};
    T v;
    std::memcpy(&v, in_.data(), sizeof(T));
    in_.remove_prefix(sizeof(T));
    return v;
  }
  std::uint8_t u8() { return fixed<std::uint8_t>(); }
  bool boolean() {
    const auto b = u8();
    if (b > 1) throw DecodeFailure{fmt::format("invalid bool value {}", b)};
    return b == 1;
  }
  bool present() {
    const auto b = u8();
    if (b > 1) throw DecodeFailure{fmt::format("invalid option tag {}", b)};
    return b == 1;
  }
  std::string text() {
    const auto n = fixed<std::uint64_t>();
    if (n > in_.size()) throw DecodeFailure{"unexpected end of data"};
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    if (!core::is_valid_utf8(s)) throw DecodeFailure{"invalid UTF-8 in text"};
    return s;
  }
  std::optional<std::string> opt_text() {
    if (!present()) return std::nullopt;
    return text();
  }
  template <class T>
  std::optional<T> opt_fixed() {
    if (!present()) return std::nullopt;
    return fixed<T>();
  }
  UtcTime time() {
    const auto v = fixed<std::int64_t>();
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
    if (v > kLimit || v < -kLimit) throw DecodeFailure{fmt::format("value is not a legal timestamp: {}", v)};
    return UtcTime(std::chrono::microseconds(v));
  }
  db::AudioEntry audio() {
    db::AudioEntry a;
    a.transcription = text();
    a.device_name = text();
    a.is_input = boolean();
    a.audio_file_path = text();
    a.duration_secs = fixed<double>();
    a.audio_chunk_id = fixed<std::int64_t>();
    a.speaker_id = opt_fixed<std::int64_t>();
    a.speaker_name = opt_text();
    a.start_time = opt_fixed<double>();
    a.end_time = opt_fixed<double>();
    return a;
  }
  CachedFrame record() {
    CachedFrame r;
    r.timestamp = time();
    r.video_path = text();
    r.checksum = text();
    r.metadata.file_path = text();
    r.metadata.app_name = text();
    r.metadata.window_name = text();
    r.metadata.transcription = text();
    r.metadata.ocr_text = text();
    r.metadata.browser_url = opt_text();
    r.size_bytes = fixed<std::uint64_t>();
    const auto variant = fixed<std::uint32_t>();
    if (variant != 0) throw DecodeFailure{fmt::format("invalid encoding variant {}", variant)};
    r.encoding.level = u8();
    r.video_file_path = text();
    r.cached_at = time();
    const auto n = fixed<std::uint64_t>();
    r.audio_entries.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(n, kPreallocBytes / sizeof(db::AudioEntry))));
    for (std::uint64_t i = 0; i < n; ++i) r.audio_entries.push_back(audio());
    return r;
  }

 private:
  std::string_view in_;
};

}  // namespace

std::string encode_frame_cache_index(const std::vector<const CachedFrame*>& records) {
  std::size_t size = 8;
  for (const auto* r : records) size += record_size(*r);
  Writer w(size);
  w.fixed<std::uint64_t>(records.size());
  for (const auto* r : records) w.record(*r);
  return w.take();
}

std::string encode_frame_cache_index(const std::vector<CachedFrame>& records) {
  std::vector<const CachedFrame*> refs;
  refs.reserve(records.size());
  for (const auto& r : records) refs.push_back(&r);
  return encode_frame_cache_index(refs);
}

std::expected<std::vector<CachedFrame>, std::string> decode_frame_cache_index(std::string_view bytes) {
  try {
    Reader r(bytes);
    const auto n = r.fixed<std::uint64_t>();
    std::vector<CachedFrame> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kPreallocBytes / sizeof(CachedFrame))));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(r.record());
    return out;
  } catch (const DecodeFailure& f) {
    return std::unexpected(f.message);
  }
}

std::string sha256_hex(std::string_view bytes) { return core::download::sha256_hex(bytes); }

}  // namespace vistrel::engine::video_cache
