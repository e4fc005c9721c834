#pragma once
// The agent's provider files, ~/.pi/agent/models.json and auth.json, merged before every run:
// the model gateway as the provider "vistrel" with the models it offers now, and the run's own
// provider and model when it names one. Everything else in the files is kept.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/agents/error.hpp"

namespace vistrel::core {
class HttpClient;
}

namespace vistrel::agents {

// ~/.pi/agent; "could not find home directory" without a home folder.
std::expected<std::filesystem::path, AgentError> pi_agent_dir();

// One element of the gateway's "data" array as a models.json entry.
nlohmann::ordered_json gateway_model_entry(const nlohmann::ordered_json& element);
// The one-entry list ("auto") used whenever the gateway gives nothing usable.
nlohmann::ordered_json fallback_models();

// GET <base>/models (trailing slashes dropped), 5 s, bearer token when given. Never fails: every
// failure gives the fallback list. A base that is neither https nor loopback gets no request.
boost::asio::awaitable<nlohmann::ordered_json> fetch_gateway_models(std::string base_url,
                                                                    std::optional<std::string> api_key,
                                                                    std::shared_ptr<core::HttpClient> http = {});
// The "id" of every entry that has a text one.
std::vector<std::string> model_ids(const nlohmann::ordered_json& models);

// The model to use and whether it replaces the requested one.
std::pair<std::string, bool> choose_allowed_model(std::string_view model, const std::vector<std::string>& allowed);

// A preset's provider as the agent's provider name ("pi" and "vistrel-cloud" -> "vistrel").
std::optional<std::string> pi_provider_for_preset(std::optional<std::string_view> preset_provider);

struct PiConfigArgs {
  std::string gateway_base_url;
  std::optional<std::string> api_key;  // the user's cloud token
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> provider_url;
};

// True for an absent provider and for "pi", "vistrel" and "vistrel-cloud".
bool is_gateway_provider(const std::optional<std::string>& provider);

// The merge itself, on parsed files (tests read it as a table). `corrupt` is set when the old
// text was not JSON.
struct ModelsMerge {
  nlohmann::ordered_json doc;
  bool corrupt = false;
};
ModelsMerge merge_models_json(std::optional<std::string_view> current, const PiConfigArgs& args,
                              const nlohmann::ordered_json& gateway_models);

// Writes both files (0600, whole, one updater at a time); ~/.pi/agent is made 0700.
boost::asio::awaitable<std::expected<void, AgentError>> write_pi_config(PiConfigArgs args,
                                                                        std::shared_ptr<core::HttpClient> http = {});

}  // namespace vistrel::agents
