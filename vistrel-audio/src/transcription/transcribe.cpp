#include "vistrel/audio/transcription/transcribe.hpp"

#include <cmath>

#include "vistrel/audio/transcription/deepgram.hpp"
#include "vistrel/audio/transcription/openai_compatible.hpp"
#include "vistrel/audio/transcription/whisper.hpp"
#include "vistrel/core/small_helpers.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

#include "whisper_impl.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::transcription::engine";
constexpr std::string_view kBatchTarget = "vistrel_audio::transcription::whisper::batch";
constexpr int kWhisperThreads = 2;
constexpr std::size_t kWhisperMinSamples = 16000;

AudioError model_error(std::string message) { return audio_error(AudioErrorKind::model, std::move(message)); }

std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

std::string speech_model_text(const ambrisk::SpeechModelError& e) { return e.message; }

// Runs on a blocking worker with the session's own state.
std::expected<std::string, AudioError> whisper_decode(WhisperEngine& w, std::span<const float> samples) {
  std::vector<float> pcm(samples.begin(), samples.end());
  if (pcm.size() < kWhisperMinSamples) pcm.resize(kWhisperMinSamples, 0.0F);
  whisper_context* ctx = w.context.get();
  whisper_state* state = w.state.get();
  if (ctx == nullptr || state == nullptr) return std::unexpected(model_error("whisper session has no decoding state"));

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = kWhisperThreads;
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.token_timestamps = false;
  params.debug_mode = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.entropy_thold = 2.4F;
  params.logprob_thold = -2.0F;
  params.no_speech_thold = 0.6F;

  // With one configured language the probabilities are never read, so they are not computed.
  std::string language;
  if (w.languages.size() == 1) {
    language = std::string(core::language_code(w.languages[0]));
  } else {
    const int n = static_cast<int>(pcm.size());
    if (const int rc = whisper_pcm_to_mel_with_state(ctx, state, pcm.data(), n, kWhisperThreads); rc != 0)
      return std::unexpected(model_error(fmt::format("failed to compute log mel spectrogram: whisper error {}", rc)));
    std::vector<float> probabilities(static_cast<std::size_t>(whisper_lang_max_id() + 1), 0.0F);
    if (const int rc = whisper_lang_auto_detect_with_state(ctx, state, 0, kWhisperThreads, probabilities.data());
        rc < 0)
      return std::unexpected(model_error(fmt::format("failed to detect language: whisper error {}", rc)));
    if (auto code = whisper_detect_language(probabilities, w.languages)) language = std::string(*code);
  }
  params.language = language.empty() ? nullptr : language.c_str();

  std::string prompt;
  if (!w.vocabulary.empty()) {
    prompt = whisper_vocabulary_prompt(w.vocabulary);
    log::debug(kBatchTarget, "whisper initial_prompt: {}", prompt);
    params.initial_prompt = prompt.c_str();
  }

  if (const int rc = whisper_full_with_state(ctx, state, params, pcm.data(), static_cast<int>(pcm.size())); rc != 0)
    return std::unexpected(model_error(fmt::format("failed to run whisper model: whisper error {}", rc)));

  std::string text;
  const int segments = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < segments; ++i) {
    const char* piece = whisper_full_get_segment_text_from_state(state, i);
    if (piece == nullptr) continue;
    const std::string_view view(piece);
    if (!core::is_valid_utf8(view)) continue;
    text.append(view);
  }
  return text;
}

// Runs on a blocking worker; the model's mutex is held for the whole buffer.
std::expected<std::string, AudioError> speech_model_decode(SharedSpeechModel& model, std::span<const float> samples,
                                                           std::uint32_t sample_rate, bool parakeet) {
  std::lock_guard lk(model.mutex);
  const auto once = [&](std::span<const float> part) -> std::expected<std::string, AudioError> {
    auto got = ambrisk::transcribe_at_16k(model.handle, part.data(), part.size(), sample_rate);
    if (!got) return std::unexpected(model_error(speech_model_text(got.error())));
    return std::move(got->text);
  };
  if (!parakeet) {
    auto text = once(samples);
    if (!text) return text;
    if (is_prompt_echo(*text)) return std::string();
    return text;
  }
  const std::size_t chunk = static_cast<std::size_t>(kParakeetChunkSecs) * sample_rate;
  if (chunk == 0 || samples.size() <= chunk) return once(samples);
  std::string joined;
  for (std::size_t off = 0; off < samples.size(); off += chunk) {
    auto text = once(samples.subspan(off, std::min(chunk, samples.size() - off)));
    if (!text) return text;
    const std::string_view kept = trim_ws(*text);
    if (kept.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(kept);
  }
  return joined;
}

}  // namespace

float rms_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0F;
  double sum = 0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

bool is_prompt_echo(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (ascii_iequals(t, "language none")) return true;
  return t.size() > 8 && t.starts_with("language ") && core::str_is_alphabetic(t.substr(9));
}

std::string apply_vocabulary_replacements(std::string text, std::span<const VocabEntry> vocabulary) {
  for (const auto& entry : vocabulary) {
    if (!entry.replace_with || entry.word.empty()) continue;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(entry.word); at != std::string::npos; at = text.find(entry.word, from)) {
      out.append(text, from, at - from);
      out.append(*entry.replace_with);
      from = at + entry.word.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string whisper_vocabulary_prompt(std::span<const VocabEntry> vocabulary, std::size_t limit) {
  std::string prompt;
  for (const auto& entry : vocabulary) {
    if (!prompt.empty()) prompt += ", ";
    prompt += entry.word;
  }
  if (prompt.size() <= limit) return prompt;
  std::size_t cut = limit;
  // Back up over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(prompt[cut]) & 0xC0U) == 0x80U) --cut;
  prompt.resize(cut);
  return prompt;
}

boost::asio::awaitable<std::expected<std::string, AudioError>> transcribe_buffer(TranscriptionEngine& engine,
                                                                                 std::span<const float> samples,
                                                                                 std::string_view device,
                                                                                 std::uint32_t sample_rate) {
  std::expected<std::string, AudioError> out = std::string();
  std::span<const VocabEntry> vocabulary;
  // Nothing to hear: no model run and no request, whatever the engine.
  if (samples.empty()) co_return std::string();
  if (auto* w = std::get_if<WhisperEngine>(&engine)) {
    vocabulary = w->vocabulary;
    const float rms = rms_level(samples);
    if (rms < kWhisperSilenceRms) {
      log::debug(kTarget, "audio RMS {:.6f} below threshold {:.6f}, skipping whisper", rms, kWhisperSilenceRms);
      co_return std::string();
    }
    auto job = [&out, w, samples] { out = whisper_decode(*w, samples); };
    co_await runtime::spawn_blocking(std::move(job));
  } else if (auto* q = std::get_if<Qwen3AsrEngine>(&engine)) {
    vocabulary = q->vocabulary;
    auto job = [&out, q, samples, sample_rate] { out = speech_model_decode(*q->model, samples, sample_rate, false); };
    co_await runtime::spawn_blocking(std::move(job));
  } else if (auto* p = std::get_if<ParakeetEngine>(&engine)) {
    vocabulary = p->vocabulary;
    auto job = [&out, p, samples, sample_rate] { out = speech_model_decode(*p->model, samples, sample_rate, true); };
    co_await runtime::spawn_blocking(std::move(job));
  } else if (auto* d = std::get_if<DeepgramEngine>(&engine)) {
    vocabulary = d->vocabulary;
    const float rms = rms_level(samples);
    if (rms < kCloudSilenceRms) {
      log::debug(kTarget, "device: {}, skipping deepgram — audio RMS {:.6f} below silence threshold", device, rms);
      co_return std::string();
    }
    // Named first: the configuration is an aggregate (docs/runtime.md, "GCC 12").
    auto call = transcription::deepgram_transcribe_batch(d->config, samples, sample_rate, std::string(device),
                                                         d->languages, d->vocabulary);
    auto got = co_await std::move(call);
    if (!got) {
      log::error(kTarget, "device: {}, deepgram transcription failed: {}", device, got.error().message);
      co_return std::unexpected(std::move(got.error()));
    }
    out = std::move(got->text);
  } else if (auto* o = std::get_if<OpenAICompatibleEngine>(&engine)) {
    vocabulary = o->vocabulary;
    auto call = transcription::openai_compatible_transcribe(o->endpoint, o->api_key, o->model, o->headers, o->raw_audio,
                                                            o->client, o->languages, o->vocabulary, samples,
                                                            sample_rate, std::string(device));
    auto got = co_await std::move(call);
    if (!got) {
      log::error(kTarget, "device: {}, openai compatible transcription failed: {}", device, got.error().message);
      co_return std::unexpected(std::move(got.error()));
    }
    out = std::move(*got);
  } else {
    co_return std::string();
  }
  if (!out) co_return out;
  co_return apply_vocabulary_replacements(std::move(*out), vocabulary);
}

}  // namespace vistrel::audio
