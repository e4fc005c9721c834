#include "privacy_page.hpp"

#include <mutex>
#include <string>
#include <type_traits>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/redact/privacy_filter.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::routes::search {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::search";

// Pointers to every text of the page the filter treats: the content texts, and the names,
// titles and addresses beside them, which would otherwise reach a model provider unfiltered.
std::vector<std::string*> page_texts(std::vector<api::ContentItem>& items) {
  std::vector<std::string*> out;
  auto opt = [&](std::optional<std::string>& s) {
    if (s) out.push_back(&*s);
  };
  for (api::ContentItem& item : items) {
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, api::OCRContent>) {
            out.push_back(&c.text);
            out.push_back(&c.window_name);
            opt(c.browser_url);
          } else if constexpr (std::is_same_v<T, api::AudioContent>) {
            out.push_back(&c.transcription);
            out.push_back(&c.text);
            if (c.speaker) out.push_back(&c.speaker->name);
            opt(c.speaker_label);
          } else if constexpr (std::is_same_v<T, api::UiContent>) {
            out.push_back(&c.text);
            out.push_back(&c.window_name);
            opt(c.browser_url);
          } else if constexpr (std::is_same_v<T, api::InputContent>) {
            opt(c.text_content);
            opt(c.window_title);
            opt(c.browser_url);
            opt(c.element_name);
          } else if constexpr (std::is_same_v<T, api::MemoryContent>) {
            out.push_back(&c.content);
          }
        },
        item);
  }
  return out;
}

std::shared_ptr<redact::PrivacyFilterClient> client_of(server::PrivacyFilterState& state) {
  std::unique_lock lk(state.mutex);
  if (!state.client) state.client = redact::PrivacyFilterClient::create(core::process_env_reader());
  return state.client;
}

}  // namespace

boost::asio::awaitable<std::optional<api::ErrorPair>> filter_page(std::vector<api::ContentItem>& items,
                                                                  std::shared_ptr<server::PrivacyFilterState> state) {
  std::vector<std::string*> fields = page_texts(items);
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  for (const std::string* f : fields) texts.push_back(*f);

  std::expected<std::vector<std::string>, redact::PrivacyFilterError> filtered =
      std::unexpected(redact::PrivacyFilterError{redact::PrivacyFilterError::RequestFailed{"no privacy filter state"}});
  if (state) {
    auto client = client_of(*state);
    auto job = [client, &texts] { return client->filter_all(texts); };
    filtered = co_await runtime::spawn_blocking(std::move(job));
  }
  if (!filtered) {
    const std::string message = redact::to_string(filtered.error());
    log::error(kTarget, "privacy filter failed: {}", message);
    co_return api::ErrorPair{503, api::JsonValue{{"error", "privacy_filter_unavailable"}, {"message", message}}};
  }
  for (std::size_t i = 0; i < fields.size(); ++i) *fields[i] = std::move((*filtered)[i]);
  co_return std::nullopt;
}

}  // namespace vistrel::engine::routes::search
