#pragma once
// Whether a media file exists and decodes completely: ffmpeg decodes every stream to nothing.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vistrel::core::video {

// Errors (texts meant for display): "media file does not exist: {path}", "failed to find ffmpeg
// path", "invalid media file: {path}" (ffmpeg's exit status alone decides), the operating
// system's text when the test or the start fails, "background task failed".
boost::asio::awaitable<std::expected<void, std::string>> validate_media(std::string path);

}  // namespace vistrel::core::video
