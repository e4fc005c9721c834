#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/redact/onnx.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::redact {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Cat = RedactionCategory;

fs::path fixtures() {
  const char* dir = std::getenv("VISTREL_REDACT_FIXTURES");
  return dir ? fs::path(dir) : fs::path("build/fixtures");
}

std::string message_of(const RedactError& e) {
  return std::visit(
      [](const auto& k) -> std::string {
        if constexpr (requires { k.message; }) {
          return k.message;
        } else {
          return k.body;
        }
      },
      e.kind);
}

void write(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// A copy of the fixture model folder that a case may change.
struct Folder {
  testing::TempDir tmp{"onnx-redactor"};
  fs::path dir = tmp.path() / "model";
  Folder() {
    fs::create_directories(dir);
    for (const char* f : {"model.onnx", "tokenizer.json", "config.json"})
      fs::copy_file(fixtures() / "onnx_redactor" / f, dir / f);
  }
  std::string path(std::string_view f) const { return (dir / f).string(); }
  void put(std::string_view f, std::string_view text) const { write(dir / f, text); }
  void remove(std::string_view f) const { fs::remove(dir / f); }
  void model_from(std::string_view fixture) const {
    fs::copy_file(fixtures() / "models" / fixture, dir / "model.onnx", fs::copy_options::overwrite_existing);
  }
};

std::unique_ptr<OnnxRedactor> load_ok(const Folder& f, std::size_t max_len = 256) {
  auto r = OnnxRedactor::load(f.dir, std::nullopt, max_len);
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

std::uint32_t id_of(const OnnxRedactor& r, std::string_view token) {
  const auto id = r.tokenizer().token_to_id(token);
  if (!id) throw std::runtime_error(fmt::format("no token {}", token));
  return *id;
}

struct LoadCase {
  const char* what;
  std::function<void(Folder&)> change;
  bool unavailable;
  std::function<std::string(const Folder&)> message;  // exact, or a prefix when it ends with "…"
};

std::function<std::string(const Folder&)> text(std::string s) {
  return [s](const Folder&) { return s; };
}

TEST(OnnxRedactor, EachLoadFailureHasItsText) {
  const std::string tok_prefix = "tokenizer load ";
  const std::vector<LoadCase> cases = {
      {"no model", [](Folder& f) { f.remove("model.onnx"); }, true,
       [](const Folder& f) { return "ONNX model not found at " + f.path("model.onnx"); }},
      {"no tokenizer", [](Folder& f) { f.remove("tokenizer.json"); }, true,
       [](const Folder& f) { return "tokenizer not found at " + f.path("tokenizer.json"); }},
      {"no config", [](Folder& f) { f.remove("config.json"); }, true,
       [](const Folder& f) { return "config.json not found at " + f.path("config.json"); }},
      {"config unreadable", [](Folder& f) { f.remove("config.json"), fs::create_directory(f.dir / "config.json"); },
       false, text("read config: Is a directory (os error 21)")},
      {"config not json", [](Folder& f) { f.put("config.json", "{\"id2label\": "); }, false, text("parse config: …")},
      {"no id2label", [](Folder& f) { f.put("config.json", R"({"label2id": {}})"); }, false,
       text("config.json has no id2label")},
      {"id2label not an object", [](Folder& f) { f.put("config.json", R"({"id2label": ["O"]})"); }, false,
       text("config.json has no id2label")},
      {"config an array", [](Folder& f) { f.put("config.json", "[]"); }, false, text("config.json has no id2label")},
      {"negative id", [](Folder& f) { f.put("config.json", R"({"id2label": {"-1": "O"}})"); }, false,
       text("id key -1: invalid digit found in string")},
      {"fraction id", [](Folder& f) { f.put("config.json", R"({"id2label": {"1.5": "O"}})"); }, false,
       text("id key 1.5: invalid digit found in string")},
      {"empty id", [](Folder& f) { f.put("config.json", R"({"id2label": {"": "O"}})"); }, false,
       text("id key : cannot parse integer from empty string")},
      {"id past u64", [](Folder& f) { f.put("config.json", R"({"id2label": {"18446744073709551616": "O"}})"); }, false,
       text("id key 18446744073709551616: number too large to fit in target type")},
      {"id too large for a list", [](Folder& f) { f.put("config.json", R"({"id2label": {"65536": "O"}})"); }, false,
       text("id key 65536: label id too large")},
      {"label a number", [](Folder& f) { f.put("config.json", R"({"id2label": {"0": "O", "+3": 7}})"); }, false,
       text("id2label[3] not string")},
      {"tokenizer not json", [](Folder& f) { f.put("tokenizer.json", "{"); }, false,
       [&](const Folder& f) { return tok_prefix + f.path("tokenizer.json") + ": …"; }},
      {"tokenizer unsupported",
       [](Folder& f) { f.put("tokenizer.json", R"({"normalizer": {"type": "Precompiled"}, "model": {}})"); }, false,
       [&](const Folder& f) {
         return tok_prefix + f.path("tokenizer.json") + ": unsupported normalizer 'Precompiled'";
       }},
      {"tokenizer without specials",
       [](Folder& f) { f.put("tokenizer.json", R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0}}})"); }, false,
       [&](const Folder& f) {
         return tok_prefix + f.path("tokenizer.json") + ": windowing needs one special token at each end";
       }},
      {"model not onnx", [](Folder& f) { f.put("model.onnx", "not a model"); }, false, text("ort session: …")},
      {"remap unreadable", [](Folder& f) { fs::create_directory(f.dir / "remap.json"); }, false,
       text("read remap: Is a directory (os error 21)")},
      {"remap not json", [](Folder& f) { f.put("remap.json", "{\"remap\""); }, false, text("parse remap: …")},
      {"no remap object", [](Folder& f) { f.put("remap.json", R"({"remap": [1], "unk_new": 0})"); }, false,
       text("remap.json has no remap object")},
      {"remap key not a number", [](Folder& f) { f.put("remap.json", R"({"remap": {"a": 1}, "unk_new": 0})"); }, false,
       text("remap key a: invalid digit found in string")},
      {"remap key past u32", [](Folder& f) { f.put("remap.json", R"({"remap": {"4294967296": 1}, "unk_new": 0})"); },
       false, text("remap key 4294967296: number too large to fit in target type")},
      {"remap value negative", [](Folder& f) { f.put("remap.json", R"({"remap": {"1": -1}, "unk_new": 0})"); }, false,
       text("remap[1] not a u64")},
      {"remap value fraction", [](Folder& f) { f.put("remap.json", R"({"remap": {"1": 2.5}, "unk_new": 0})"); }, false,
       text("remap[1] not a u64")},
      {"remap value past u32", [](Folder& f) { f.put("remap.json", R"({"remap": {"1": 4294967296}, "unk_new": 0})"); },
       false, text("remap[1] not a u64")},
      {"no unk_new", [](Folder& f) { f.put("remap.json", R"({"remap": {"1": 2}})"); }, false,
       text("remap.json has no unk_new")},
      {"unk_new negative", [](Folder& f) { f.put("remap.json", R"({"remap": {}, "unk_new": -1})"); }, false,
       text("remap.json has no unk_new")},
      // A model id must fit the 32 bits it is stored in; a larger one is refused, not cut.
      {"unk_new past u32", [](Folder& f) { f.put("remap.json", R"({"remap": {}, "unk_new": 4294967296})"); }, false,
       text("remap.json has no unk_new")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    c.change(f);
    auto r = OnnxRedactor::load(f.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::holds_alternative<RedactError::Unavailable>(r.error().kind), c.unavailable) << r.error().to_string();
    EXPECT_EQ(std::holds_alternative<RedactError::Runtime>(r.error().kind), !c.unavailable);
    std::string want = c.message(f);
    const std::string got = message_of(r.error());
    if (want.ends_with("…")) {
      want.resize(want.size() - std::string_view("…").size());
      EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(OnnxRedactor, LoadReportsTheFirstFailureInStepOrder) {
  Folder f;
  f.put("config.json", "{");
  f.put("tokenizer.json", "{");
  f.put("model.onnx", "no");
  f.put("remap.json", "{");
  const std::vector<std::string> order = {"parse config: ", "tokenizer load ", "ort session: ", "parse remap: "};
  const std::vector<std::function<void()>> fixes = {
      [&] {
        fs::copy_file(fixtures() / "onnx_redactor" / "config.json", f.dir / "config.json",
                      fs::copy_options::overwrite_existing);
      },
      [&] {
        fs::copy_file(fixtures() / "onnx_redactor" / "tokenizer.json", f.dir / "tokenizer.json",
                      fs::copy_options::overwrite_existing);
      },
      [&] { f.model_from("../onnx_redactor/model.onnx"); },
      [&] { f.remove("remap.json"); },
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto r = OnnxRedactor::load(f.dir);
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(message_of(r.error()).starts_with(order[i])) << message_of(r.error());
    fixes[i]();
  }
  EXPECT_TRUE(OnnxRedactor::load(f.dir));
}

TEST(OnnxRedactor, ModelFileChoice) {
  Folder f;
  fs::copy_file(f.dir / "model.onnx", f.dir / "model_quantized.onnx");
  EXPECT_EQ(load_ok(f)->model_file(), f.dir / "model_quantized.onnx");
  f.remove("model_quantized.onnx");
  EXPECT_EQ(load_ok(f)->model_file(), f.dir / "model.onnx");
  fs::rename(f.dir / "model.onnx", f.dir / "custom.onnx");
  auto named = OnnxRedactor::load(f.dir, fs::path("custom.onnx"));
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ((*named)->model_file(), f.dir / "custom.onnx");
  auto missing = OnnxRedactor::load(f.dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(message_of(missing.error()), "ONNX model not found at " + f.path("model.onnx"));
}

TEST(OnnxRedactor, LabelListsAndRemapFiles) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> labels = {
      {R"({"id2label": {"0": "O", "2": "B-secret"}})", {"O", "O", "B-secret"}},
      {R"({"id2label": {"0": "x", "5": "y"}})", {"x", "O", "O", "O", "O", "y"}},
      {R"({"id2label": {"+1": "B-secret"}})", {"O", "B-secret"}},
      {R"({"id2label": {}})", {"O"}},
      {R"({"id2label": {"1": "a", "+1": "b"}, "id2label": {"1": "c", "+1": "d"}})", {"O", "d"}},
  };
  testing::TempDir tmp;
  for (const auto& [config, want] : labels) {
    SCOPED_TRACE(config);
    write(tmp.path() / "config.json", config);
    auto got = read_id2label_file(tmp.path() / "config.json");
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, want);
  }
  auto absent = read_remap_file(tmp.path() / "remap.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  write(tmp.path() / "remap.json", R"({"remap": {"1": 7, "+2": 8, "1": 9}, "unk_new": 3})");
  auto remap = read_remap_file(tmp.path() / "remap.json");
  ASSERT_TRUE(remap && *remap) << remap.error().to_string();
  EXPECT_EQ((*remap)->remap, (std::unordered_map<std::uint32_t, std::uint32_t>{{1, 9}, {2, 8}}));
  EXPECT_EQ((*remap)->unk_new, 3u);
}

struct Span {
  Cat category;
  std::size_t start, end;
  std::string text;
  friend bool operator==(const Span&, const Span&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Span& s) {
    return os << "{" << category_name(s.category) << " " << s.start << ".." << s.end << " '" << s.text << "'}";
  }
};
std::vector<Span> spans_of(const std::vector<RedactionSpan>& v) {
  std::vector<Span> out;
  for (const auto& s : v) {
    EXPECT_FALSE(s.subtype);
    out.push_back({s.category, s.start, s.end, s.text});
  }
  return out;
}

TEST(OnnxRedactor, RedactsWithTheFixtureModel) {
  Folder f;
  auto r = load_ok(f);
  EXPECT_EQ(r->name(), "v45_phase5_pruned");
  EXPECT_EQ(r->version(), 5u);
  EXPECT_FALSE(r->tokenizer().truncation());
  struct Case {
    std::string text;
    std::vector<Span> spans;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"call ana today", {{Cat::Person, 5, 8, "ana"}, {Cat::Date, 9, 14, "today"}}, "call [PERSON] [DATE]"},
      // B then I of one category, and B then B: one span each, the gap between included.
      {"Bob  Smith said", {{Cat::Person, 0, 10, "Bob  Smith"}}, "[PERSON] said"},
      {"mail mail", {{Cat::Email, 0, 9, "mail mail"}}, "[EMAIL]"},
      {"ana bob today", {{Cat::Person, 0, 7, "ana bob"}, {Cat::Date, 8, 13, "today"}}, "[PERSON] [DATE]"},
      // Equal logits at labels 3 and 5: the lower id, B-private_email.
      {"tie", {{Cat::Email, 0, 3, "tie"}}, "[EMAIL]"},
      // A continuation token inside a word: "anna" is a ##n ##na, only the last I-private_person.
      {"anna x", {{Cat::Person, 2, 4, "na"}}, "an[PERSON] x"},
      {"東京", {{Cat::Address, 3, 6, "京"}}, "東[ADDRESS]"},
      {"nothing here", {}, "nothing here"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  auto out = r->redact_batch_blocking(texts);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ((*out)[i].input, cases[i].text);
    EXPECT_EQ(spans_of((*out)[i].spans), cases[i].spans);
    EXPECT_EQ((*out)[i].redacted, cases[i].redacted);
  }
  EXPECT_EQ(r->model_runs(), cases.size());

  // An empty text is answered without a model run.
  auto empty = r->redact_batch_blocking({""});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)[0], RedactionOutput{});
  EXPECT_EQ(r->model_runs(), cases.size());
}

TEST(OnnxRedactor, BatchesOnTheRuntime) {
  Folder f;
  auto r = load_ok(f);
  auto rt = runtime::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  auto none = (*rt)->block_on(r->redact_batch({}));
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE(none->value().empty());
  EXPECT_EQ(r->model_runs(), 0u);

  // Concurrent batches share the one session.
  auto many = (*rt)->block_on([](OnnxRedactor& red) -> boost::asio::awaitable<std::size_t> {
    std::vector<runtime::JoinHandle<std::expected<std::vector<RedactionOutput>, RedactError>>> hs;
    for (int i = 0; i < 6; ++i) hs.push_back(runtime::spawn("batch", red.redact_batch({"call ana", "today bob"})));
    std::size_t spans = 0;
    for (auto& h : hs) {
      auto got = co_await h.join();
      if (got && *got)
        for (const auto& o : got->value()) spans += o.spans.size();
    }
    co_return spans;
  }(*r));
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, 18u);  // one span in the first text, two in the second
  EXPECT_EQ(r->model_runs(), 12u);

  auto one = (*rt)->block_on(r->redact("call ana"));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(one->value().redacted, "call [PERSON]");
}

TEST(OnnxRedactor, RemapTranslatesIdsBeforeTheModel) {
  Folder f;
  std::uint32_t call = 0, ana = 0, today = 0;
  {
    auto plain = load_ok(f);
    call = id_of(*plain, "call");
    ana = id_of(*plain, "ana");
    today = id_of(*plain, "today");
  }
  // ana becomes call (outside); everything else, call and the specials too, today (a date).
  f.put("remap.json", fmt::format(R"({{"remap": {{"{}": {}}}, "unk_new": {}}})", ana, call, today));
  auto r = load_ok(f);
  ASSERT_TRUE(r->remap());
  auto out = r->redact_batch_blocking({"call ana today"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(spans_of((*out)[0].spans), (std::vector<Span>{{Cat::Date, 0, 4, "call"}, {Cat::Date, 9, 14, "today"}}));
  auto labels =
      r->run_token_classifier(std::vector<std::uint32_t>{call, ana, today}, std::vector<std::uint32_t>{1, 1, 1});
  ASSERT_TRUE(labels);
  const auto date = static_cast<std::uint32_t>(std::find(r->id2label().begin(), r->id2label().end(), "B-private_date") -
                                               r->id2label().begin());
  EXPECT_EQ(*labels, (std::vector<std::uint32_t>{date, 0, date}));
}

TEST(OnnxRedactor, ModelRunFailuresFailTheWholeBatch) {
  struct Case {
    const char* model;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"bad_input.onnx", "session.run: "},
      {"no_logits.onnx", "no logits output"},
      {"int_logits.onnx", "extract logits: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Folder f;
    f.model_from(c.model);
    auto r = load_ok(f);
    auto out = r->redact_batch_blocking({"call", "ana"});
    ASSERT_FALSE(out);
    EXPECT_TRUE(std::holds_alternative<RedactError::Runtime>(out.error().kind));
    EXPECT_TRUE(message_of(out.error()).starts_with(c.prefix)) << message_of(out.error());
  }
  Folder f;
  auto r = load_ok(f);
  auto bad = r->redact_batch_blocking({"call ana", "ana \xC3"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_of(bad.error()), "tokenize: the text is not valid UTF-8");
  auto mask = r->run_token_classifier(std::vector<std::uint32_t>{1, 2}, std::vector<std::uint32_t>{1});
  ASSERT_FALSE(mask);
  EXPECT_TRUE(message_of(mask.error()).starts_with("mask shape: "));
}

TEST(OnnxRedactor, BioDecoding) {
  const std::vector<std::string> labels = {"O",
                                           "B-private_person",
                                           "I-private_person",
                                           "B-private_email",
                                           "E-private_person",
                                           "S-private_person",
                                           "B-private_nothing",
                                           "B",
                                           "Bprivate_person",
                                           "I-secret"};
  using R = std::pair<std::size_t, std::size_t>;
  const std::string text = "aa bb cc dd ee";
  const std::vector<R> ranges = {{0, 2}, {3, 5}, {6, 8}, {9, 11}, {12, 14}};
  struct Case {
    const char* what;
    std::vector<std::uint32_t> ids;
    std::vector<R> ranges;
    std::vector<Span> spans;
  };
  const std::vector<Case> cases = {
      {"a run covers the gaps", {1, 2, 2, 0, 0}, ranges, {{Cat::Person, 0, 8, "aa bb cc"}}},
      {"B after B stays one span", {1, 1, 0, 1, 0}, ranges, {{Cat::Person, 0, 5, "aa bb"}, {Cat::Person, 9, 11, "dd"}}},
      {"I alone opens a span", {0, 2, 0, 0, 9}, ranges, {{Cat::Person, 3, 5, "bb"}, {Cat::Secret, 12, 14, "ee"}}},
      {"a category change splits", {1, 3, 3, 0, 0}, ranges, {{Cat::Person, 0, 2, "aa"}, {Cat::Email, 3, 8, "bb cc"}}},
      {"E- and S- are outside", {1, 4, 5, 1, 0}, ranges, {{Cat::Person, 0, 2, "aa"}, {Cat::Person, 9, 11, "dd"}}},
      {"unknown suffix, bare letter, no dash",
       {1, 6, 1, 7, 8},
       ranges,
       {{Cat::Person, 0, 2, "aa"}, {Cat::Person, 6, 8, "cc"}}},
      {"an id past the list is outside",
       {1, 42, 1, 0, 0},
       ranges,
       {{Cat::Person, 0, 2, "aa"}, {Cat::Person, 6, 8, "cc"}}},
      {"an empty range neither ends nor extends",
       {1, 0, 2, 0, 0},
       {{0, 2}, {0, 0}, {6, 8}, {9, 11}, {12, 14}},
       {{Cat::Person, 0, 8, "aa bb cc"}}},
      {"tokens past the ranges are skipped", {1, 2, 2, 2, 2}, {{0, 2}, {3, 5}}, {{Cat::Person, 0, 5, "aa bb"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(spans_of(decode_bio_spans(text, c.ids, c.ranges, labels)), c.spans);
  }
}

TEST(OnnxRedactor, OverlappingSpansMerge) {
  const std::string text = "0123456789";
  auto s = [&](Cat c, std::size_t a, std::size_t b) {
    return RedactionSpan{text.substr(a, b - a), std::nullopt, a, b, c};
  };
  struct Case {
    const char* what;
    std::vector<RedactionSpan> in;
    std::vector<Span> out;
  };
  const std::vector<Case> cases = {
      {"straddling windows", {s(Cat::Person, 2, 6), s(Cat::Person, 4, 9)}, {{Cat::Person, 2, 9, "2345678"}}},
      {"the first to start keeps its category",
       {s(Cat::Email, 3, 8), s(Cat::Person, 1, 5)},
       {{Cat::Person, 1, 8, "1234567"}}},
      {"on equal starts the shorter one", {s(Cat::Email, 2, 8), s(Cat::Person, 2, 4)}, {{Cat::Person, 2, 8, "234567"}}},
      {"inside one: nothing changes", {s(Cat::Date, 0, 9), s(Cat::Person, 2, 4)}, {{Cat::Date, 0, 9, "012345678"}}},
      {"touching spans stay apart",
       {s(Cat::Date, 0, 3), s(Cat::Date, 3, 5)},
       {{Cat::Date, 0, 3, "012"}, {Cat::Date, 3, 5, "34"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(spans_of(merge_overlapping_spans(text, c.in)), c.out);
  }
}

tokenizer::Encoding numbered(std::size_t n) {
  tokenizer::Encoding e;
  for (std::size_t i = 0; i < n; ++i) {
    e.ids.push_back(static_cast<std::uint32_t>(1000 + i));
    e.attention_mask.push_back(1);
    const bool edge = i == 0 || i + 1 == n;
    e.offsets.emplace_back(edge ? 0 : i, edge ? 0 : i + 1);
  }
  return e;
}

TEST(OnnxRedactor, WindowsStartEvery206InnerTokens) {
  struct Case {
    std::size_t n, max_len;
    std::vector<std::size_t> starts;  // first inner token of each window
    std::size_t last_len;             // inner tokens of the last window
  };
  const std::vector<Case> cases = {
      {256, 256, {0}, 254},
      {257, 256, {0, 206}, 49},
      {600, 256, {0, 206, 412}, 186},
      {461, 256, {0, 206}, 253},
      {462, 256, {0, 206}, 254},
      {463, 256, {0, 206, 412}, 49},
      // Short windows: at least 3, overlap body / 4.
      {6, 1, {0, 1, 2, 3}, 1},
      {12, 6, {0, 3, 6}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("n {} max_len {}", c.n, c.max_len));
    const auto e = numbered(c.n);
    const auto ws = token_windows(e, c.max_len);
    ASSERT_EQ(ws.size(), c.starts.size());
    for (std::size_t w = 0; w < ws.size(); ++w) {
      const auto& win = ws[w];
      if (c.starts.size() == 1) {
        EXPECT_EQ(win.ids, e.ids);
        continue;
      }
      EXPECT_EQ(win.ids.front(), e.ids.front());
      EXPECT_EQ(win.ids.back(), e.ids.back());
      EXPECT_EQ(win.ids[1], e.ids[1 + c.starts[w]]);
      EXPECT_EQ(win.mask, std::vector<std::uint32_t>(win.ids.size(), 1));
      EXPECT_EQ(win.ranges.front(), (std::pair<std::size_t, std::size_t>{0, 0}));
      EXPECT_EQ(win.ranges.back(), (std::pair<std::size_t, std::size_t>{0, 0}));
      EXPECT_EQ(win.ranges[1], e.offsets[1 + c.starts[w]]);
    }
    EXPECT_EQ(ws.back().ids.size() - 2, c.starts.size() == 1 ? c.n - 2 : c.last_len);
  }
}

TEST(OnnxRedactor, LongTextsRunInWindowsAndMergeAcrossThem) {
  Folder f;
  auto r = load_ok(f);
  auto words = [](std::size_t n, const char* w) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += std::string(w) + " ";
    return s;
  };
  struct Case {
    std::string text;
    std::uint64_t runs;
    std::vector<std::pair<Cat, std::string>> spans;
  };
  const std::vector<Case> cases = {
      {words(254, "call"), 1, {}},
      {words(255, "call"), 2, {}},
      // Inner tokens 200 to 229 are one person: the first window sees 200..229, the second
      // 206..229; the two spans merge.
      {words(200, "call") + "bob " + words(29, "smith") + words(300, "call"),
       3,
       {{Cat::Person, "bob " + words(28, "smith") + "smith"}}},
      {words(500, "call") + "today", 3, {{Cat::Date, "today"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    const auto before = r->model_runs();
    auto out = r->redact_batch_blocking({c.text});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(r->model_runs() - before, c.runs);
    ASSERT_EQ((*out)[0].spans.size(), c.spans.size());
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      const auto& s = (*out)[0].spans[i];
      EXPECT_EQ(s.category, c.spans[i].first);
      EXPECT_EQ(s.text, c.spans[i].second);
      EXPECT_EQ(c.text.substr(s.start, s.end - s.start), s.text);
    }
  }
}

TEST(OnnxRedactor, LabelsBeyondTheConfigAreOutside) {
  Folder f;
  // The model scores up to label 26; this list stops at 2.
  f.put("config.json", R"({"id2label": {"0": "O", "1": "B-private_person", "2": "I-private_person"}})");
  auto r = load_ok(f);
  auto out = r->redact_batch_blocking({"ana today bob"});
  ASSERT_TRUE(out);
  EXPECT_EQ(spans_of((*out)[0].spans), (std::vector<Span>{{Cat::Person, 0, 3, "ana"}, {Cat::Person, 10, 13, "bob"}}));
}

}  // namespace
}  // namespace vistrel::redact
