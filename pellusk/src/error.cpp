#include "vistrel/pellusk/error.hpp"

#include <utility>

namespace vistrel::pellusk {

std::string_view kind_name(PelluskErrorKind kind) {
  switch (kind) {
    case PelluskErrorKind::ModelDirNotFound:
      return "ModelDirNotFound";
    case PelluskErrorKind::CheckpointCorrupt:
      return "CheckpointCorrupt";
    case PelluskErrorKind::Config:
      return "Config";
    case PelluskErrorKind::Tokenizer:
      return "Tokenizer";
    case PelluskErrorKind::Inference:
      return "Inference";
    case PelluskErrorKind::Io:
      return "Io";
    case PelluskErrorKind::Json:
      return "Json";
    case PelluskErrorKind::Safetensors:
      return "Safetensors";
    case PelluskErrorKind::Tensor:
      return "Tensor";
  }
  return "unknown";
}

std::string PelluskError::to_string() const {
  std::string_view prefix;
  switch (kind) {
    case PelluskErrorKind::ModelDirNotFound:
      prefix = "model directory not found: ";
      break;
    case PelluskErrorKind::CheckpointCorrupt:
      prefix = "checkpoint corrupt or incomplete: ";
      break;
    case PelluskErrorKind::Config:
      prefix = "model config: ";
      break;
    case PelluskErrorKind::Tokenizer:
      prefix = "tokenizer: ";
      break;
    case PelluskErrorKind::Inference:
      prefix = "inference: ";
      break;
    case PelluskErrorKind::Io:
      prefix = "io: ";
      break;
    case PelluskErrorKind::Json:
      prefix = "json: ";
      break;
    case PelluskErrorKind::Safetensors:
      prefix = "safetensors: ";
      break;
    case PelluskErrorKind::Tensor:
      prefix = "tensor: ";
      break;
  }
  std::string shown = std::string(prefix) + message;
  return context.empty() ? shown : context + ": " + shown;
}

PelluskError pellusk_error(PelluskErrorKind kind, std::string message) { return {kind, std::move(message), {}}; }

}  // namespace vistrel::pellusk
