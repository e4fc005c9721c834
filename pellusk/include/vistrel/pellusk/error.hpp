#pragma once
// The Pellusk library's error.
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::pellusk {

enum class PelluskErrorKind : std::uint8_t {
  ModelDirNotFound,  // message: the model folder
  CheckpointCorrupt,
  Config,
  Tokenizer,
  Inference,
  Io,
  Json,
  Safetensors,
  Tensor,
};
std::string_view kind_name(PelluskErrorKind kind);

struct PelluskError {
  PelluskErrorKind kind = PelluskErrorKind::Tensor;
  std::string message;
  std::string context;
  // The variant's display ("model config: ...") behind the context, when there is one.
  std::string to_string() const;
};
static_assert(runtime::ComponentError<PelluskError>);

PelluskError pellusk_error(PelluskErrorKind kind, std::string message);

}  // namespace vistrel::pellusk
