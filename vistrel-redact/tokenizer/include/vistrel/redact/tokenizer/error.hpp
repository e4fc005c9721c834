#pragma once
// The one error of the tokenizer library: its readers of tokenizer.json files and of BPE rank
// tables, and encoding with them.
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::redact::tokenizer {

enum class TokenizerErrorKind : std::uint8_t {
  not_found,    // the file is missing
  io,           // it cannot be read
  digest,       // it is not the pinned file
  format,       // its contents are malformed (not JSON, a member of the wrong shape)
  unsupported,  // a component type the reader does not know
  invalid,      // a value that cannot be used (an unknown token, a pattern that does not compile)
  encode,       // a text that cannot be encoded (not UTF-8, a bounded split hit its limit)
};
std::string_view kind_name(TokenizerErrorKind kind);

struct TokenizerError {
  TokenizerErrorKind kind = TokenizerErrorKind::format;
  std::string message;  // "unsupported normalizer 'Precompiled'", ...
  std::string context;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<TokenizerError>);

}  // namespace vistrel::redact::tokenizer
