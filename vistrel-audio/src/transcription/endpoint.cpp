#include "vistrel/audio/transcription/endpoint.hpp"

#include "vistrel/core/http_client.hpp"

namespace vistrel::audio::transcription {

std::string endpoint_host(std::string_view url) {
  auto parts = core::parse_url(url);
  if (!parts || parts->host.empty()) return "unparsed-url";
  return parts->host;
}

bool sends_in_clear(std::string_view url) {
  auto parts = core::parse_url(url);
  if (!parts || parts->scheme != "http") return false;
  const std::string& h = parts->host;
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return false;
  return !h.starts_with("127.");
}

}  // namespace vistrel::audio::transcription
