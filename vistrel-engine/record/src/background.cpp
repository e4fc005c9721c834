#include "vistrel/engine/record/background.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/entry.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

#ifndef VISTREL_UPDATE_REGISTRY
#define VISTREL_UPDATE_REGISTRY ""
#endif

namespace vistrel::engine::record {
namespace {

boost::asio::awaitable<std::expected<core::HttpResponse, core::HttpClientError>> send_blocking(
    std::shared_ptr<core::HttpClient> client, core::HttpRequest request) {
  auto call = [&client, &request] { return client->send(request); };
  auto out = co_await runtime::spawn_blocking(std::move(call));
  co_return out;
}

std::string paint(bool colour, std::string_view codes, std::string_view text) {
  return colour ? fmt::format("\x1b[{}m{}\x1b[0m", codes, text) : std::string(text);
}

}  // namespace

std::string_view default_update_registry() { return VISTREL_UPDATE_REGISTRY; }

boost::asio::awaitable<void> update_check_task(UpdateCheckDeps deps) {
  if (deps.env("VISTREL_NO_UPDATE_CHECK")) co_return;
  if (deps.registry.empty()) co_return;
  auto client = core::client_or_default(deps.client);
  core::HttpRequest req;
  req.url = deps.registry;
  while (!req.url.empty() && req.url.back() == '/') req.url.pop_back();
  req.url += "/vistrel/latest";
  req.headers = {{"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(3);
  req.connect_timeout = std::chrono::seconds(3);
  auto got = co_await send_blocking(client, req);
  if (!got || got->status < 200 || got->status > 299) co_return;
  auto json = core::parse_json(got->body);
  if (!json || !json->is_object()) co_return;
  auto it = json->find("version");
  if (it == json->end() || !it->is_string()) co_return;
  const auto latest = it->get<std::string>();
  if (latest == kProgramVersion) co_return;
  const std::string text = fmt::format("\n  {} vistrel {} available (you have {})\n  run: {}\n\n",
                                       paint(deps.colour, "1;33", "update:"), paint(deps.colour, "32", latest),
                                       kProgramVersion, paint(deps.colour, "36", "npx vistrel@latest record"));
  if (deps.write_stderr) {
    deps.write_stderr(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

boost::asio::awaitable<void> local_retention_task(RetentionTaskArgs args) {
  if (args.retention_days == 0) {
    log::info(kTarget, "local retention disabled (--retention-days 0)");
    co_return;
  }
  co_await runtime::sleep_for(std::chrono::seconds(5));
  auto client = core::client_or_default(args.client);
  core::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("http://localhost:{}/retention/configure", args.port);
  req.headers = {{"Content-Type", "application/json"}};
  if (args.api_key) req.headers.emplace_back("Authorization", "Bearer " + *args.api_key);
  nlohmann::ordered_json body;
  body["enabled"] = true;
  body["retention_days"] = args.retention_days;
  body["mode"] = args.full_delete ? "all" : "media";
  req.body = core::to_json_text(body, core::JsonKeyOrder::as_stored);
  auto got = co_await send_blocking(client, req);
  if (!got) {
    log::debug(kTarget, "retention configure failed: {}", got.error().message);
  } else if (got->status < 200 || got->status > 299) {
    log::debug(kTarget, "retention configure returned {}", got->status);
  } else {
    log::info(kTarget, "local retention auto-enabled ({} days, mode={})", args.retention_days,
              args.full_delete ? "All" : "Media");
  }
}

}  // namespace vistrel::engine::record
