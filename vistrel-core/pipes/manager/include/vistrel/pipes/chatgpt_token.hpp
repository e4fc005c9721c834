#pragma once
// The access token of the user's ChatGPT sign-in, used as the key of an "openai-chatgpt" preset
// that has none of its own. The record ("access_token", "refresh_token", "expires_at") is found
// in the secret store under "oauth:chatgpt", else in <data>/chatgpt-oauth.json; from 60 s before
// its expiry it is refreshed at the provider's token endpoint and stored back where it was found.
// No token, refresh token or client id is ever logged.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace vistrel::core {
class HttpClient;
}
namespace vistrel::secrets {
class SecretStore;
}

namespace vistrel::pipes {

inline constexpr std::string_view kChatGptSecretKey = "oauth:chatgpt";
inline constexpr std::string_view kChatGptTokenFile = "chatgpt-oauth.json";

// The endpoint and client are build settings; tests point the endpoint at their stand-in.
struct ChatGptOAuthOptions {
  std::string token_url;                   // empty: the built-in "<auth host>/oauth/token"
  std::string client_id;                   // empty: the built-in public client id
  std::shared_ptr<core::HttpClient> http;  // null: the shared client
};
std::string default_chatgpt_token_url();
std::string default_chatgpt_client_id();

// Refresh from 60 s before "expires_at" on; a record without a usable one always.
bool chatgpt_token_needs_refresh(const nlohmann::json& record, std::uint64_t now_secs);

// One refresh exchange (blocking, 30 s at most). On success the record gets the new access
// token, the new refresh token (else the one sent) and expires_at = now + expires_in (3600 when
// the answer has none); every failure leaves it as it was.
void refresh_chatgpt_token(nlohmann::json& record, std::uint64_t now_secs, const ChatGptOAuthOptions& options = {});

// The access token, or none. `secrets` is the engine's store (none: only the file is read);
// `data_dir` holds the file. "Now" is the runtime clock's; the exchange and the file run on the
// blocking pool.
boost::asio::awaitable<std::optional<std::string>> get_chatgpt_token(std::shared_ptr<secrets::SecretStore> secrets,
                                                                     std::filesystem::path data_dir,
                                                                     ChatGptOAuthOptions options = {});

}  // namespace vistrel::pipes
