#pragma once
// ONNX Runtime behind one process-wide environment. Sessions are made with the same settings
// everywhere (all graph optimisations, one intra-op and one inter-op thread, no execution
// provider of their own). Errors raised by ONNX Runtime itself carry the kind `runtime`, which
// callers read to tell a model file it cannot load from other failures.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core::onnx {

enum class OnnxErrorKind : std::uint8_t {
  runtime,     // raised by ONNX Runtime (a model it cannot load, a bad input, ...)
  aborted,     // construction ended by another exception
  no_output,   // the requested output is not there and there is no safe default
  no_outputs,  // the model declares no output at all
};
std::string_view kind_name(OnnxErrorKind kind);

struct OnnxError {
  OnnxErrorKind kind = OnnxErrorKind::runtime;
  std::string message;
  std::string context;
  int ort_code = 0;  // OrtErrorCode of runtime errors

  bool from_onnx_runtime() const { return kind == OnnxErrorKind::runtime; }
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<OnnxError>);

// The process's environment (created on first use, warnings only).
Ort::Env& environment();

// Thread counts of a session; the shared settings are one of each.
struct SessionThreads {
  int intra_op = 1;
  int inter_op = 1;
};

// A session on the model file with the shared settings (all optimisations; `threads` as given).
std::expected<Ort::Session, OnnxError> create_model_session(const std::filesystem::path& model,
                                                            SessionThreads threads = {});

// The session's output names in declaration order.
std::vector<std::string> collect_model_output_names(const Ort::Session& session);

// `requested` when present; else the only name; else an error naming the candidates.
std::expected<std::string, OnnxError> select_model_output_name(std::span<const std::string> names,
                                                               std::string_view requested);

// An ONNX Runtime exception as an error value of kind `runtime`.
OnnxError from_exception(const Ort::Exception& e);

}  // namespace vistrel::core::onnx
