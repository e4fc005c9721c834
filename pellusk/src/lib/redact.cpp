#include <algorithm>

#include <fmt/format.h>

#include "vistrel/pellusk/lib.hpp"

namespace vistrel::pellusk {
namespace {

// Overlapping windows give overlapping spans: sort them and fold each into the one before it.
std::vector<EntitySpan> merge_spans(std::vector<EntitySpan> spans) {
  if (spans.size() < 2) return spans;
  std::stable_sort(spans.begin(), spans.end(), [](const EntitySpan& a, const EntitySpan& b) {
    return std::tie(a.start, a.end) < std::tie(b.start, b.end);
  });
  std::vector<EntitySpan> kept;
  for (const auto& s : spans) {
    if (!kept.empty() && s.start < kept.back().end) {
      kept.back().end = std::max(kept.back().end, s.end);
      continue;
    }
    kept.push_back(s);
  }
  return kept;
}

}  // namespace

std::expected<PelluskFilter, PelluskError> load_pellusk_filter(const std::filesystem::path& model_dir,
                                                               const Device& device) {
  auto encoding = redact::tokenizer::load_o200k_base();
  if (!encoding) {
    return std::unexpected(
        pellusk_error(PelluskErrorKind::Tokenizer, "load o200k_base: " + encoding.error().to_string()));
  }
  VISTREL_TRY(auto model, load_privacy_filter_model(model_dir, device));
  return PelluskFilter{std::make_shared<const PelluskModel>(std::move(model)), std::move(*encoding), 256, true};
}

std::expected<PelluskFilter, PelluskError> PelluskFilter::from_dir(const std::filesystem::path& model_dir,
                                                                   const Device& device) {
  return load_pellusk_filter(model_dir, device);
}

std::expected<PelluskTextResult, PelluskError> pellusk_redact_text(const PelluskFilter& filter, std::string_view text) {
  auto ids = filter.encoding.encode_with_special(text);
  if (!ids) return std::unexpected(pellusk_error(PelluskErrorKind::Tokenizer, ids.error().to_string()));
  std::vector<TokenOffset> offsets;
  offsets.reserve(ids->size());
  std::size_t cursor = 0;
  for (auto id : *ids) {
    auto bytes = filter.encoding.token_bytes(id);
    const std::size_t len = bytes ? bytes->size() : 0;
    offsets.push_back({cursor, cursor + len});
    cursor += len;
  }
  if (cursor != text.size()) {
    return std::unexpected(pellusk_error(
        PelluskErrorKind::Tokenizer,
        fmt::format("tokenizer offset cursor desync: {} bytes consumed but input is {} bytes — unpaired surrogate or "
                    "special-token in the input?",
                    cursor, text.size())));
  }
  PelluskTextResult result{std::string(text), std::string(text), {}};
  if (ids->empty()) return result;
  if (filter.model == nullptr) return std::unexpected(tensor_error("no model loaded"));
  VISTREL_TRY_VOID(check_device(filter.model->device));

  // Windows of max_tokens overlapping by kWindowOverlap, so that no token goes unclassified.
  const std::size_t n = ids->size();
  const std::size_t window = std::max<std::size_t>(filter.max_tokens, 1);
  const std::size_t overlap = std::min(window / 4, kWindowOverlap);
  const std::size_t step = std::max<std::size_t>(window - overlap, 1);
  std::vector<EntitySpan> spans;
  for (std::size_t s = 0;; s += step) {
    const std::size_t len = std::min(window, n - s);
    TokenIds input{{1, len}, {}};
    input.values.assign(ids->begin() + static_cast<std::ptrdiff_t>(s),
                        ids->begin() + static_cast<std::ptrdiff_t>(s + len));
    Tensor mask = Tensor::from_values({1, len}, std::vector<float>(len, 1.0f));
    VISTREL_TRY(auto logits, forward(*filter.model, input, mask));
    const std::size_t labels = logits.dim(2);
    auto found = bioes_decode(logits.values(), labels, std::span(offsets).subspan(s, len), filter.use_viterbi);
    spans.insert(spans.end(), found.begin(), found.end());
    if (s + window >= n) break;
  }
  spans = merge_spans(std::move(spans));
  snap_spans_to_char_boundaries(spans, text);
  trim_span_whitespace(spans, text);
  result.redacted = render_redacted_text(text, spans);
  result.spans = std::move(spans);
  return result;
}

std::expected<std::vector<PelluskTextResult>, PelluskError> pellusk_redact_batch(
    const PelluskFilter& filter, const std::vector<std::string>& texts) {
  std::vector<PelluskTextResult> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    VISTREL_TRY(auto r, pellusk_redact_text(filter, t));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vistrel::pellusk
