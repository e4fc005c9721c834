#pragma once
// AI presets as pipe runs use them: the desktop application's settings store `store.bin` (in
// the data folder, the pipes folder's parent) holds them under settings.aiPresets; a preset id
// turns into the model, the agent's provider name, and an optional URL, key and prompt.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/pipes/chatgpt_token.hpp"

namespace vistrel::pipes {

struct ResolvedPreset {
  std::string model;
  std::optional<std::string> provider;  // the agent's provider name
  std::optional<std::string> url;
  std::optional<std::string> api_key;
  std::optional<std::string> prompt;
  friend bool operator==(const ResolvedPreset&, const ResolvedPreset&) = default;
};

// An optional text as the run logs show it: Some("…") or None.
std::string option_debug_form(const std::optional<std::string>& text);

inline constexpr std::string_view kNoPresetsConfigured = "no presets are configured";

// <pipes folder's parent>/store.bin; none when the pipes folder has no parent.
std::optional<std::filesystem::path> preset_store_path(const std::filesystem::path& pipes_dir);

// The document of `store.bin`: missing or unreadable, not JSON, or sealed and not openable gives
// none (sealed without a key also warns); an empty or blank file is {}.
std::optional<nlohmann::json> read_settings_store_json(const std::filesystem::path& path);

// The two presets written when the store does not exist: "chat" (the default) and "pipes".
std::string default_preset_store_text();
// Creates the store with the defaults, 0600, only when absent: an exclusive temp file renamed
// without replacing, so the desktop application's file is never overwritten. True when written.
bool create_default_preset_store(const std::filesystem::path& path);

// What resolution may need beyond the store: the ChatGPT sign-in for "openai-chatgpt".
struct PresetSources {
  std::shared_ptr<secrets::SecretStore> secrets;
  ChatGptOAuthOptions oauth;
};

// "default"/"auto": the first preset marked defaultPreset; "pi-agent": the preset "vistrel-cloud",
// else one named "pi-agent"; any other id exactly. Creates the default store first when there is
// none. Never fails: every problem is none.
boost::asio::awaitable<std::optional<ResolvedPreset>> resolve_preset(std::filesystem::path pipes_dir, std::string id,
                                                                     PresetSources sources = {});
// The ids of the presets that have one, in order; never creates the store.
std::vector<std::string> list_preset_ids(const std::filesystem::path& pipes_dir);

}  // namespace vistrel::pipes
