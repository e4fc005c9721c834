#include "vistrel/pipes/presets.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/agents/config.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/secrets/store_file.hpp"

namespace vistrel::pipes {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes";

const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& obj, std::string_view key, bool empty_is_absent) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto s = v->get<std::string>();
  if (empty_is_absent && s.empty()) return std::nullopt;
  return s;
}

bool is_default(const json& preset) {
  const json* v = member(preset, "defaultPreset");
  return v && v->is_boolean() && v->get<bool>();
}

// settings.aiPresets of the store, or none.
std::optional<json> preset_array(const fs::path& pipes_dir) {
  auto path = preset_store_path(pipes_dir);
  if (!path) return std::nullopt;
  auto doc = read_settings_store_json(*path);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json* settings = member(*doc, "settings");
  if (!settings || !settings->is_object()) return std::nullopt;
  const json* presets = member(*settings, "aiPresets");
  if (!presets || !presets->is_array()) return std::nullopt;
  return *presets;
}

const json* first_where(const json& presets, auto pred) {
  for (const auto& p : presets) {
    if (p.is_object() && pred(p)) return &p;
  }
  return nullptr;
}

bool has_id(const json& p, std::string_view id) {
  const json* v = member(p, "id");
  return v && v->is_string() && v->get_ref<const std::string&>() == id;
}

}  // namespace

std::optional<fs::path> preset_store_path(const fs::path& pipes_dir) {
  const auto parent = pipes_dir.parent_path();
  if (parent.empty() || parent == pipes_dir) return std::nullopt;
  return parent / "store.bin";
}

std::optional<json> read_settings_store_json(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto doc = secrets::load_settings_store_file(path);
  if (!doc) {
    if (doc.error().kind == secrets::SecretsErrorKind::keychain) {
      log::warn(kTarget,
                "store.bin is encrypted but keychain key is unavailable; pipe preset resolution will fail. Open the "
                "app once or disable store encryption.");
    }
    return std::nullopt;
  }
  return std::move(*doc);
}

std::string default_preset_store_text() {
  nlohmann::ordered_json chat, pipes;
  chat["id"] = "chat";
  chat["model"] = "claude-sonnet-4-5";
  chat["provider"] = "vistrel-cloud";
  chat["defaultPreset"] = true;
  chat["maxContextChars"] = 200000;
  pipes["id"] = "pipes";
  pipes["model"] = "claude-haiku-4-5";
  pipes["provider"] = "vistrel-cloud";
  pipes["defaultPreset"] = false;
  pipes["maxContextChars"] = 200000;
  nlohmann::ordered_json doc;
  doc["settings"]["aiPresets"] = nlohmann::ordered_json::array({chat, pipes});
  return doc.dump(2);
}

bool create_default_preset_store(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  const fs::path tmp = path.parent_path() / fmt::format(".store.bin.{}.{}.tmp", ::getpid(), counter++);
  core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  const std::string text = default_preset_store_text();
  std::string_view rest(text);
  bool ok = true;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fchmod(fd.get(), 0600) == 0 && ::fsync(fd.get()) == 0;
  fd.reset();
  // Never over a file that appeared meanwhile: the desktop application's store wins.
  if (!ok || ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

boost::asio::awaitable<std::optional<ResolvedPreset>> resolve_preset(fs::path pipes_dir, std::string id,
                                                                     PresetSources sources) {
  const auto path = preset_store_path(pipes_dir);
  if (!path) co_return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 && create_default_preset_store(*path)) {
    log::info(kTarget, "created store.bin with default presets (chat: sonnet, pipes: haiku)");
  }
  const auto presets = preset_array(pipes_dir);
  if (!presets) co_return std::nullopt;

  const json* chosen = nullptr;
  if (id == "auto" || id == "default") {
    chosen = first_where(*presets, is_default);
  } else if (id == "pi-agent") {
    chosen = first_where(*presets, [](const json& p) { return has_id(p, "vistrel-cloud"); });
    if (!chosen) chosen = first_where(*presets, [](const json& p) { return has_id(p, "pi-agent"); });
  } else {
    chosen = first_where(*presets, [&](const json& p) { return has_id(p, id); });
  }
  if (!chosen) co_return std::nullopt;

  auto model = text_member(*chosen, "model", false);
  if (!model) co_return std::nullopt;
  ResolvedPreset out;
  out.model = std::move(*model);
  const auto provider = text_member(*chosen, "provider", false);
  out.provider = agents::pi_provider_for_preset(provider ? std::optional<std::string_view>(*provider) : std::nullopt);
  out.url = text_member(*chosen, "url", true);
  out.api_key = text_member(*chosen, "apiKey", true);
  out.prompt = text_member(*chosen, "prompt", true);
  if (out.provider == "openai-chatgpt" && !out.api_key) {
    out.api_key = co_await get_chatgpt_token(sources.secrets, path->parent_path(), std::move(sources.oauth));
  }
  co_return out;
}

std::vector<std::string> list_preset_ids(const fs::path& pipes_dir) {
  std::vector<std::string> ids;
  const auto presets = preset_array(pipes_dir);
  if (!presets) return ids;
  for (const auto& p : *presets) {
    if (auto v = text_member(p, "id", false)) ids.push_back(std::move(*v));
  }
  return ids;
}

std::string option_debug_form(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

}  // namespace vistrel::pipes
