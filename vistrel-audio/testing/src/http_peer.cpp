#include "vistrel/audio/testing/http_peer.hpp"

#include <stdexcept>

namespace vistrel::audio::testing {

std::optional<std::string> RecordedRequest::header(std::string_view) const { return std::nullopt; }

std::string http_reply(int, std::string_view, std::string_view, std::string_view) { return {}; }

HttpPeer::HttpPeer(Handler handler, std::uint16_t port) : handler_(std::move(handler)), port_(port) {}
HttpPeer::~HttpPeer() = default;
std::string HttpPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}
std::vector<RecordedRequest> HttpPeer::requests() const { return {}; }
void HttpPeer::wait_stopped(std::chrono::milliseconds) const {}
void HttpPeer::serve() {}
void HttpPeer::handle(int) {}

std::optional<std::vector<FormField>> parse_multipart(std::string_view, std::string_view) { return std::nullopt; }

FakeSttServer::FakeSttServer(FakeSttOptions options)
    : options_(std::move(options)), peer_([this](const RecordedRequest& r) { return answer(r); }, options_.port) {}
std::string FakeSttServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::vector<FakeSttUpload> FakeSttServer::uploads() const { return {}; }
std::string FakeSttServer::answer(const RecordedRequest&) { return {}; }

}  // namespace vistrel::audio::testing
