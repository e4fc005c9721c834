#include "vistrel/ambrisk/parakeet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include <fmt/format.h>
#include <kiss_fftr.h>
#include <onnxruntime_cxx_api.h>

#include "vistrel/core/onnx/session.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::ambrisk {

struct ParakeetModel::Sessions {
  Ort::Session encoder;
  Ort::Session joint;
  std::vector<std::string> joint_outputs;
};

namespace {

constexpr std::string_view kTarget = "ambrisk::parakeet";
constexpr std::size_t kBands = 128;
constexpr std::size_t kFft = 512;
constexpr std::size_t kBins = kFft / 2 + 1;
constexpr std::size_t kHop = 160;
constexpr std::size_t kWindow = 400;
constexpr std::size_t kPad = 256;
constexpr std::size_t kMaxSymbolsPerFrame = 10;
constexpr std::int64_t kStateShape[] = {2, 1, 640};

// Slaney mel filter bank for 16 kHz, a 512-point FFT and 128 bands, area-normalised.
std::vector<float> mel_filter_bank() {
  std::vector<double> f(kBands + 2);
  for (std::size_t j = 0; j < kBands + 1; ++j) {
    const double m = static_cast<double>(j) * 45.245640471924965 / 129.0;
    f[j] = m < 14.999999999999998 ? m * 66.66666666666667
                                  : 1000.0 * std::exp((m - 14.999999999999998) * 0.06875177742094912);
  }
  f[kBands + 1] = 7999.999999999998;
  std::vector<double> d(kBands + 1);
  for (std::size_t j = 0; j < kBands + 1; ++j) d[j] = f[j + 1] - f[j];
  std::vector<float> w(kBands * kBins);
  for (std::size_t b = 0; b < kBands; ++b) {
    const double norm = 2.0 / (f[b + 2] - f[b]);
    for (std::size_t k = 0; k < kBins; ++k) {
      const double g = static_cast<double>(k) * 16000.0 / static_cast<double>(kFft);
      const double v = std::max(0.0, std::min((g - f[b]) / d[b], (f[b + 2] - g) / d[b + 1]));
      w[b * kBins + k] = static_cast<float>(v * norm);
    }
  }
  return w;
}

std::expected<std::uint64_t, SpeechModelError> parse_id(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::unexpected(other_error("vocab id: cannot parse integer from empty string"));
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(other_error("vocab id: number too large to fit in target type"));
  }
  if (ec != std::errc() || p != s.data() + s.size()) {
    return std::unexpected(other_error("vocab id: invalid digit found in string"));
  }
  if (v >= kMaxVocabId) return std::unexpected(other_error(fmt::format("vocab id: {} is out of range", v)));
  return v;
}

std::expected<Ort::Session, SpeechModelError> open_onnx_model(const std::filesystem::path& file) {
  log::info(kTarget, "parakeet: loading {} on CPU ({} threads)", file.filename().string(), 1);
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    return Ort::Session(core::onnx::environment(), file.c_str(), options);
  } catch (const Ort::Exception& e) {
    return std::unexpected(onnx_error(e.what()));
  }
}

struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

std::expected<Tensor, SpeechModelError> extract_f32_tensor(std::vector<Ort::Value>& outputs,
                                                           const std::vector<std::string>& names,
                                                           std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::unexpected(other_error(fmt::format("extract tensor: no output {}", name)));
  auto& value = outputs[static_cast<std::size_t>(it - names.begin())];
  try {
    if (!value.IsTensor()) return std::unexpected(other_error(fmt::format("extract tensor: {} is not a tensor", name)));
    const auto info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return std::unexpected(other_error(fmt::format("extract tensor: {} is not 32-bit float", name)));
    }
    Tensor t{info.GetShape(), {}};
    const float* p = value.GetTensorData<float>();
    t.data.assign(p, p + info.GetElementCount());
    return t;
  } catch (const Ort::Exception& e) {
    return std::unexpected(other_error(fmt::format("extract tensor: {}", e.what())));
  }
}

std::string replace_word_marks(std::string_view piece) {
  static constexpr std::string_view kMark = "\xE2\x96\x81";  // U+2581
  std::string out;
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.substr(i, kMark.size()) == kMark) {
      out += ' ';
      i += kMark.size();
    } else {
      out += piece[i++];
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

ParakeetFeatures parakeet_features(std::span<const float> x) {
  const std::size_t n = x.size();
  std::vector<float> padded(n + 2 * kPad, 0.0f);
  for (std::size_t i = 0; i < n; ++i) padded[kPad + i] = i == 0 ? x[0] : x[i] - 0.97f * x[i - 1];
  const std::size_t frames = n / kHop + 1;

  std::vector<float> window(kWindow);
  for (std::size_t k = 0; k < kWindow; ++k) {
    window[k] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / 399.0f);
  }
  kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(kFft), 0, nullptr, nullptr);
  std::vector<float> power(kBins * frames);
  std::vector<float> buf(kFft);
  std::vector<kiss_fft_cpx> bins(kBins);
  for (std::size_t m = 0; m < frames; ++m) {
    std::fill(buf.begin(), buf.end(), 0.0f);
    const float* frame = padded.data() + kHop * m;
    for (std::size_t k = 0; k < kWindow; ++k) buf[k] = frame[k] * window[k];
    kiss_fftr(cfg, buf.data(), bins.data());
    for (std::size_t k = 0; k < kBins; ++k) power[k * frames + m] = bins[k].r * bins[k].r + bins[k].i * bins[k].i;
  }
  kiss_fftr_free(cfg);

  const auto weight = mel_filter_bank();
  ParakeetFeatures out{frames, std::vector<float>(kBands * frames)};
  // Sums in 64 bits: quiet bands are sums of tiny powers, and their logarithms show every lost bit.
  std::vector<double> acc(frames);
  for (std::size_t b = 0; b < kBands; ++b) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t k = 0; k < kBins; ++k) {
      const double w = weight[b * kBins + k];
      if (w == 0.0) continue;
      const float* p = power.data() + k * frames;
      for (std::size_t m = 0; m < frames; ++m) acc[m] += w * p[m];
    }
    float* row = out.values.data() + b * frames;
    double sum = 0;
    for (std::size_t m = 0; m < frames; ++m) {
      row[m] = std::log(static_cast<float>(acc[m]) + 5.9604645e-8f);
      sum += row[m];
    }
    const double mean = sum / static_cast<double>(frames);
    double sq = 0;
    for (std::size_t m = 0; m < frames; ++m) sq += (row[m] - mean) * (row[m] - mean);
    const double std_dev = std::sqrt(sq / static_cast<double>(std::max<std::size_t>(frames - 1, 1))) + 0.00001;
    for (std::size_t m = 0; m < frames; ++m) row[m] = static_cast<float>((row[m] - mean) / std_dev);
  }
  return out;
}

std::expected<std::vector<std::string>, SpeechModelError> parse_parakeet_vocab(std::string_view text) {
  std::vector<std::string> vocab;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    auto id = parse_id(line.substr(sp + 1));
    if (!id) return std::unexpected(std::move(id).error());
    if (*id >= vocab.size()) vocab.resize(*id + 1);
    vocab[*id] = std::string(line.substr(0, sp));
  }
  return vocab;
}

std::expected<std::filesystem::path, SpeechModelError> first_existing(const std::filesystem::path& dir,
                                                                      std::initializer_list<std::string_view> names) {
  std::string list;
  for (auto name : names) {
    const auto path = dir / std::string(name);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(path, ec)) return path;
    list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", name);
  }
  return std::unexpected(model_not_found(fmt::format("none of [{}] found in {}", list, dir.string())));
}

TokenChoice choose_token(std::span<const float> logits, std::size_t vocab_size) {
  const auto last_max = [](std::span<const float> v) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] >= v[best]) best = i;
    }
    return best;
  };
  const std::size_t tokens = std::min(logits.size(), vocab_size);
  TokenChoice c;
  c.token = last_max(logits.first(tokens));
  if (logits.size() > vocab_size) c.duration = last_max(logits.subspan(vocab_size));
  return c;
}

ParakeetModel::~ParakeetModel() = default;

std::expected<std::unique_ptr<ParakeetModel>, SpeechModelError> load_parakeet(const std::filesystem::path& dir) {
  VISTREL_TRY(auto encoder_path, first_existing(dir, {"encoder-model.int8.onnx", "encoder-model.onnx"}));
  VISTREL_TRY(auto joint_path, first_existing(dir, {"decoder_joint-model.int8.onnx", "decoder_joint-model.onnx"}));
  VISTREL_TRY(auto vocab_path, first_existing(dir, {"vocab.txt"}));
  std::ifstream in(vocab_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) return std::unexpected(other_error(fmt::format("read vocab: cannot read {}", vocab_path.string())));
  VISTREL_TRY(auto vocab, parse_parakeet_vocab(ss.str()));
  // The blank is the last id: without one there is nothing to decode with.
  if (vocab.empty()) return std::unexpected(other_error("read vocab: no tokens"));

  log::info(kTarget, "loading encoder from {}", encoder_path.string());
  VISTREL_TRY(auto encoder, open_onnx_model(encoder_path));
  log::info(kTarget, "loading decoder from {}", joint_path.string());
  VISTREL_TRY(auto joint, open_onnx_model(joint_path));
  log::info(kTarget, "parakeet loaded: vocab_size={}", vocab.size());

  std::unique_ptr<ParakeetModel> model(new ParakeetModel());
  auto outputs = core::onnx::collect_model_output_names(joint);
  model->sessions_ = std::make_unique<ParakeetModel::Sessions>(
      ParakeetModel::Sessions{std::move(encoder), std::move(joint), std::move(outputs)});
  model->vocab_ = std::move(vocab);
  return model;
}

std::expected<ModelTranscript, SpeechModelError> ParakeetModel::transcribe(const float* samples, std::size_t count,
                                                                           std::uint32_t sample_rate) {
  std::vector<float> audio;
  if (sample_rate == 16000) {
    audio.assign(samples, samples + count);
  } else {
    VISTREL_TRY(audio, resample_linear_16k(samples, count, sample_rate));
  }
  const auto features = parakeet_features(audio);
  const std::size_t vocab_size = vocab_.size();
  const auto blank = static_cast<std::int32_t>(vocab_size - 1);
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  Tensor enc;
  try {
    const std::int64_t feat_shape[] = {1, static_cast<std::int64_t>(kBands),
                                       static_cast<std::int64_t>(features.frames)};
    std::vector<float> feat = features.values;
    std::int64_t length = static_cast<std::int64_t>(features.frames);
    const std::int64_t len_shape[] = {1};
    Ort::Value inputs[] = {Ort::Value::CreateTensor<float>(mem, feat.data(), feat.size(), feat_shape, 3),
                           Ort::Value::CreateTensor<std::int64_t>(mem, &length, 1, len_shape, 1)};
    const char* in_names[] = {"audio_signal", "length"};
    const char* out_names[] = {"outputs"};
    auto outs = sessions_->encoder.Run(Ort::RunOptions{nullptr}, in_names, inputs, 2, out_names, 1);
    VISTREL_TRY(enc, extract_f32_tensor(outs, {"outputs"}, "outputs"));
  } catch (const Ort::Exception& e) {
    return std::unexpected(onnx_error(e.what()));
  }
  if (enc.shape.size() < 3 || enc.shape[0] < 1) {
    return std::unexpected(other_error(fmt::format(
        "encoder array: outputs of shape [{}] need [batch, features, frames]", fmt::join(enc.shape, ", "))));
  }
  const auto dim = static_cast<std::size_t>(enc.shape[enc.shape.size() - 2]);
  const auto enc_frames = static_cast<std::size_t>(enc.shape.back());

  std::vector<float> state1(2 * 640, 0.0f), state2(2 * 640, 0.0f);
  std::vector<std::int64_t> shape1(std::begin(kStateShape), std::end(kStateShape)), shape2 = shape1;
  std::int32_t last = blank;
  std::vector<std::size_t> ids, at;
  std::vector<float> frame(dim);
  const auto& out_names_all = sessions_->joint_outputs;
  std::vector<std::string> wanted;
  for (const char* n : {"outputs", "output_states_1", "output_states_2"}) {
    if (std::find(out_names_all.begin(), out_names_all.end(), n) != out_names_all.end()) wanted.emplace_back(n);
  }
  std::vector<const char*> wanted_c;
  for (const auto& w : wanted) wanted_c.push_back(w.c_str());

  std::size_t t = 0, symbols = 0;
  while (t < enc_frames) {
    for (std::size_t d = 0; d < dim; ++d) frame[d] = enc.data[d * enc_frames + t];
    std::vector<Ort::Value> outs;
    try {
      const std::int64_t frame_shape[] = {1, static_cast<std::int64_t>(dim), 1};
      const std::int64_t target_shape[] = {1, 1};
      const std::int64_t len_shape[] = {1};
      std::int32_t target = last, target_len = 1;
      Ort::Value inputs[] = {
          Ort::Value::CreateTensor<float>(mem, frame.data(), frame.size(), frame_shape, 3),
          Ort::Value::CreateTensor<std::int32_t>(mem, &target, 1, target_shape, 2),
          Ort::Value::CreateTensor<std::int32_t>(mem, &target_len, 1, len_shape, 1),
          Ort::Value::CreateTensor<float>(mem, state1.data(), state1.size(), shape1.data(), shape1.size()),
          Ort::Value::CreateTensor<float>(mem, state2.data(), state2.size(), shape2.data(), shape2.size())};
      const char* in_names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
      outs = sessions_->joint.Run(Ort::RunOptions{nullptr}, in_names, inputs, 5, wanted_c.data(), wanted_c.size());
    } catch (const Ort::Exception& e) {
      return std::unexpected(onnx_error(e.what()));
    }
    VISTREL_TRY(auto logits, extract_f32_tensor(outs, wanted, "outputs"));
    if (logits.data.empty()) return std::unexpected(other_error("extract tensor: outputs has no logits"));
    if (std::any_of(logits.data.begin(), logits.data.end(), [](float v) { return std::isnan(v); })) {
      return std::unexpected(other_error(fmt::format("joint network: logits are not numbers at frame {}", t)));
    }
    const auto choice = choose_token(logits.data, vocab_size);
    if (static_cast<std::int32_t>(choice.token) != blank) {
      // A state that is missing or not three axes keeps the previous one.
      if (auto s = extract_f32_tensor(outs, wanted, "output_states_1"); s && s->shape.size() == 3) {
        state1 = std::move(s->data);
        shape1 = std::move(s->shape);
      }
      if (auto s = extract_f32_tensor(outs, wanted, "output_states_2"); s && s->shape.size() == 3) {
        state2 = std::move(s->data);
        shape2 = std::move(s->shape);
      }
      ids.push_back(choice.token);
      at.push_back(t);
      ++symbols;
      last = static_cast<std::int32_t>(choice.token);
    }
    if (choice.duration > 0) {
      t += choice.duration;
      symbols = 0;
    } else if (static_cast<std::int32_t>(choice.token) == blank || symbols >= kMaxSymbolsPerFrame) {
      ++t;
      symbols = 0;
    }
  }

  const double step =
      enc_frames == 0 ? 0.0 : (static_cast<double>(audio.size()) / 16000.0) / static_cast<double>(enc_frames);
  ModelTranscript out;
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto piece = replace_word_marks(vocab_[ids[i]]);
    const double start = static_cast<double>(at[i]) * step;
    text += piece;
    out.pieces.push_back({std::move(piece), start, start + step});
  }
  out.text = trim(text);
  return out;
}

}  // namespace vistrel::ambrisk
