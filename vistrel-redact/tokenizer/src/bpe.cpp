#include "vistrel/redact/tokenizer/bpe.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vistrel/core/json_reader.hpp"
#include "vistrel/core/regex.hpp"

namespace vistrel::redact::tokenizer {
namespace {

constexpr std::string_view kPrefix = "export default ";
constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

// Stores a read value; the error passes through.
template <class T, class E>
std::expected<void, E> assign(std::expected<T, E> r, T& out) {
  if (!r) return std::unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

TokenizerError fail(TokenizerErrorKind kind, std::string message) { return {kind, std::move(message), {}}; }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::optional<std::string> base64_decode(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

struct BpeEncoding::Impl {
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ranks;
  std::vector<std::string> by_rank;  // ordinary token bytes, indexed by rank - first_rank
  std::uint32_t first_rank = 0;
  std::vector<std::pair<std::string, std::uint32_t>> specials;
  std::string pattern;
  std::optional<core::Regex> split;

  std::uint32_t rank_of(std::string_view bytes) const {
    auto it = ranks.find(bytes);
    return it == ranks.end() ? kNoRank : it->second;
  }

  std::expected<void, TokenizerError> encode_piece(std::string_view piece, std::vector<std::uint32_t>& out) const {
    if (auto r = rank_of(piece); r != kNoRank) {
      out.push_back(r);
      return {};
    }
    // parts[i] starts a part; rank[i] is the rank of parts i and i + 1 merged.
    std::vector<std::size_t> parts(piece.size() + 1);
    for (std::size_t i = 0; i <= piece.size(); ++i) parts[i] = i;
    auto pair_rank = [&](std::size_t i) {
      return i + 2 < parts.size() ? rank_of(piece.substr(parts[i], parts[i + 2] - parts[i])) : kNoRank;
    };
    std::vector<std::uint32_t> rank(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) rank[i] = pair_rank(i);
    for (;;) {
      std::size_t best = 0;
      std::uint32_t best_rank = kNoRank;
      for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
        if (rank[i] < best_rank) {
          best_rank = rank[i];
          best = i;
        }
      }
      if (best_rank == kNoRank) break;
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
      rank.erase(rank.begin() + static_cast<std::ptrdiff_t>(best) + 1);
      rank[best] = pair_rank(best);
      if (best > 0) rank[best - 1] = pair_rank(best - 1);
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto bytes = piece.substr(parts[i], parts[i + 1] - parts[i]);
      auto r = rank_of(bytes);
      if (r == kNoRank) {
        return std::unexpected(fail(TokenizerErrorKind::encode, fmt::format("no token for the byte 0x{:02x}",
                                                                            static_cast<unsigned char>(bytes[0]))));
      }
      out.push_back(r);
    }
    return {};
  }

  std::expected<void, TokenizerError> encode_segment(std::string_view text, std::vector<std::uint32_t>& out) const {
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto m = split->find(text, pos);
      if (!m) return std::unexpected(fail(TokenizerErrorKind::encode, "split: " + m.error().to_string()));
      if (!*m) break;
      std::size_t start = (*m)->start();
      std::size_t end = (*m)->end();
      if (end == start) {
        // An empty match consumes nothing; step past one byte (the expression never matches empty).
        pos = start + 1;
        continue;
      }
      VISTREL_TRY_VOID(encode_piece(text.substr(start, end - start), out));
      pos = end;
    }
    return {};
  }
};

std::expected<BpeEncoding, TokenizerError> BpeEncoding::from_file(const std::filesystem::path& path,
                                                                  std::string_view sha256) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    auto kind = e == ENOENT ? TokenizerErrorKind::not_found : TokenizerErrorKind::io;
    return std::unexpected(fail(kind, fmt::format("{}: {}", path.string(), std::strerror(e))));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fail(TokenizerErrorKind::io, fmt::format("{}: read failed", path.string())));
  if (!sha256.empty()) {
    auto got = sha256_hex(text);
    if (got != sha256) {
      return std::unexpected(fail(TokenizerErrorKind::digest,
                                  fmt::format("{}: SHA-256 {} is not the pinned {}", path.string(), got, sha256)));
    }
  }
  auto enc = from_text(text);
  if (!enc) return std::unexpected(runtime::with_context(std::move(enc).error(), path.string()));
  return enc;
}

std::expected<BpeEncoding, TokenizerError> BpeEncoding::from_text(std::string_view text) {
  if (!text.starts_with(kPrefix)) {
    return std::unexpected(fail(TokenizerErrorKind::format, fmt::format("does not start with \"{}\"", kPrefix)));
  }
  text.remove_prefix(kPrefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  if (text.ends_with(';')) text.remove_suffix(1);

  auto impl = std::make_shared<Impl>();
  std::string ranks_text;
  core::JsonReader r(text);
  static constexpr std::array<core::JsonFieldSpec, 3> fields{{{"pat_str"}, {"special_tokens"}, {"bpe_ranks"}}};
  static const core::JsonRecordSpec spec{"RankTable", fields, false};
  auto read =
      core::read_json_record(r, spec, [&](core::JsonReader& rr, std::size_t i) -> std::expected<void, core::JsonError> {
        if (i == 0) return assign(rr.read_string(), impl->pattern);
        if (i == 1) {
          return core::for_each_json_member(
              rr, [&](core::JsonReader& m, std::string_view key) -> std::expected<void, core::JsonError> {
                VISTREL_TRY(auto id, m.read_u32());
                if (key.empty()) return std::unexpected(m.data_error("empty special token"));
                impl->specials.emplace_back(std::string(key), id);
                return {};
              });
        }
        return assign(rr.read_string(), ranks_text);
      });
  if (!read) return std::unexpected(fail(TokenizerErrorKind::format, read.error().to_string()));
  if (auto f = r.finish(); !f) return std::unexpected(fail(TokenizerErrorKind::format, f.error().to_string()));

  // "! <first rank>" and then the tokens in rank order.
  std::string_view rest = ranks_text;
  auto next_field = [&]() {
    auto sp = rest.find(' ');
    auto field = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    return field;
  };
  if (next_field() != "!")
    return std::unexpected(fail(TokenizerErrorKind::format, "bpe_ranks does not start with \"! \""));
  auto first = next_field();
  std::uint64_t first_rank = 0;
  if (first.empty() || first.size() > 9 || first.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(fail(TokenizerErrorKind::format, "bpe_ranks: bad first rank"));
  }
  for (char c : first) first_rank = first_rank * 10 + static_cast<std::uint64_t>(c - '0');
  impl->first_rank = static_cast<std::uint32_t>(first_rank);
  while (!rest.empty()) {
    auto field = next_field();
    auto bytes = base64_decode(field);
    std::uint64_t rank = first_rank + impl->by_rank.size();
    if (!bytes) {
      return std::unexpected(fail(TokenizerErrorKind::format, fmt::format("bpe_ranks: token {} is not base64", rank)));
    }
    if (rank >= kNoRank) return std::unexpected(fail(TokenizerErrorKind::format, "bpe_ranks: too many tokens"));
    if (!impl->ranks.emplace(*bytes, static_cast<std::uint32_t>(rank)).second) {
      return std::unexpected(
          fail(TokenizerErrorKind::format, fmt::format("bpe_ranks: token {} repeats an earlier one", rank)));
    }
    impl->by_rank.push_back(std::move(*bytes));
  }
  for (const auto& [t, id] : impl->specials) {
    if (id >= impl->first_rank && id - impl->first_rank < impl->by_rank.size()) {
      return std::unexpected(
          fail(TokenizerErrorKind::format, fmt::format("special token {} reuses an ordinary id", t)));
    }
  }
  auto re = core::Regex::compile(impl->pattern);
  if (!re) return std::unexpected(fail(TokenizerErrorKind::format, "pat_str: " + re.error().to_string()));
  impl->split.emplace(std::move(*re));
  BpeEncoding enc;
  enc.impl_ = std::move(impl);
  return enc;
}

std::expected<std::vector<std::uint32_t>, TokenizerError> BpeEncoding::encode_ordinary(std::string_view text) const {
  std::vector<std::uint32_t> out;
  VISTREL_TRY_VOID(impl_->encode_segment(text, out));
  return out;
}

std::expected<std::vector<std::uint32_t>, TokenizerError> BpeEncoding::encode_with_special(
    std::string_view text) const {
  std::vector<std::uint32_t> out;
  // Next occurrence of each special token at or after the cursor (searched again only once passed).
  const auto& specials = impl_->specials;
  std::vector<std::size_t> next(specials.size());
  for (std::size_t i = 0; i < specials.size(); ++i) next[i] = text.find(specials[i].first);
  std::size_t pos = 0;
  for (;;) {
    // The leftmost special token text; the longest one where two start together.
    std::size_t which = specials.size();
    for (std::size_t i = 0; i < specials.size(); ++i) {
      if (next[i] != std::string_view::npos && next[i] < pos) next[i] = text.find(specials[i].first, pos);
      if (next[i] == std::string_view::npos) continue;
      if (which == specials.size() || next[i] < next[which] ||
          (next[i] == next[which] && specials[i].first.size() > specials[which].first.size())) {
        which = i;
      }
    }
    const std::size_t end = which == specials.size() ? text.size() : next[which];
    VISTREL_TRY_VOID(impl_->encode_segment(text.substr(pos, end - pos), out));
    if (which == specials.size()) break;
    out.push_back(specials[which].second);
    pos = end + specials[which].first.size();
  }
  return out;
}

std::optional<std::string_view> BpeEncoding::token_bytes(std::uint32_t id) const {
  if (id >= impl_->first_rank && id - impl_->first_rank < impl_->by_rank.size()) {
    return std::string_view(impl_->by_rank[id - impl_->first_rank]);
  }
  for (const auto& [t, sid] : impl_->specials) {
    if (sid == id) return std::string_view(t);
  }
  return std::nullopt;
}

std::size_t BpeEncoding::ordinary_count() const { return impl_->by_rank.size(); }
const std::vector<std::pair<std::string, std::uint32_t>>& BpeEncoding::special_tokens() const {
  return impl_->specials;
}
const std::string& BpeEncoding::pattern() const { return impl_->pattern; }

std::filesystem::path o200k_table_path() {
  if (const char* p = std::getenv("VISTREL_O200K_PATH"); p != nullptr && *p != '\0') return p;
  return VISTREL_O200K_DEFAULT_PATH;
}

std::expected<BpeEncoding, TokenizerError> load_o200k_base() {
  return BpeEncoding::from_file(o200k_table_path(), kO200kSha256);
}

}  // namespace vistrel::redact::tokenizer
