#pragma once
// POST /v1/chat/completions: the request body goes to the cloud API's chat completions with the
// signed-in user's token (AppState::cloud_token), and the answer streams back with its status and
// content type only. Local clients never see the token; nothing of theirs but the body goes up.
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes::cloud_proxy {

// The upstream address: the cloud API base address (resolved on every request) and the path.
std::string chat_completions_url();

server::Handler chat_completions_proxy_handler();

void add_cloud_proxy_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes::cloud_proxy
