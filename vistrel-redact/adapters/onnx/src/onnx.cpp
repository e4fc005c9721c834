#include "vistrel/redact/onnx.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnxruntime_cxx_api.h>

#include "vistrel/core/json_reader.hpp"
#include "vistrel/core/onnx/session.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::redact {

namespace fs = std::filesystem;

namespace {

RedactError runtime_error(std::string message) { return RedactError{RedactError::Runtime{std::move(message)}, {}}; }
RedactError unavailable(std::string message) { return RedactError{RedactError::Unavailable{std::move(message)}, {}}; }

std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  auto os_error = [] { return fmt::format("{} (os error {})", std::strerror(errno), errno); };
  if (!f) return std::unexpected(os_error());
  std::string out;
  char buf[65536];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return std::unexpected(os_error());
  return out;
}

// An unsigned decimal with an optional leading "+", no larger than `max`.
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return v;
}

// The last member `key` of a top-level object, kept as raw text; nullopt when the document is
// no object or has no such member. Any syntax error is returned.
std::expected<std::optional<core::JsonRawValue>, core::JsonError> last_member(core::JsonReader& r,
                                                                              std::string_view key) {
  std::optional<core::JsonRawValue> found;
  VISTREL_TRY(const auto kind, r.peek_kind());
  if (kind != core::JsonValueKind::object) {
    VISTREL_TRY_VOID(r.skip_value());
  } else {
    VISTREL_TRY_VOID(r.begin_object());
    while (true) {
      VISTREL_TRY(const auto k, r.next_key());
      if (!k) break;
      if (*k == key) {
        VISTREL_TRY(found, r.read_raw_value());
      }
    }
  }
  VISTREL_TRY_VOID(r.finish());
  return found;
}

// A non-negative integer within 32 bits, or nullopt for any other value (consumed either way).
std::expected<std::optional<std::uint32_t>, core::JsonError> read_u32_value(core::JsonReader& r) {
  VISTREL_TRY(const auto kind, r.peek_kind());
  if (kind != core::JsonValueKind::number) {
    VISTREL_TRY_VOID(r.skip_value());
    return std::nullopt;
  }
  VISTREL_TRY(const auto n, r.read_number());
  if (n.kind != core::JsonNumber::Kind::unsigned_integer || n.u > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(n.u);
}

constexpr std::size_t kMaxLabelId = 65'535;

struct SuffixRow {
  std::string_view suffix;
  RedactionCategory category;
};
constexpr std::array<SuffixRow, 13> kSuffixes = {{
    {"private_person", RedactionCategory::Person},
    {"private_email", RedactionCategory::Email},
    {"private_phone", RedactionCategory::Phone},
    {"private_address", RedactionCategory::Address},
    {"private_url", RedactionCategory::Url},
    {"private_company", RedactionCategory::Company},
    {"private_repo", RedactionCategory::Repo},
    {"private_handle", RedactionCategory::Handle},
    {"private_channel", RedactionCategory::Channel},
    {"private_id", RedactionCategory::Id},
    {"private_date", RedactionCategory::Date},
    {"secret", RedactionCategory::Secret},
    {"private_sensitive", RedactionCategory::Sensitive},
}};

int intra_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : static_cast<int>(std::min(n, 8u));
}

}  // namespace

std::expected<std::optional<OnnxRemap>, RedactError> read_remap_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = read_text(path);
  if (!text) return std::unexpected(runtime_error("read remap: " + text.error()));
  core::JsonReader r(*text);
  auto remap_raw = last_member(r, "remap");
  if (!remap_raw) return std::unexpected(runtime_error("parse remap: " + remap_raw.error().to_string()));
  core::JsonReader again(*text);
  auto unk_raw = last_member(again, "unk_new");
  if (!unk_raw) return std::unexpected(runtime_error("parse remap: " + unk_raw.error().to_string()));

  auto kind_of = [](const core::JsonRawValue& v) {
    core::JsonReader k(v);
    auto kind = k.peek_kind();
    return kind ? std::optional<core::JsonValueKind>(*kind) : std::nullopt;
  };
  if (!*remap_raw || kind_of(**remap_raw) != core::JsonValueKind::object)
    return std::unexpected(runtime_error("remap.json has no remap object"));

  OnnxRemap out;
  core::JsonReader m(**remap_raw);
  std::optional<RedactError> failed;
  auto walked = core::for_each_json_member(
      m, [&](core::JsonReader& rd, std::string_view key) -> std::expected<void, core::JsonError> {
        const auto id = parse_decimal(key, std::numeric_limits<std::uint32_t>::max());
        if (!id) {
          failed = runtime_error(fmt::format("remap key {}: {}", key, id.error()));
          return std::unexpected(core::JsonError{});
        }
        VISTREL_TRY(const auto value, read_u32_value(rd));
        if (!value) {
          failed = runtime_error(fmt::format("remap[{}] not a u64", key));
          return std::unexpected(core::JsonError{});
        }
        out.remap.insert_or_assign(static_cast<std::uint32_t>(*id), *value);
        return {};
      });
  if (failed) return std::unexpected(std::move(*failed));
  if (!walked) return std::unexpected(runtime_error("parse remap: " + walked.error().to_string()));

  if (!*unk_raw) return std::unexpected(runtime_error("remap.json has no unk_new"));
  core::JsonReader u(**unk_raw);
  auto unk = read_u32_value(u);
  if (!unk || !*unk) return std::unexpected(runtime_error("remap.json has no unk_new"));
  out.unk_new = **unk;
  return out;
}

std::expected<std::vector<std::string>, RedactError> read_id2label_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(runtime_error("read config: " + text.error()));
  core::JsonReader r(*text);
  auto raw = last_member(r, "id2label");
  if (!raw) return std::unexpected(runtime_error("parse config: " + raw.error().to_string()));
  if (!*raw) return std::unexpected(runtime_error("config.json has no id2label"));
  core::JsonReader m(**raw);
  if (auto kind = m.peek_kind(); !kind || *kind != core::JsonValueKind::object)
    return std::unexpected(runtime_error("config.json has no id2label"));

  std::map<std::size_t, std::string> labels;
  std::optional<RedactError> failed;
  auto walked = core::for_each_json_member(
      m, [&](core::JsonReader& rd, std::string_view key) -> std::expected<void, core::JsonError> {
        const auto id = parse_decimal(key, std::numeric_limits<std::uint64_t>::max());
        if (!id) {
          failed = runtime_error(fmt::format("id key {}: {}", key, id.error()));
          return std::unexpected(core::JsonError{});
        }
        // The list is as long as the largest id: a huge id would ask for that much memory.
        if (*id > kMaxLabelId) {
          failed = runtime_error(fmt::format("id key {}: label id too large", key));
          return std::unexpected(core::JsonError{});
        }
        VISTREL_TRY(const auto kind, rd.peek_kind());
        if (kind != core::JsonValueKind::string) {
          failed = runtime_error(fmt::format("id2label[{}] not string", *id));
          return std::unexpected(core::JsonError{});
        }
        VISTREL_TRY(auto label, rd.read_string());
        labels.insert_or_assign(static_cast<std::size_t>(*id), std::move(label));
        return {};
      });
  if (failed) return std::unexpected(std::move(*failed));
  if (!walked) return std::unexpected(runtime_error("parse config: " + walked.error().to_string()));

  std::vector<std::string> out(labels.empty() ? 1 : labels.rbegin()->first + 1, "O");
  for (auto& [id, label] : labels) out[id] = std::move(label);
  return out;
}

std::optional<RedactionCategory> bio_suffix_category(std::string_view suffix) {
  for (const auto& row : kSuffixes)
    if (row.suffix == suffix) return row.category;
  return std::nullopt;
}

std::vector<RedactionSpan> decode_bio_spans(std::string_view text, std::span<const std::uint32_t> label_ids,
                                            std::span<const std::pair<std::size_t, std::size_t>> ranges,
                                            const std::vector<std::string>& id2label) {
  std::vector<RedactionSpan> spans;
  struct Open {
    RedactionCategory category;
    std::size_t start, end;
  };
  std::optional<Open> open;
  auto close = [&] {
    if (open && open->start < open->end && open->end <= text.size())
      spans.push_back(RedactionSpan{std::string(text.substr(open->start, open->end - open->start)), std::nullopt,
                                    open->start, open->end, open->category});
    open.reset();
  };
  for (std::size_t j = 0; j < label_ids.size(); ++j) {
    if (j >= ranges.size() || ranges[j].first == ranges[j].second) continue;
    const std::string_view label = label_ids[j] < id2label.size() ? std::string_view(id2label[label_ids[j]]) : "O";
    if (label.size() <= 1) {
      close();
      continue;
    }
    const auto dash = label.find('-');
    const auto category =
        dash == 1 && (label[0] == 'B' || label[0] == 'I') ? bio_suffix_category(label.substr(2)) : std::nullopt;
    if (!category) {
      close();
      continue;
    }
    if (!open || open->category != *category) {
      close();
      open = Open{*category, ranges[j].first, ranges[j].second};
    }
    open->end = ranges[j].second;
  }
  close();
  return spans;
}

std::vector<RedactionSpan> merge_overlapping_spans(std::string_view text, std::vector<RedactionSpan> spans) {
  if (spans.size() <= 1) return spans;
  std::stable_sort(spans.begin(), spans.end(), [](const RedactionSpan& a, const RedactionSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<RedactionSpan> kept;
  for (RedactionSpan& s : spans) {
    if (!kept.empty() && s.start < kept.back().end) {
      RedactionSpan& k = kept.back();
      if (s.end > k.end) {
        k.end = s.end;
        k.text = std::string(text.substr(k.start, k.end - k.start));
      }
      continue;
    }
    kept.push_back(std::move(s));
  }
  return kept;
}

std::vector<TokenWindow> token_windows(const tokenizer::Encoding& e, std::size_t max_len) {
  const std::size_t window = std::max<std::size_t>(max_len, 3);
  const std::size_t n = e.size();
  std::vector<TokenWindow> out;
  if (n <= window) {
    out.push_back({e.ids, std::vector<std::uint32_t>(e.attention_mask.begin(), e.attention_mask.end()), e.offsets});
    return out;
  }
  const std::size_t inner = n - 2;
  const std::size_t body = window - 2;
  const std::size_t overlap = std::min<std::size_t>(body / 4, 48);
  const std::size_t step = std::max<std::size_t>(body - overlap, 1);
  for (std::size_t s = 0;; s += step) {
    const std::size_t len = std::min(body, inner - s);
    TokenWindow w;
    w.ids.reserve(len + 2);
    w.ids.push_back(e.ids.front());
    w.ids.insert(w.ids.end(), e.ids.begin() + static_cast<std::ptrdiff_t>(1 + s),
                 e.ids.begin() + static_cast<std::ptrdiff_t>(1 + s + len));
    w.ids.push_back(e.ids.back());
    w.mask.assign(len + 2, 1);
    w.ranges.emplace_back(0, 0);
    w.ranges.insert(w.ranges.end(), e.offsets.begin() + static_cast<std::ptrdiff_t>(1 + s),
                    e.offsets.begin() + static_cast<std::ptrdiff_t>(1 + s + len));
    w.ranges.emplace_back(0, 0);
    out.push_back(std::move(w));
    if (s + body >= inner) break;
  }
  return out;
}

struct OnnxRedactor::Session {
  Ort::Session session;
  std::vector<std::string> outputs;
};

OnnxRedactor::OnnxRedactor(tokenizer::Tokenizer tokenizer, fs::path dir, fs::path file, std::size_t max_len,
                           std::vector<std::string> id2label, std::unique_ptr<Session> session,
                           std::optional<OnnxRemap> remap)
    : tokenizer_(std::move(tokenizer)),
      model_dir_(std::move(dir)),
      model_file_(std::move(file)),
      max_len_(max_len),
      id2label_(std::move(id2label)),
      session_(std::move(session)),
      remap_(std::move(remap)) {}

OnnxRedactor::~OnnxRedactor() = default;

std::expected<std::unique_ptr<OnnxRedactor>, RedactError> OnnxRedactor::load(const fs::path& dir,
                                                                             const std::optional<fs::path>& model_file,
                                                                             std::size_t max_len) {
  std::error_code ec;
  fs::path model;
  if (model_file) {
    model = dir / *model_file;
  } else {
    model = dir / "model_quantized.onnx";
    if (!fs::exists(model, ec)) model = dir / "model.onnx";
  }
  if (!fs::exists(model, ec))
    return std::unexpected(unavailable(fmt::format("ONNX model not found at {}", model.string())));
  const fs::path tok_path = dir / "tokenizer.json";
  if (!fs::exists(tok_path, ec))
    return std::unexpected(unavailable(fmt::format("tokenizer not found at {}", tok_path.string())));
  const fs::path config = dir / "config.json";
  if (!fs::exists(config, ec))
    return std::unexpected(unavailable(fmt::format("config.json not found at {}", config.string())));

  VISTREL_TRY(auto id2label, read_id2label_file(config));

  auto tok = tokenizer::Tokenizer::from_file(tok_path);
  if (!tok) return std::unexpected(runtime_error(fmt::format("tokenizer load {}: {}", tok_path.string(), tok.error())));
  // The windows keep the first and last token of the encoding as their own ends.
  if (tok->special_tokens_around_single() != std::pair<std::size_t, std::size_t>{1, 1})
    return std::unexpected(runtime_error(
        fmt::format("tokenizer load {}: windowing needs one special token at each end", tok_path.string())));
  tok->disable_truncation();

  auto session = core::onnx::create_model_session(model, {.intra_op = intra_threads(), .inter_op = 1});
  if (!session) {
    if (session.error().kind == core::onnx::OnnxErrorKind::aborted)
      return std::unexpected(runtime_error(session.error().message));
    return std::unexpected(runtime_error("ort session: " + session.error().message));
  }
  auto held = std::make_unique<Session>(Session{std::move(*session), {}});
  held->outputs = core::onnx::collect_model_output_names(held->session);

  VISTREL_TRY(auto remap, read_remap_file(dir / "remap.json"));
  return std::unique_ptr<OnnxRedactor>(new OnnxRedactor(std::move(*tok), dir, std::move(model), max_len,
                                                        std::move(id2label), std::move(held), std::move(remap)));
}

std::expected<std::vector<std::uint32_t>, RedactError> OnnxRedactor::run_token_classifier(
    std::span<const std::uint32_t> ids, std::span<const std::uint32_t> mask) {
  const std::size_t n = ids.size();
  std::vector<std::int64_t> ids64(n), mask64(mask.begin(), mask.end());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t id = ids[i];
    if (remap_) {
      const auto it = remap_->remap.find(id);
      id = it != remap_->remap.end() ? it->second : remap_->unk_new;
    }
    ids64[i] = id;
  }
  if (mask64.size() != n)
    return std::unexpected(
        runtime_error(fmt::format("mask shape: {} mask values for the shape [1, {}]", mask64.size(), n)));
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(n)};

  std::lock_guard lock(session_lock_);
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<Ort::Value, 2> inputs{Ort::Value{nullptr}, Ort::Value{nullptr}};
  try {
    inputs[0] = Ort::Value::CreateTensor<std::int64_t>(mem, ids64.data(), n, shape.data(), shape.size());
  } catch (const Ort::Exception& e) {
    return std::unexpected(runtime_error(fmt::format("ids tensor: {}", e.what())));
  }
  try {
    inputs[1] = Ort::Value::CreateTensor<std::int64_t>(mem, mask64.data(), n, shape.data(), shape.size());
  } catch (const Ort::Exception& e) {
    return std::unexpected(runtime_error(fmt::format("mask tensor: {}", e.what())));
  }
  constexpr std::array<const char*, 2> kInputs{"input_ids", "attention_mask"};
  std::vector<const char*> outputs;
  for (const auto& o : session_->outputs) outputs.push_back(o.c_str());
  std::vector<Ort::Value> results;
  try {
    ++runs_;
    results = session_->session.Run(Ort::RunOptions{nullptr}, kInputs.data(), inputs.data(), inputs.size(),
                                    outputs.data(), outputs.size());
  } catch (const Ort::Exception& e) {
    return std::unexpected(runtime_error(fmt::format("session.run: {}", e.what())));
  }
  const auto at = std::find(session_->outputs.begin(), session_->outputs.end(), "logits");
  if (at == session_->outputs.end()) return std::unexpected(runtime_error("no logits output"));
  const Ort::Value& logits = results[static_cast<std::size_t>(at - session_->outputs.begin())];

  std::vector<std::uint32_t> labels;
  try {
    if (!logits.IsTensor()) return std::unexpected(runtime_error("extract logits: the output is not a tensor"));
    const auto info = logits.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return std::unexpected(runtime_error(
          fmt::format("extract logits: element type {} is not f32", static_cast<int>(info.GetElementType()))));
    const auto dims = info.GetShape();
    if (dims.size() != 3 || dims[0] < 1 || dims[1] < 0 || dims[2] < 0)
      return std::unexpected(
          runtime_error(fmt::format("extract logits: shape [{}] is not [1, n, L]", fmt::join(dims, ", "))));
    const auto rows = static_cast<std::size_t>(dims[1]);
    const auto width = static_cast<std::size_t>(dims[2]);
    const float* v = logits.GetTensorData<float>();  // batch element 0 comes first
    labels.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      std::size_t best = 0;
      for (std::size_t c = 1; c < width; ++c)
        if (v[r * width + c] > v[r * width + best]) best = c;
      labels.push_back(static_cast<std::uint32_t>(best));
    }
  } catch (const Ort::Exception& e) {
    return std::unexpected(runtime_error(fmt::format("extract logits: {}", e.what())));
  }
  return labels;
}

std::expected<RedactionOutput, RedactError> OnnxRedactor::redact_one(const std::string& text) {
  if (text.empty()) return RedactionOutput{};
  auto enc = tokenizer_.encode(text, true);
  if (!enc) return std::unexpected(runtime_error(fmt::format("tokenize: {}", enc.error())));
  std::vector<RedactionSpan> spans;
  for (const TokenWindow& w : token_windows(*enc, max_len_)) {
    VISTREL_TRY(const auto labels, run_token_classifier(w.ids, w.mask));
    auto found = decode_bio_spans(text, labels, w.ranges, id2label_);
    spans.insert(spans.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  spans = merge_overlapping_spans(text, std::move(spans));
  RedactionOutput out;
  out.input = text;
  out.redacted = render_with_placeholders(text, spans);
  out.spans = std::move(spans);
  return out;
}

std::expected<std::vector<RedactionOutput>, RedactError> OnnxRedactor::redact_batch_blocking(
    const std::vector<std::string>& texts) {
  std::vector<RedactionOutput> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    VISTREL_TRY(auto one, redact_one(t));
    out.push_back(std::move(one));
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> OnnxRedactor::redact_batch(
    std::vector<std::string> texts) {
  if (texts.empty()) co_return std::vector<RedactionOutput>{};
  auto job = [this, &texts] { return redact_batch_blocking(texts); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace vistrel::redact
