// Loading a Pellusk model folder: config checks in order, shards, names and shapes, the rotary
// table, and the safetensors reader's bounds on hostile files.
#include <bit>
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/core/safetensors/safetensors.hpp"
#include "vistrel/pellusk/lib.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "pellusk_fixture.hpp"

namespace {

using namespace vistrel::pellusk;
namespace st = vistrel::core::safetensors;
using pellusk_test::fixtures;
using testing::HasSubstr;
using vistrel::testing::TempDir;

nlohmann::ordered_json base_config() {
  return nlohmann::ordered_json::parse(pellusk_test::read_file(fixtures() / "random_f32" / "config.json"));
}

// A folder holding `config` and copies of the random f32 shards.
void model_folder(const std::filesystem::path& dir, const std::string& config, bool shards = true) {
  pellusk_test::write_file(dir / "config.json", config);
  if (!shards) return;
  for (const auto& e : std::filesystem::directory_iterator(fixtures() / "random_f32")) {
    if (e.path().extension() == ".safetensors") std::filesystem::copy_file(e.path(), dir / e.path().filename());
  }
}

std::string load_error(const std::filesystem::path& dir) {
  auto m = load_privacy_filter_model(dir, Device::cpu());
  return m ? std::string("loaded") : m.error().to_string();
}

TEST(PelluskLoad, FixtureLoadsWithItsSizes) {
  auto m = load_privacy_filter_model(fixtures() / "random_f32", Device::cpu());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->blocks.size(), 2u);
  EXPECT_EQ(m->classifier.shape(), (Shape{13, 16}));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(m->norm.epsilon), 0x3727C5ACu);
  const auto& a = m->blocks[1].attention;
  EXPECT_EQ(a.group, 2u);
  EXPECT_EQ(a.qk_scale, 1.0f / std::sqrt(std::sqrt(4.0f)));
  EXPECT_EQ(a.rope->cos.shape(), (Shape{64, 2}));  // 16 × factor 4
  EXPECT_EQ(m->blocks[0].attention.rope, a.rope);  // one table for all blocks
  ASSERT_TRUE(m->config.extra.contains("note"));
  EXPECT_EQ(m->config.extra.at("note"), "kept in extra");
}

// Each row changes the fixture's config; the checks run in the order the loader applies them.
TEST(PelluskLoad, ConfigChecksInOrder) {
  struct Case {
    const char* name;
    void (*change)(nlohmann::ordered_json&);
    const char* want;  // the whole display
  };
  const Case cases[] = {
      {"model_type", [](auto& c) { c["model_type"] = "llama"; },
       "model config: expected model_type=privacy_filter, got llama"},
      {"encoding before label counts",
       [](auto& c) {
         c["encoding"] = "cl100k_base";
         c["num_labels"] = 7;
       },
       "model config: only o200k_base encoding is supported (got cl100k_base)"},
      {"48 names for 13 spans",
       [](auto& c) {
         c["span_class_names"] = std::vector<std::string>(13, "x");
         c["ner_class_names"] = std::vector<std::string>(48, "x");
         c["num_labels"] = 49;
       },
       "model config: ner_class_names length 48 doesn't match BIOES * span_class_names (49)"},
      {"num_labels 48 for 49 names",
       [](auto& c) {
         c["span_class_names"] = std::vector<std::string>(13, "x");
         c["ner_class_names"] = std::vector<std::string>(49, "x");
         c["num_labels"] = 48;
       },
       "model config: num_labels 48 != ner_class_names.len() 49"},
      {"empty span names print -3",
       [](auto& c) {
         c["span_class_names"] = nlohmann::ordered_json::array();
         c["ner_class_names"] = nlohmann::ordered_json::array();
       },
       "model config: ner_class_names length 0 doesn't match BIOES * span_class_names (-3)"},
      {"heads not divisible", [](auto& c) { c["num_key_value_heads"] = 3; },
       "model config: num_attention_heads (4) must be divisible by num_key_value_heads (3)"},
      {"zero kv heads", [](auto& c) { c["num_key_value_heads"] = 0; },
       "model config: num_attention_heads (4) must be divisible by num_key_value_heads (0)"},
      {"zero head_dim", [](auto& c) { c["head_dim"] = 0; }, "model config: head_dim must be positive, got 0"},
      {"zero hidden_size", [](auto& c) { c["hidden_size"] = 0; }, "model config: hidden_size must be positive, got 0"},
      {"zero experts_per_token", [](auto& c) { c["experts_per_token"] = 0; },
       "model config: experts_per_token must be positive, got 0"},
      {"k above E", [](auto& c) { c["experts_per_token"] = 5; },
       "model config: experts_per_token (5) exceeds num_experts (4)"},
      {"sizes that wrap", [](auto& c) { c["vocab_size"] = std::uint64_t{1} << 62; },
       "model config: tensor sizes overflow"},
      {"rotary table too long", [](auto& c) { c["rope_scaling_factor"] = 1e9; },
       "model config: rotary table of more than 1048576 rows (initial_context_length 16, rope_scaling_factor "
       "1000000000)"},
      {"wrong qkv shape", [](auto& c) { c["num_attention_heads"] = 2; },
       "checkpoint corrupt or incomplete: tensor `block.0.attn.qkv.weight` has shape [32, 16], expected [24, 16]"},
  };
  for (const auto& c : cases) {
    TempDir dir("pellusk-config");
    auto cfg = base_config();
    c.change(cfg);
    model_folder(dir.path(), cfg.dump());
    EXPECT_EQ(load_error(dir.path()), c.want) << c.name;
  }
}

TEST(PelluskLoad, ConfigJsonErrorsNameTheKey) {
  const std::string good = base_config().dump();
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"{\"hidden_size\": 16, " + good.substr(1), "duplicate field `hidden_size`"},
      {"{\"note\": 1, " + good.substr(1), "duplicate field `note`"},
      {[&] {
         auto c = base_config();
         c.erase("head_dim");
         return c.dump();
       }(),
       "missing field `head_dim`"},
      {[&] {
         auto c = base_config();
         c["vocab_size"] = -1;
         return c.dump();
       }(),
       "vocab_size"},
      {good + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_model_config(c.text);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().kind, PelluskErrorKind::Json);
    EXPECT_THAT(r.error().to_string(), testing::StartsWith("json: "));
    EXPECT_THAT(r.error().to_string(), HasSubstr(c.want));
  }
}

TEST(PelluskLoad, FolderAndShardFailures) {
  {
    TempDir dir("pellusk-missing");
    EXPECT_EQ(load_error(dir.path()), "model directory not found: " + dir.path().string());
    EXPECT_EQ(load_error(dir.path() / "nowhere"), "model directory not found: " + (dir.path() / "nowhere").string());
  }
  {
    TempDir dir("pellusk-upper");
    model_folder(dir.path(), base_config().dump(), false);
    std::filesystem::copy_file(fixtures() / "random_bf16" / "model-00001-of-00001.safetensors",
                               dir.path() / "model.SAFETENSORS");
    pellusk_test::write_file(dir.path() / ".safetensors", "");
    EXPECT_EQ(load_error(dir.path()),
              "checkpoint corrupt or incomplete: no .safetensors files found in " + dir.path().string());
  }
  {
    // The later shard in path order repeats a tensor of the earlier one.
    TempDir dir("pellusk-dup");
    model_folder(dir.path(), base_config().dump());
    pellusk_test::write_file(dir.path() / "model-00003-of-00002.safetensors",
                             pellusk_test::f32_shard({{"norm.scale", {16}, std::vector<float>(16, 1.0f)}}));
    EXPECT_EQ(
        load_error(dir.path()),
        "checkpoint corrupt or incomplete: duplicate tensor `norm.scale` across shards in " + dir.path().string());
  }
  {
    // Block 1's expert bias is absent: the load ends there, naming it.
    TempDir dir("pellusk-gap");
    pellusk_test::write_file(dir.path() / "config.json", base_config().dump());
    auto whole = st::SafetensorsFile::open(fixtures() / "random_bf16" / "model-00001-of-00001.safetensors");
    ASSERT_TRUE(whole);
    std::vector<pellusk_test::F32Tensor> kept;
    for (const auto& e : whole->tensors()) {
      if (e.name == "block.1.mlp.out.bias") continue;
      kept.push_back({e.name, e.shape, *whole->read_f32(e)});
    }
    pellusk_test::write_file(dir.path() / "model.safetensors", pellusk_test::f32_shard(kept));
    EXPECT_EQ(load_error(dir.path()),
              "checkpoint corrupt or incomplete: missing tensor `block.1.mlp.out.bias` in " + dir.path().string());
  }
  {
    // An integer tensor cannot become f32, used or not.
    TempDir dir("pellusk-dtype");
    model_folder(dir.path(), base_config().dump());
    pellusk_test::write_file(dir.path() / "extra.safetensors",
                             pellusk_test::shard_bytes(R"({"step":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})",
                                                       std::string(8, '\0')));
    auto e = load_error(dir.path());
    EXPECT_THAT(e, testing::StartsWith("tensor: "));
    EXPECT_THAT(e, HasSubstr("tensor `step` has dtype I64"));
  }
}

TEST(PelluskLoad, HalfShardsEqualTheF32Ones) {
  auto f32 = load_privacy_filter_model(fixtures() / "random_f32", Device::cpu());
  ASSERT_TRUE(f32) << f32.error().to_string();
  for (const char* folder : {"random_f16", "random_bf16"}) {
    auto half = load_privacy_filter_model(fixtures() / folder, Device::cpu());
    ASSERT_TRUE(half) << half.error().to_string();
    auto same = [&](const Tensor& a, const Tensor& b, const std::string& what) {
      ASSERT_EQ(a.shape(), b.shape()) << what;
      for (std::size_t i = 0; i < a.numel(); ++i)
        ASSERT_EQ(a.data()[i], b.data()[i]) << folder << " " << what << " " << i;
    };
    same(f32->embedding, half->embedding, "embedding");
    same(f32->classifier, half->classifier, "classifier");
    for (std::size_t i = 0; i < 2; ++i) {
      same(f32->blocks[i].attention.qkv_weight, half->blocks[i].attention.qkv_weight, "qkv");
      same(f32->blocks[i].attention.sinks, half->blocks[i].attention.sinks, "sinks");
      same(f32->blocks[i].moe.swiglu_weight, half->blocks[i].moe.swiglu_weight, "swiglu");
      same(f32->blocks[i].moe.out_bias, half->blocks[i].moe.out_bias, "out_bias");
    }
  }
}

TEST(PelluskLoad, RopeTableRowsAndChecks) {
  struct Case {
    std::uint64_t d, icl;
    float factor;
    std::size_t rows;
  } cases[] = {{64, 4096, 1.0f, 4096}, {64, 4096, 32.0f, 131072}, {4, 16, 4.0f, 64}, {4, 16, 0.5f, 16}};
  for (const auto& c : cases) {
    auto t = build_rope_table(c.d, c.icl, 150000.0f, c.factor, 1.0f, 32.0f, Device::cpu());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->cos.shape(), (Shape{c.rows, c.d / 2}));
  }
  // Without YaRN, row 1 holds cos and sin of 1 / theta^(2i/D) and no concentration.
  auto plain = build_rope_table(4, 16, 100.0f, 1.0f, 1.0f, 32.0f, Device::cpu());
  ASSERT_TRUE(plain);
  EXPECT_FLOAT_EQ(plain->cos.data()[2], std::cos(1.0f));
  EXPECT_FLOAT_EQ(plain->sin.data()[3], std::sin(0.1f));
  auto odd = build_rope_table(63, 16, 150000.0f, 1.0f, 1.0f, 32.0f, Device::cpu());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "model config: head_dim must be even for RoPE, got 63");
  auto metal = build_rope_table(4, 16, 150000.0f, 1.0f, 1.0f, 32.0f, Device{DeviceKind::Metal});
  ASSERT_FALSE(metal);
  EXPECT_EQ(metal.error().kind, PelluskErrorKind::Tensor);
}

// Truncated and hostile shards: every one is an error from the reader, none reads out of bounds.
TEST(PelluskLoad, SafetensorsBounds) {
  const std::string f4(4, '\0');
  auto entry = [](std::string dtype, std::string shape, std::string offsets) {
    return R"({"t":{"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":)" + offsets + "}}";
  };
  std::string huge(8, '\0');
  huge[4] = 0x10;  // 2^36
  std::string beyond(8, '\0');
  beyond[0] = 100;
  struct Case {
    const char* name;
    std::string file;
    const char* want;
  } cases[] = {
      {"empty file", "", "has no header length"},
      {"7 bytes", std::string(7, '\0'), "has no header length"},
      {"header over the limit", huge, "exceeds the limit of 104857600 bytes"},
      {"header past the end", beyond + "{}", "header length 100 leaves the file of 10 bytes"},
      {"reversed offsets", pellusk_test::shard_bytes(entry("F32", "[1]", "[4,0]"), f4), "are reversed"},
      {"end past the data", pellusk_test::shard_bytes(entry("F32", "[2]", "[0,8]"), f4),
       "leave the data area of 4 bytes"},
      {"size not the shape", pellusk_test::shard_bytes(entry("F32", "[2]", "[0,4]"), f4),
       "4 bytes of data for a F32 tensor of 8 bytes"},
      {"shape product wraps", pellusk_test::shard_bytes(entry("F32", "[4294967296,4294967296,4]", "[0,0]"), ""),
       "shape overflows"},
      {"wrapping to the real size", pellusk_test::shard_bytes(entry("U8", "[4611686018427387904,4]", "[0,0]"), ""),
       "shape overflows"},
      {"unknown dtype", pellusk_test::shard_bytes(entry("Q4", "[1]", "[0,4]"), f4), "unknown dtype `Q4`"},
      {"negative dim", pellusk_test::shard_bytes(entry("F32", "[-1]", "[0,4]"), f4), "invalid value"},
      {"three offsets", pellusk_test::shard_bytes(entry("F32", "[1]", "[0,4,4]"), f4), "trailing characters"},
      {"one offset", pellusk_test::shard_bytes(entry("F32", "[1]", "[0]"), f4), "data_offsets needs two offsets"},
      {"duplicate name",
       pellusk_test::shard_bytes(
           R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
           f4),
       "duplicate tensor `t`"},
      {"missing dtype", pellusk_test::shard_bytes(R"({"t":{"shape":[1],"data_offsets":[0,4]}})", f4),
       "missing field `dtype`"},
      {"not JSON", pellusk_test::shard_bytes("{\"t\":", f4), "EOF while parsing"},
      {"bytes after the header object", pellusk_test::shard_bytes(entry("F32", "[1]", "[0,4]") + "x", f4),
       "trailing characters"},
      {"metadata not strings", pellusk_test::shard_bytes(R"({"__metadata__":{"a":1}})", ""), "invalid type"},
  };
  for (const auto& c : cases) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(c.file.data()), c.file.size());
    auto parsed = st::parse_buffer(bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_THAT(parsed.error().message, HasSubstr(c.want)) << c.name;
    TempDir dir("safetensors-bounds");
    pellusk_test::write_file(dir.path() / "x.safetensors", c.file);
    auto opened = st::SafetensorsFile::open(dir.path() / "x.safetensors");
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, st::SafetensorsErrorKind::header) << c.name;
  }
  // A model folder with a truncated shard reports it as a tensor error.
  TempDir dir("pellusk-truncated");
  model_folder(dir.path(), base_config().dump());
  auto shard = dir.path() / "model-00001-of-00002.safetensors";
  std::filesystem::resize_file(shard, std::filesystem::file_size(shard) - 3);
  auto e = load_error(dir.path());
  EXPECT_THAT(e, testing::StartsWith("tensor: "));
  EXPECT_THAT(e, HasSubstr("leave the data area"));
}

TEST(PelluskLoad, HalfAndBrainFloatConversions) {
  struct Case {
    std::uint16_t bits;
    float want;
  } half[] = {{0x3C00, 1.0f},
              {0xC000, -2.0f},
              {0x0001, std::ldexp(1.0f, -24)},
              {0x03FF, 1023 * std::ldexp(1.0f, -24)},
              {0x0400, std::ldexp(1.0f, -14)},
              {0x7BFF, 65504.0f},
              {0x7C00, std::numeric_limits<float>::infinity()},
              {0x3555, 0.333251953125f}};
  for (const auto& c : half) EXPECT_EQ(st::f16_to_f32(c.bits), c.want) << std::hex << c.bits;
  EXPECT_TRUE(std::isnan(st::f16_to_f32(0x7E00)));
  EXPECT_TRUE(std::signbit(st::f16_to_f32(0x8000)));
  EXPECT_EQ(st::bf16_to_f32(0x3F80), 1.0f);
  EXPECT_EQ(st::bf16_to_f32(0xC2F7), -123.5f);
}

}  // namespace
