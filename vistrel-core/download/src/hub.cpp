#include "vistrel/core/download/hub.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#ifndef VISTREL_MODEL_HUB_ENDPOINT
#define VISTREL_MODEL_HUB_ENDPOINT "https://model-hub.invalid"
#endif

namespace vistrel::core::download {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

DownloadError invalid(std::string message) {
  DownloadError e;
  e.kind = DownloadErrorKind::invalid;
  e.message = std::move(message);
  return e;
}

// Each "/"-separated part is a plain name: nothing empty, ".", ".." or absolute.
bool safe_parts(std::string_view s) {
  if (s.empty() || s.front() == '/' || s.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = s.find('/', start);
    const auto part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

HubClient::HubClient(std::filesystem::path home, std::string endpoint, std::optional<std::string> token)
    : home_(std::move(home)), endpoint_(std::move(endpoint)), token_(std::move(token)) {
  while (endpoint_.size() > 1 && endpoint_.back() == '/') endpoint_.pop_back();
}

std::expected<HubClient, DownloadError> HubClient::from_env() {
  std::filesystem::path home;
  if (auto h = env("HF_HOME")) {
    home = *h;
  } else if (auto user = env("HOME")) {
    home = std::filesystem::path(*user) / ".cache" / "vistrel" / "model-hub";
  } else {
    return std::unexpected(invalid("model hub: neither HF_HOME nor HOME is set"));
  }
  std::string endpoint = env("HF_ENDPOINT").value_or(VISTREL_MODEL_HUB_ENDPOINT);
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    return std::unexpected(invalid(fmt::format("model hub endpoint is not an http(s) URL: {}", endpoint)));
  }
  std::optional<std::string> token;
  if (std::ifstream in(home / "token"); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto t = trim(ss.str()); !t.empty()) token = std::move(t);
  }
  return HubClient(std::move(home), std::move(endpoint), std::move(token));
}

std::string HubClient::file_url(std::string_view repo_id, std::string_view revision, std::string_view filename) const {
  return fmt::format("{}/{}/resolve/{}/{}", endpoint_, repo_id, revision, filename);
}

std::filesystem::path HubClient::revision_dir(std::string_view repo_id, std::string_view revision) const {
  return cache_dir() / folder_name(repo_id) / "revisions" / std::string(revision);
}

std::optional<std::filesystem::path> HubClient::cached(std::string_view repo_id, std::string_view revision,
                                                       std::string_view filename) const {
  if (!safe_parts(repo_id) || !safe_parts(revision) || !safe_parts(filename)) return std::nullopt;
  auto path = revision_dir(repo_id, revision) / std::string(filename);
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

std::expected<std::filesystem::path, DownloadError> HubClient::download(HttpClient& client, std::string_view repo_id,
                                                                        std::string_view revision,
                                                                        std::string_view filename) const {
  if (!safe_parts(repo_id) || !safe_parts(revision) || !safe_parts(filename)) {
    return std::unexpected(invalid(fmt::format("invalid model hub file: {}@{}:{}", repo_id, revision, filename)));
  }
  const std::filesystem::path rel(std::string{filename});
  DownloadRequest req{.name = rel.filename().string(),
                      .url = file_url(repo_id, revision, filename),
                      .folder = (revision_dir(repo_id, revision) / rel).parent_path()};
  if (token_) req.headers.emplace_back("Authorization", "Bearer " + *token_);
  auto got = download_file(client, req);
  if (!got) return std::unexpected(std::move(got).error());
  return got->path;
}

}  // namespace vistrel::core::download
