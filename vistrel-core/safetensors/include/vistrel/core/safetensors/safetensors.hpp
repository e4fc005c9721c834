#pragma once
// Reader of safetensors weight files: an 8-byte little-endian header length, a JSON header of
// tensor entries (dtype, shape, data_offsets into the data area) with an optional "__metadata__",
// then the data area. The file is memory-mapped; every length, offset and size is checked against
// the file before anything is read, so a truncated or hostile file is an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core::safetensors {

enum class SafetensorsErrorKind : std::uint8_t {
  io,      // the file cannot be opened, sized or mapped
  header,  // the length prefix or the JSON header is malformed or out of bounds
  dtype,   // a tensor's element type cannot be read as f32
};
std::string_view kind_name(SafetensorsErrorKind kind);

struct SafetensorsError {
  SafetensorsErrorKind kind = SafetensorsErrorKind::header;
  std::string message;
  std::string context;  // usually the file
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<SafetensorsError>);

// The header may not be longer than this (and must lie inside the file).
inline constexpr std::uint64_t kMaxHeaderBytes = 100ull * 1024 * 1024;

enum class Dtype : std::uint8_t { BOOL, U8, I8, F8_E4M3, F8_E5M2, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };
std::string_view dtype_name(Dtype dtype);
std::size_t dtype_size(Dtype dtype);

struct TensorEntry {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0;  // offsets into the data area, end exclusive
  std::uint64_t end = 0;
  std::uint64_t element_count() const;
};

struct Header {
  std::vector<TensorEntry> tensors;  // in the header's order
  std::map<std::string, std::string> metadata;
};

// Reads a header's JSON against a data area of `data_size` bytes: duplicate names, unknown
// dtypes, reversed or outside offsets, and sizes other than product(shape) x dtype size (or
// products that overflow) are `header` errors.
std::expected<Header, SafetensorsError> parse_header(std::string_view json, std::uint64_t data_size);

// Splits a whole file image into its header and data area and checks both (no mapping).
std::expected<Header, SafetensorsError> parse_buffer(std::span<const std::byte> file);

class SafetensorsFile {
 public:
  static std::expected<SafetensorsFile, SafetensorsError> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  const Header& header() const { return header_; }
  std::span<const TensorEntry> tensors() const { return header_.tensors; }
  // The tensor's raw bytes inside the mapping (valid while this file or a copy of it lives).
  std::span<const std::byte> bytes(const TensorEntry& entry) const;
  // F32, F16 and BF16 converted to f32; other dtypes are `dtype` errors.
  std::expected<std::vector<float>, SafetensorsError> read_f32(const TensorEntry& entry) const;
  // The mapping itself, for views that outlive this object.
  std::shared_ptr<const void> keep_alive() const { return mapping_; }

 private:
  struct Mapping;
  std::filesystem::path path_;
  std::shared_ptr<const Mapping> mapping_;
  std::span<const std::byte> data_;
  Header header_;
};

// Element conversions (exact for every input, NaN payloads kept in the top bits).
float f16_to_f32(std::uint16_t bits);
float bf16_to_f32(std::uint16_t bits);

}  // namespace vistrel::core::safetensors
