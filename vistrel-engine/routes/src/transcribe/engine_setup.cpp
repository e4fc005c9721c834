#include "engine_setup.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vistrel/audio/audio_manager/manager.hpp"

namespace vistrel::engine::routes::transcribe {

namespace {

bool is_alnum(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

struct CodePoint {
  UChar32 c;
  std::size_t begin, end;
};

std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t b = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    out.push_back({c, static_cast<std::size_t>(b), static_cast<std::size_t>(i)});
  }
  return out;
}

}  // namespace

server::Response transcription_error_response(std::uint16_t status, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"]["message"] = std::string(message);
  body["error"]["type"] = "invalid_request_error";
  return server::Response::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string> prompt_vocabulary_words(std::string_view prompt) {
  std::vector<std::string> out;
  const auto cps = code_points(prompt);
  std::size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && (cps[i].c < 0 || u_isUWhiteSpace(cps[i].c))) ++i;
    const std::size_t b = i;
    while (i < cps.size() && !(cps[i].c >= 0 && u_isUWhiteSpace(cps[i].c))) ++i;
    if (i == b) continue;
    std::size_t lo = b, hi = i;
    while (lo < hi && !(cps[lo].c >= 0 && is_alnum(cps[lo].c))) ++lo;
    while (hi > lo && !(cps[hi - 1].c >= 0 && is_alnum(cps[hi - 1].c))) --hi;
    if (lo == hi) continue;
    std::string word(prompt.substr(cps[lo].begin, cps[hi - 1].end - cps[lo].begin));
    if (word.size() >= 3) out.push_back(std::move(word));
  }
  return out;
}

std::vector<core::VocabEntry> request_vocabulary(std::vector<core::VocabEntry> entries,
                                                 const std::optional<std::string>& prompt) {
  if (prompt) {
    for (auto& w : prompt_vocabulary_words(*prompt)) entries.push_back(core::VocabEntry{std::move(w), std::nullopt});
  }
  return entries;
}

boost::asio::awaitable<std::expected<std::shared_ptr<const audio::AudioTranscriptionEngine>, std::string>>
choose_engine(audio::AudioManager& manager, const std::optional<std::string>& name) {
  if (name) {
    auto parsed = core::parse_transcription_engine(*name);
    if (!parsed) co_return std::unexpected(parsed.error().message);
    co_return std::make_shared<const audio::AudioTranscriptionEngine>(*parsed);
  }
  co_return co_await manager.transcription_engine();
}

boost::asio::awaitable<std::expected<audio::TranscriptionEngine, audio::AudioError>> load_engine(
    audio::AudioManager& manager, std::shared_ptr<const audio::AudioTranscriptionEngine> choice,
    std::vector<core::VocabEntry> vocabulary) {
  auto deepgram = co_await manager.deepgram_config();
  auto openai = co_await manager.openai_compatible_config();
  auto languages = co_await manager.languages();
  co_return co_await manager.hooks().build_engine(std::move(choice), std::move(deepgram), std::move(openai),
                                                  std::move(languages), std::move(vocabulary));
}

runtime::Semaphore& engine_load_gate() {
  static runtime::Semaphore gate(1);
  return gate;
}

}  // namespace vistrel::engine::routes::transcribe
