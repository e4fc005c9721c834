#include "vistrel/core/safetensors/safetensors.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/json_reader.hpp"

namespace vistrel::core::safetensors {
namespace {

constexpr std::array<std::pair<std::string_view, Dtype>, 15> kDtypes{{
    {"BOOL", Dtype::BOOL},
    {"U8", Dtype::U8},
    {"I8", Dtype::I8},
    {"F8_E4M3", Dtype::F8_E4M3},
    {"F8_E5M2", Dtype::F8_E5M2},
    {"I16", Dtype::I16},
    {"U16", Dtype::U16},
    {"F16", Dtype::F16},
    {"BF16", Dtype::BF16},
    {"I32", Dtype::I32},
    {"U32", Dtype::U32},
    {"F32", Dtype::F32},
    {"F64", Dtype::F64},
    {"I64", Dtype::I64},
    {"U64", Dtype::U64},
}};

SafetensorsError err(SafetensorsErrorKind kind, std::string message) { return {kind, std::move(message), {}}; }

SafetensorsError json_err(const JsonError& e) { return err(SafetensorsErrorKind::header, "header: " + e.to_string()); }

std::expected<void, JsonError> read_entry(JsonReader& r, TensorEntry& entry) {
  static constexpr std::array<JsonFieldSpec, 3> fields{{{"dtype"}, {"shape"}, {"data_offsets"}}};
  static const JsonRecordSpec spec{"TensorInfo", fields, false};
  return read_json_record(r, spec, [&](JsonReader& rr, std::size_t i) -> std::expected<void, JsonError> {
    switch (i) {
      case 0: {
        VISTREL_TRY(auto name, rr.read_string());
        for (const auto& [text, d] : kDtypes) {
          if (text == name) {
            entry.dtype = d;
            return {};
          }
        }
        return std::unexpected(rr.data_error(fmt::format("unknown dtype `{}`", name)));
      }
      case 1:
        VISTREL_TRY_VOID(rr.begin_array());
        for (;;) {
          VISTREL_TRY(bool more, rr.next_element());
          if (!more) break;
          VISTREL_TRY(auto dim, rr.read_u64());
          entry.shape.push_back(dim);
        }
        return {};
      default: {
        VISTREL_TRY_VOID(rr.begin_array());
        std::array<std::uint64_t, 2> off{};
        for (auto& o : off) {
          VISTREL_TRY(bool more, rr.next_element());
          if (!more) return std::unexpected(rr.data_error("data_offsets needs two offsets"));
          VISTREL_TRY(o, rr.read_u64());
        }
        VISTREL_TRY_VOID(rr.end_array_exact());
        entry.begin = off[0];
        entry.end = off[1];
        return {};
      }
    }
  });
}

std::expected<void, SafetensorsError> check_bounds(const TensorEntry& e, std::uint64_t data_size) {
  if (e.begin > e.end) {
    return std::unexpected(err(SafetensorsErrorKind::header,
                               fmt::format("tensor `{}`: data_offsets [{}, {}] are reversed", e.name, e.begin, e.end)));
  }
  if (e.end > data_size) {
    return std::unexpected(err(SafetensorsErrorKind::header,
                               fmt::format("tensor `{}`: data_offsets [{}, {}] leave the data area of {} bytes", e.name,
                                           e.begin, e.end, data_size)));
  }
  std::uint64_t bytes = dtype_size(e.dtype);
  for (auto d : e.shape) {
    if (__builtin_mul_overflow(bytes, d, &bytes)) {
      return std::unexpected(err(SafetensorsErrorKind::header, fmt::format("tensor `{}`: shape overflows", e.name)));
    }
  }
  if (bytes != e.end - e.begin) {
    return std::unexpected(
        err(SafetensorsErrorKind::header, fmt::format("tensor `{}`: {} bytes of data for a {} tensor of {} bytes",
                                                      e.name, e.end - e.begin, dtype_name(e.dtype), bytes)));
  }
  return {};
}

std::uint64_t read_le64(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(p[i]);
  return v;
}

}  // namespace

std::string_view kind_name(SafetensorsErrorKind kind) {
  switch (kind) {
    case SafetensorsErrorKind::io:
      return "io";
    case SafetensorsErrorKind::header:
      return "header";
    case SafetensorsErrorKind::dtype:
      return "dtype";
  }
  return "unknown";
}

std::string_view dtype_name(Dtype dtype) {
  for (const auto& [text, d] : kDtypes) {
    if (d == dtype) return text;
  }
  return "?";
}

std::size_t dtype_size(Dtype dtype) {
  switch (dtype) {
    case Dtype::BOOL:
    case Dtype::U8:
    case Dtype::I8:
    case Dtype::F8_E4M3:
    case Dtype::F8_E5M2:
      return 1;
    case Dtype::I16:
    case Dtype::U16:
    case Dtype::F16:
    case Dtype::BF16:
      return 2;
    case Dtype::I32:
    case Dtype::U32:
    case Dtype::F32:
      return 4;
    case Dtype::F64:
    case Dtype::I64:
    case Dtype::U64:
      return 8;
  }
  return 1;
}

std::uint64_t TensorEntry::element_count() const {
  std::uint64_t n = 1;
  for (auto d : shape) n *= d;  // checked against the data size when the header was read
  return n;
}

std::expected<Header, SafetensorsError> parse_header(std::string_view json, std::uint64_t data_size) {
  Header h;
  JsonReader r(json);
  std::set<std::string, std::less<>> seen;
  auto walked = for_each_json_member(r, [&](JsonReader& rr, std::string_view key) -> std::expected<void, JsonError> {
    if (!seen.emplace(key).second) return std::unexpected(rr.data_error(fmt::format("duplicate tensor `{}`", key)));
    if (key == "__metadata__") {
      return for_each_json_member(rr, [&](JsonReader& m, std::string_view k) -> std::expected<void, JsonError> {
        VISTREL_TRY(auto v, m.read_string());
        h.metadata.emplace(std::string(k), std::move(v));
        return {};
      });
    }
    TensorEntry e;
    e.name = std::string(key);
    VISTREL_TRY_VOID(read_entry(rr, e));
    h.tensors.push_back(std::move(e));
    return {};
  });
  if (!walked) return std::unexpected(json_err(walked.error()));
  if (auto f = r.finish(); !f) return std::unexpected(json_err(f.error()));
  for (const auto& e : h.tensors) VISTREL_TRY_VOID(check_bounds(e, data_size));
  return h;
}

std::expected<Header, SafetensorsError> parse_buffer(std::span<const std::byte> file) {
  if (file.size() < 8) {
    return std::unexpected(
        err(SafetensorsErrorKind::header, fmt::format("file of {} bytes has no header length", file.size())));
  }
  std::uint64_t n = read_le64(file.data());
  if (n > kMaxHeaderBytes) {
    return std::unexpected(err(SafetensorsErrorKind::header,
                               fmt::format("header length {} exceeds the limit of {} bytes", n, kMaxHeaderBytes)));
  }
  if (n > file.size() - 8) {
    return std::unexpected(
        err(SafetensorsErrorKind::header, fmt::format("header length {} leaves the file of {} bytes", n, file.size())));
  }
  std::string_view json(reinterpret_cast<const char*>(file.data() + 8), static_cast<std::size_t>(n));
  return parse_header(json, file.size() - 8 - n);
}

struct SafetensorsFile::Mapping {
  void* base = nullptr;
  std::size_t size = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (base != nullptr) ::munmap(base, size);
  }
};

std::expected<SafetensorsFile, SafetensorsError> SafetensorsFile::open(const std::filesystem::path& path) {
  auto fail = [&](SafetensorsErrorKind kind, std::string message) {
    return std::unexpected(SafetensorsError{kind, std::move(message), path.string()});
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(SafetensorsErrorKind::io, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(SafetensorsErrorKind::io, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(SafetensorsErrorKind::io, "not a regular file");
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->size = static_cast<std::size_t>(st.st_size);
  if (mapping->size > 0) {
    void* p = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return fail(SafetensorsErrorKind::io, std::string("mmap: ") + std::strerror(e));
    }
    mapping->base = p;
  }
  ::close(fd);
  std::span<const std::byte> all(static_cast<const std::byte*>(mapping->base), mapping->size);
  auto header = parse_buffer(all);
  if (!header) return std::unexpected(runtime::with_context(std::move(header).error(), path.string()));
  SafetensorsFile f;
  f.path_ = path;
  f.data_ = all.subspan(8 + static_cast<std::size_t>(read_le64(all.data())));
  f.header_ = std::move(*header);
  f.mapping_ = std::move(mapping);
  return f;
}

std::span<const std::byte> SafetensorsFile::bytes(const TensorEntry& entry) const {
  return data_.subspan(static_cast<std::size_t>(entry.begin), static_cast<std::size_t>(entry.end - entry.begin));
}

std::expected<std::vector<float>, SafetensorsError> SafetensorsFile::read_f32(const TensorEntry& entry) const {
  auto raw = bytes(entry);
  std::vector<float> out;
  switch (entry.dtype) {
    case Dtype::F32:
      out.resize(raw.size() / 4);
      std::memcpy(out.data(), raw.data(), out.size() * 4);
      return out;
    case Dtype::F16:
    case Dtype::BF16: {
      out.resize(raw.size() / 2);
      const bool half = entry.dtype == Dtype::F16;
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint16_t bits = 0;
        std::memcpy(&bits, raw.data() + 2 * i, 2);
        out[i] = half ? f16_to_f32(bits) : bf16_to_f32(bits);
      }
      return out;
    }
    default:
      return std::unexpected(SafetensorsError{
          SafetensorsErrorKind::dtype,
          fmt::format("tensor `{}` has dtype {}; only F32, F16 and BF16 are read", entry.name, dtype_name(entry.dtype)),
          path_.string()});
  }
}

float bf16_to_f32(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

float f16_to_f32(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t man = h & 0x3FFu;
  std::uint32_t bits = 0;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (man << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  } else if (man == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the mantissa up until its leading one is the implicit bit.
    int e = -1;
    do {
      man <<= 1;
      ++e;
    } while ((man & 0x400u) == 0);
    bits = sign | static_cast<std::uint32_t>(112 - e) << 23 | ((man & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace vistrel::core::safetensors
