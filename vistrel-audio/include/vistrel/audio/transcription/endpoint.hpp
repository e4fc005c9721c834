#pragma once
// What the network engines may say about an endpoint in logs: its host only, since the URL
// can carry a user name and password.
#include <string>
#include <string_view>

namespace vistrel::audio::transcription {

// The host part of an absolute URL, or "unparsed-url" when the text is not a URL with a host.
std::string endpoint_host(std::string_view url);

// True when a credential sent to `url` would cross the network unencrypted: plain "http" to a
// host that is not a loopback address or "localhost".
bool sends_in_clear(std::string_view url);

}  // namespace vistrel::audio::transcription
