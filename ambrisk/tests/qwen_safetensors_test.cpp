// The engine's safetensors reader: header rules, tensor access, the model directory's file
// choice and order, and the bounds checks that keep a hostile header from reaching outside the
// mapping.
#include "qwen_safetensors.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/testing/temp_dir.hpp"

#include "qwen_kernels.h"

namespace {

namespace fs = std::filesystem;

// The 8-byte little-endian length, the header, then the data.
void write_raw(const fs::path& p, const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  const std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  std::ofstream(p, std::ios::binary) << out << header << data;
}

struct Tensor {
  std::string name, dtype;
  std::vector<std::int64_t> shape;
  std::string bytes;
};

std::string floats_bytes(const std::vector<float>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * 4};
}

std::string bf16_bytes(const std::vector<float>& v) {
  std::string s;
  for (float f : v) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    s += static_cast<char>((bits >> 16) & 0xff);
    s += static_cast<char>(bits >> 24);
  }
  return s;
}

// A well-formed file of the tensors in order, with the header padded with spaces as real files are.
void write_file(const fs::path& p, const std::vector<Tensor>& tensors) {
  std::string header = R"({"__metadata__":{"format":"pt"})", data;
  for (const auto& t : tensors) {
    header += fmt::format(R"(,"{}":{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})", t.name, t.dtype,
                          fmt::join(t.shape, ","), data.size(), data.size() + t.bytes.size());
    data += t.bytes;
  }
  header += "}";
  header.append((8 - header.size() % 8) % 8, ' ');
  write_raw(p, header, data);
}

std::vector<float> f32s(const float* p, std::size_t n) { return {p, p + n}; }

TEST(QwenSafetensors, ReadsTensorsOfEachType) {
  vistrel::testing::TempDir dir;
  const auto path = dir.path() / "model.safetensors";
  write_file(path, {{"a.weight", "F32", {2, 3}, floats_bytes({1, 2, 3, 4, 5, 6})},
                    {"b.weight", "BF16", {3}, bf16_bytes({1.5f, -2.0f, 0.25f})},
                    {"c.half", "F16", {2}, std::string(4, '\0')},
                    {"d.odd", "F8_E4M3", {3}, std::string(5, '\0')},
                    {"e.scalar", "F32", {}, floats_bytes({7})}});
  safetensors_file* f = safetensors_file_open(path.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->num_tensors, 5);
  EXPECT_STREQ(f->tensors[0].name, "a.weight");
  EXPECT_EQ(f->tensors[0].ndim, 2);
  EXPECT_EQ(f->tensors[0].shape[1], 3);
  EXPECT_EQ(f->tensors[1].dtype, DTYPE_BF16);
  EXPECT_EQ(f->tensors[1].data_offset, 24u);
  EXPECT_EQ(f->tensors[1].data_size, 6u);
  // An unknown type is kept, and its size is not checked.
  EXPECT_EQ(f->tensors[3].dtype, DTYPE_UNKNOWN);

  float* a = tensor_to_f32(f, &f->tensors[0]);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(f32s(a, 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  free(a);
  float* b = tensor_to_f32(f, &f->tensors[1]);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(f32s(b, 3), (std::vector<float>{1.5f, -2.0f, 0.25f}));
  free(b);
  const std::uint16_t* view = tensor_bf16_view(f, &f->tensors[1]);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(bf16_to_f32(view[1]), -2.0f);
  EXPECT_EQ(tensor_bf16_view(f, &f->tensors[0]), nullptr);
  // F16 parses, but neither access serves it.
  EXPECT_EQ(tensor_to_f32(f, &f->tensors[2]), nullptr);
  EXPECT_EQ(tensor_bf16_view(f, &f->tensors[2]), nullptr);
  float* scalar = tensor_to_f32(f, &f->tensors[4]);
  ASSERT_NE(scalar, nullptr);
  EXPECT_EQ(scalar[0], 7.0f);
  free(scalar);
  safetensors_file_close(f);
}

TEST(QwenSafetensors, HeaderRules) {
  vistrel::testing::TempDir dir;
  const auto path = dir.path() / "x.safetensors";
  // Leading white space, members in any order, unknown members of any shape skipped, a long
  // name cut at 255 bytes, escapes in names.
  const std::string long_name(300, 'n');
  write_raw(path,
            fmt::format("  \n{{\"{}\":{{\"extra\":[1,{{\"x\":null}}],\"data_offsets\":[0,4],\"shape\":[1],"
                        "\"dtype\":\"F32\"}},\"q\\\"uote\\\\d\\n\":{{\"dtype\":\"F32\",\"shape\":[],"
                        "\"data_offsets\":[4,8]}}}}",
                        long_name),
            floats_bytes({1, 2}));
  safetensors_file* f = safetensors_file_open(path.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->num_tensors, 2);
  EXPECT_EQ(std::string(f->tensors[0].name), long_name.substr(0, 255));
  EXPECT_STREQ(f->tensors[1].name, "q\"uote\\d\n");
  safetensors_file_close(f);
}

TEST(QwenSafetensors, RefusesMalformedAndOutOfBoundsFiles) {
  vistrel::testing::TempDir dir;
  const auto path = dir.path() / "bad.safetensors";
  const std::string eight = floats_bytes({1, 2});
  struct Case {
    const char* what;
    std::string header, data;
  };
  const Case cases[] = {
      {"not an object", R"([1,2])", eight},
      {"not JSON", R"({"a":)", eight},
      {"a tensor that is not an object", R"({"a":[1]})", eight},
      {"a key without a colon", R"({"a" {"dtype":"F32"}})", eight},
      {"begin after end", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", eight},
      {"end beyond the file", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,12]}})", eight},
      {"size not the shape's", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight},
      {"BF16 size not the shape's", R"({"a":{"dtype":"BF16","shape":[2],"data_offsets":[0,8]}})", eight},
      {"a shape product that overflows",
       R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,0]}})", eight},
      {"an overflowing shape of an unknown type",
       R"({"a":{"dtype":"X","shape":[4294967296,4294967296,16],"data_offsets":[0,0]}})", eight},
      {"a negative dimension", R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight},
      {"nine dimensions", R"({"a":{"dtype":"BOOL","shape":[1,1,1,1,1,1,1,1,1],"data_offsets":[0,1]}})", eight},
      {"offsets not two integers", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", eight},
      {"a shape that is not integers", R"({"a":{"dtype":"F32","shape":[1.0],"data_offsets":[0,4]}})", eight},
      {"a missing range for a typed tensor", R"({"a":{"dtype":"F32","shape":[1]}})", eight},
      {"a duplicate name",
       R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
       eight},
  };
  for (const auto& c : cases) {
    write_raw(path, c.header, c.data);
    EXPECT_EQ(safetensors_file_open(path.c_str()), nullptr) << c.what;
  }

  // Files too short to hold the length, or whose length passes the end.
  std::ofstream(path, std::ios::binary) << std::string(8, '\0');
  EXPECT_EQ(safetensors_file_open(path.c_str()), nullptr);
  std::string huge(8, '\0');
  huge[0] = 100;
  std::ofstream(path, std::ios::binary) << huge << "{}";
  EXPECT_EQ(safetensors_file_open(path.c_str()), nullptr);
  EXPECT_EQ(safetensors_file_open((dir.path() / "absent").c_str()), nullptr);

  // A range that ends exactly at the end of the file is inside it.
  write_raw(path, R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", eight);
  safetensors_file* f = safetensors_file_open(path.c_str());
  EXPECT_NE(f, nullptr);
  safetensors_file_close(f);
}

TEST(QwenSafetensors, ModelFileIsPreferredOverShards) {
  vistrel::testing::TempDir dir;
  write_file(dir.path() / "model.safetensors", {{"one", "F32", {1}, floats_bytes({1})}});
  write_file(dir.path() / "model-00001-of-00001.safetensors", {{"two", "F32", {1}, floats_bytes({2})}});
  safetensors_set* set = multi_safetensors_open(dir.path().c_str());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->num_files, 1);
  EXPECT_NE(multi_safetensors_lookup(set, "one", nullptr), nullptr);
  EXPECT_EQ(multi_safetensors_lookup(set, "two", nullptr), nullptr);
  multi_safetensors_release(set);

  // A model file that does not parse gives way to the shards, silently.
  write_raw(dir.path() / "model.safetensors", "{nope", "");
  testing::internal::CaptureStderr();
  set = multi_safetensors_open(dir.path().c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(set, nullptr);
  EXPECT_NE(multi_safetensors_lookup(set, "two", nullptr), nullptr);
  multi_safetensors_release(set);
}

TEST(QwenSafetensors, ShardsOpenInNameOrderAndTheFirstHolderWins) {
  vistrel::testing::TempDir dir;
  write_file(dir.path() / "model-00002-of-00002.safetensors",
             {{"shared", "F32", {1}, floats_bytes({2})}, {"late", "F32", {1}, floats_bytes({3})}});
  write_file(dir.path() / "model-00001-of-00002.safetensors", {{"shared", "F32", {1}, floats_bytes({1})}});
  write_file(dir.path() / "other.safetensors", {{"stray", "F32", {1}, floats_bytes({9})}});
  safetensors_set* set = multi_safetensors_open(dir.path().c_str());
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->num_files, 2);
  EXPECT_NE(std::string(set->files[0]->path).find("00001"), std::string::npos);
  const safetensors_file* holder = nullptr;
  const tensor_entry* t = multi_safetensors_lookup(set, "shared", &holder);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(holder, set->files[0]);
  float* v = tensor_to_f32(holder, t);
  EXPECT_EQ(v[0], 1.0f);
  free(v);
  EXPECT_NE(multi_safetensors_lookup(set, "late", &holder), nullptr);
  EXPECT_EQ(holder, set->files[1]);
  EXPECT_EQ(multi_safetensors_lookup(set, "stray", nullptr), nullptr);
  multi_safetensors_release(set);
}

TEST(QwenSafetensors, AtMostEightShards) {
  vistrel::testing::TempDir dir;
  for (int i = 1; i <= 9; ++i) {
    write_file(dir.path() / fmt::format("model-{:05}-of-00009.safetensors", i),
               {{fmt::format("t{}", i), "F32", {1}, floats_bytes({float(i)})}});
  }
  safetensors_set* set = multi_safetensors_open(dir.path().c_str());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->num_files, 8);
  int found = 0;
  for (int i = 1; i <= 9; ++i)
    found += multi_safetensors_lookup(set, fmt::format("t{}", i).c_str(), nullptr) != nullptr;
  EXPECT_EQ(found, 8);
  for (int i = 1; i < set->num_files; ++i) EXPECT_LT(std::strcmp(set->files[i - 1]->path, set->files[i]->path), 0);
  multi_safetensors_release(set);
}

TEST(QwenSafetensors, DirectoryFailuresSayWhy) {
  vistrel::testing::TempDir dir;
  const std::string d = dir.path().string();
  testing::internal::CaptureStderr();
  EXPECT_EQ(multi_safetensors_open(d.c_str()), nullptr);
  EXPECT_EQ(multi_safetensors_open((d + "/absent").c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt::format("multi_safetensors_open: no safetensors files in {0}\n"
                        "multi_safetensors_open: no safetensors files in {0}/absent\n",
                        d));

  write_file(dir.path() / "model-00001-of-00002.safetensors", {{"a", "F32", {1}, floats_bytes({1})}});
  write_raw(dir.path() / "model-00002-of-00002.safetensors",
            R"({"a":{"dtype":"F32","shape":[9],"data_offsets":[0,36]}})", "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(multi_safetensors_open(d.c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt::format("multi_safetensors_open: failed to open {}/model-00002-of-00002.safetensors\n", d));
  multi_safetensors_release(nullptr);
}

}  // namespace
