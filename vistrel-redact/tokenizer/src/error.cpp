#include "vistrel/redact/tokenizer/error.hpp"

namespace vistrel::redact::tokenizer {

std::string_view kind_name(TokenizerErrorKind kind) {
  switch (kind) {
    case TokenizerErrorKind::not_found:
      return "not_found";
    case TokenizerErrorKind::io:
      return "io";
    case TokenizerErrorKind::digest:
      return "digest";
    case TokenizerErrorKind::format:
      return "format";
    case TokenizerErrorKind::unsupported:
      return "unsupported";
    case TokenizerErrorKind::invalid:
      return "invalid";
    case TokenizerErrorKind::encode:
      return "encode";
  }
  return "format";
}

}  // namespace vistrel::redact::tokenizer
