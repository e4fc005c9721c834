#include "vistrel/core/onnx/session.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>

namespace vistrel::core::onnx {

std::string_view kind_name(OnnxErrorKind kind) {
  switch (kind) {
    case OnnxErrorKind::runtime:
      return "runtime";
    case OnnxErrorKind::aborted:
      return "aborted";
    case OnnxErrorKind::no_output:
      return "no_output";
    case OnnxErrorKind::no_outputs:
      return "no_outputs";
  }
  return "runtime";
}

Ort::Env& environment() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "vistrel");
  return env;
}

OnnxError from_exception(const Ort::Exception& e) {
  OnnxError out;
  out.kind = OnnxErrorKind::runtime;
  out.message = e.what();
  out.ort_code = static_cast<int>(e.GetOrtErrorCode());
  return out;
}

std::expected<Ort::Session, OnnxError> create_model_session(const std::filesystem::path& model,
                                                            SessionThreads threads) {
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(threads.intra_op);
    options.SetInterOpNumThreads(threads.inter_op);
    return Ort::Session(environment(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    return std::unexpected(from_exception(e));
  } catch (const std::exception& e) {
    return std::unexpected(OnnxError{OnnxErrorKind::aborted, std::string("ort session init panicked: ") + e.what()});
  } catch (...) {
    return std::unexpected(OnnxError{OnnxErrorKind::aborted, "ort session init panicked: unknown panic"});
  }
}

std::vector<std::string> collect_model_output_names(const Ort::Session& session) {
  std::vector<std::string> names;
  Ort::AllocatorWithDefaultOptions alloc;
  const std::size_t n = session.GetOutputCount();
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.emplace_back(session.GetOutputNameAllocated(i, alloc).get());
  return names;
}

std::expected<std::string, OnnxError> select_model_output_name(std::span<const std::string> names,
                                                               std::string_view requested) {
  for (const auto& n : names) {
    if (n == requested) return n;
  }
  if (names.size() == 1) return names.front();
  if (names.empty()) return std::unexpected(OnnxError{OnnxErrorKind::no_outputs, "model exposes no outputs"});
  std::string list = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("\"{}\"", names[i]);
  }
  list += "]";
  return std::unexpected(OnnxError{OnnxErrorKind::no_output,
                                   fmt::format("model has no '{}' output and {} candidates with no safe default: {}",
                                               requested, names.size(), list)});
}

}  // namespace vistrel::core::onnx
