#include "vistrel/agents/config.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::agents {

namespace {

constexpr std::string_view kTarget = "vistrel_core::agents::config";

using ojson = nlohmann::ordered_json;

ojson zero_cost() { return ojson{{"cacheRead", 0}, {"cacheWrite", 0}, {"input", 0}, {"output", 0}}; }
ojson text_and_image() { return ojson::array({"text", "image"}); }

struct ProviderRow {
  std::string entry;
  std::string base_url;
  std::string api;
  std::string api_key;
};

ProviderRow provider_row(const std::string& provider) {
  if (provider == "anthropic")
    return {"anthropic-byok", "https://api.anthropic.com", "anthropic-messages", "ANTHROPIC_API_KEY"};
  if (provider == "openai") return {"openai-byok", "https://api.openai.com/v1", "openai-completions", "OPENAI_API_KEY"};
  if (provider == "openai-chatgpt") {
    return {"openai-chatgpt", "https://chatgpt.com/backend-api", "openai-codex-responses", "OPENAI_CHATGPT_TOKEN"};
  }
  if (provider == "ollama") return {"ollama", "http://127.0.0.1:11434/v1", "openai-completions", "ollama"};
  return {provider, "", "openai-completions", "CUSTOM_API_KEY"};
}

AgentError io_error(std::string context, const core::AtomicWriteError& e) {
  return {AgentErrorKind::io, std::move(context), e.to_string()};
}

std::string utc_stamp() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(now - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// The agent may change ~/.pi: a link there would turn our write into one elsewhere.
std::optional<AgentError> refuse_links(const std::filesystem::path& home, const std::filesystem::path& dir) {
  for (const auto& p : {home / ".pi", dir}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return AgentError{
          AgentErrorKind::io, {}, fmt::format("refusing to write through a symbolic link: {}", p.string())};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, AgentError> pi_agent_dir() {
  auto home = core::home_dir();
  if (!home) return std::unexpected(AgentError{AgentErrorKind::io, {}, "could not find home directory"});
  return *home / ".pi" / "agent";
}

ojson gateway_model_entry(const ojson& e) {
  std::string id;
  std::string name;
  bool reasoning = false;
  std::uint64_t context = 128000;
  if (e.is_object()) {
    if (auto it = e.find("id"); it != e.end() && it->is_string()) id = it->get<std::string>();
    name = id;
    if (auto it = e.find("name"); it != e.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = e.find("intelligence"); it != e.end() && it->is_string()) {
      reasoning = *it == "high" || *it == "highest";
    }
    if (auto it = e.find("context_window"); it != e.end()) {
      if (it->is_number_unsigned()) {
        context = it->get<std::uint64_t>();
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        context = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
  }
  return ojson{{"contextWindow", context},  {"cost", zero_cost()}, {"id", id},
               {"input", text_and_image()}, {"maxTokens", 32000},  {"name", name},
               {"reasoning", reasoning}};
}

ojson fallback_models() {
  return ojson::array({ojson{{"contextWindow", 128000},
                             {"cost", zero_cost()},
                             {"id", "auto"},
                             {"input", text_and_image()},
                             {"maxTokens", 32000},
                             {"name", "Auto (recommended)"},
                             {"reasoning", true}}});
}

boost::asio::awaitable<ojson> fetch_gateway_models(std::string base_url, std::optional<std::string> api_key,
                                                   std::shared_ptr<core::HttpClient> http) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  const std::string url = base_url + "/models";
  const auto fallback = [] {
    log::warn(kTarget, "failed to fetch models from gateway, using fallback list");
    return fallback_models();
  };
  // The token goes to the gateway only over TLS or to this machine.
  const auto parts = core::parse_url(url);
  if (!parts || !(parts->scheme == "https" || (parts->scheme == "http" && core::is_loopback_host(parts->host)))) {
    log::warn(kTarget, "gateway address {} is neither https nor loopback: not asked", base_url);
    co_return fallback();
  }
  core::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(5);
  request.connect_timeout = std::chrono::seconds(5);
  if (api_key) request.headers.emplace_back("Authorization", "Bearer " + *api_key);
  auto client = core::client_or_default(std::move(http));
  auto job = [client, request]() { return client->send(request); };
  auto reply = co_await runtime::spawn_blocking(std::move(job));
  if (!reply) co_return fallback();
  if (reply->status < 200 || reply->status > 299) {
    log::warn(kTarget, "gateway /v1/models returned {}", core::reason_phrase(reply->status));
    co_return fallback();
  }
  auto doc = core::parse_json(reply->body);
  if (!doc || !doc->is_object()) co_return fallback();
  const auto data = doc->find("data");
  if (data == doc->end() || !data->is_array()) co_return fallback();
  ojson models = ojson::array();
  for (const auto& e : *data) models.push_back(gateway_model_entry(e));
  log::info(kTarget, "fetched {} models from gateway", models.size());
  co_return models;
}

std::vector<std::string> model_ids(const ojson& models) {
  std::vector<std::string> ids;
  if (!models.is_array()) return ids;
  for (const auto& m : models) {
    if (!m.is_object()) continue;
    if (auto it = m.find("id"); it != m.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

std::pair<std::string, bool> choose_allowed_model(std::string_view model, const std::vector<std::string>& allowed) {
  if (allowed.empty() || (allowed.size() == 1 && allowed[0] == "auto") || model == "auto" ||
      std::find(allowed.begin(), allowed.end(), model) != allowed.end()) {
    return {std::string(model), false};
  }
  if (std::find(allowed.begin(), allowed.end(), "auto") != allowed.end()) return {"auto", true};
  return {allowed.front(), true};
}

std::optional<std::string> pi_provider_for_preset(std::optional<std::string_view> p) {
  if (!p) return std::nullopt;
  if (*p == "pi" || *p == "vistrel-cloud") return "vistrel";
  if (*p == "openai" || *p == "custom" || *p == "anthropic" || *p == "openai-chatgpt") return std::string(*p);
  if (*p == "native-ollama") return "ollama";
  return std::nullopt;
}

bool is_gateway_provider(const std::optional<std::string>& p) {
  return !p || *p == "pi" || *p == "vistrel" || *p == "vistrel-cloud";
}

ModelsMerge merge_models_json(std::optional<std::string_view> current, const PiConfigArgs& args,
                              const ojson& gateway_models) {
  ModelsMerge out;
  if (current) {
    if (auto parsed = core::parse_json(*current)) {
      out.doc = std::move(*parsed);
    } else {
      out.corrupt = true;
    }
  }
  if (!out.doc.is_object() || !out.doc.contains("providers") || !out.doc["providers"].is_object()) {
    out.doc = ojson{{"providers", ojson::object()}};
  }
  auto& providers = out.doc["providers"];
  if (is_gateway_provider(args.provider)) {
    // Without a token the agent resolves the variable's name itself; no variable is read here.
    const std::string key = args.api_key.value_or("VISTREL_API_KEY");
    providers["vistrel"] = ojson{{"api", "openai-completions"},
                                 {"apiKey", key},
                                 {"authHeader", true},
                                 {"baseUrl", args.gateway_base_url},
                                 {"models", gateway_models}};
  }
  if (args.provider && args.model && *args.provider != "vistrel") {
    const auto row = provider_row(*args.provider);
    const std::string base = args.provider_url ? *args.provider_url : row.base_url;
    if (base.empty()) {
      log::warn(kTarget, "pi config: skipping provider '{}': no baseUrl configured (would invalidate models.json)",
                *args.provider);
      return out;
    }
    if (!providers.contains(row.entry)) providers[row.entry] = ojson::object();
    auto& entry = providers[row.entry];
    if (entry.is_object()) {
      if (!entry.contains("baseUrl") || !entry["baseUrl"].is_string() || args.provider_url) entry["baseUrl"] = base;
      entry["api"] = row.api;
      if (!entry.contains("apiKey") || !entry["apiKey"].is_string() ||
          entry["apiKey"].get_ref<const std::string&>().empty()) {
        entry["apiKey"] = row.api_key;
      }
      if (!entry.contains("models") || !entry["models"].is_array()) entry["models"] = ojson::array();
      const auto ids = model_ids(entry["models"]);
      if (std::find(ids.begin(), ids.end(), *args.model) == ids.end()) {
        entry["models"].push_back(ojson{{"cost", zero_cost()},
                                        {"id", *args.model},
                                        {"input", text_and_image()},
                                        {"maxTokens", 4096},
                                        {"name", *args.model}});
      }
    }
    log::info(kTarget, "pi config: merged provider '{}' (model '{}') into ~/.pi/agent/models.json", row.entry,
              *args.model);
  }
  return out;
}

boost::asio::awaitable<std::expected<void, AgentError>> write_pi_config(PiConfigArgs args,
                                                                        std::shared_ptr<core::HttpClient> http) {
  auto dir = pi_agent_dir();
  if (!dir) co_return std::unexpected(dir.error());
  if (auto refused = refuse_links(dir->parent_path().parent_path(), *dir)) co_return std::unexpected(*refused);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) co_return std::unexpected(AgentError{AgentErrorKind::io, "creating " + dir->string(), ec.message()});
  std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, ec);

  ojson gateway_models;
  if (is_gateway_provider(args.provider)) {
    gateway_models = co_await fetch_gateway_models(args.gateway_base_url, args.api_key, http);
  }
  const auto models_path = *dir / "models.json";
  std::optional<AgentError> failure;
  core::FileChange change = [&](std::optional<std::string> current) -> std::optional<std::string> {
    std::optional<std::string_view> text;
    if (current) text = *current;
    auto merged = merge_models_json(text, args, gateway_models);
    if (merged.corrupt) {
      log::warn(kTarget, "pi config: models.json is corrupt, rebuilding from scratch");
      // The user's providers stay readable beside the new file.
      const auto keep = *dir / fmt::format("models.json.corrupt-{}", utc_stamp());
      if (auto e = core::write_file_atomic(keep, *current)) {
        log::warn(kTarget, "pi config: could not keep the corrupt models.json: {}", e->to_string());
      }
    }
    return core::to_json_text_pretty(merged.doc);
  };
  if (auto e = co_await core::update_file_locked(models_path, std::move(change))) {
    co_return std::unexpected(io_error("writing " + models_path.string(), *e));
  }
  if (failure) co_return std::unexpected(*failure);

  if (is_gateway_provider(args.provider) && args.api_key) {
    const auto auth_path = *dir / "auth.json";
    const std::string token = *args.api_key;
    core::FileChange auth_change = [token](std::optional<std::string> current) -> std::optional<std::string> {
      ojson doc = ojson::object();
      if (current) {
        if (auto parsed = core::parse_json(*current)) doc = std::move(*parsed);
      }
      if (doc.is_object()) doc["vistrel"] = token;
      return core::to_json_text_pretty(doc);
    };
    if (auto e = co_await core::update_file_locked(auth_path, std::move(auth_change))) {
      co_return std::unexpected(io_error("writing " + auth_path.string(), *e));
    }
  }
  log::debug(kTarget, "pi config written at {}", models_path.string());
  co_return std::expected<void, AgentError>{};
}

}  // namespace vistrel::agents
