#pragma once
// The model-hub client: files of a repository at a revision, fetched from
// "{endpoint}/{repo_id}/resolve/{revision}/{filename}" into one cache folder per repository
// revision under "$HF_HOME/hub". The hub's token (the file "token" in its home) goes as a bearer
// token to the endpoint's own origin only and never into a text.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/core/download/download.hpp"
#include "vistrel/core/http_client.hpp"

namespace vistrel::core::download {

class HubClient {
 public:
  // HF_HOME (else a folder under HOME), HF_ENDPOINT (else the build's default), the stored token.
  // Fails (kind invalid) without HF_HOME and HOME, or with an endpoint that is not http(s).
  static std::expected<HubClient, DownloadError> from_env();
  HubClient(std::filesystem::path home, std::string endpoint, std::optional<std::string> token);

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path cache_dir() const { return home_ / "hub"; }
  const std::string& endpoint() const { return endpoint_; }
  bool has_token() const { return token_.has_value(); }

  std::string file_url(std::string_view repo_id, std::string_view revision, std::string_view filename) const;
  // The folder of one repository revision in the cache.
  std::filesystem::path revision_dir(std::string_view repo_id, std::string_view revision) const;
  // The cached file, when it is there (no network).
  std::optional<std::filesystem::path> cached(std::string_view repo_id, std::string_view revision,
                                              std::string_view filename) const;
  // Downloads the file into the cache and returns its path. Names with "..", empty parts or a
  // leading "/" are refused (kind invalid): they would reach outside the cache.
  std::expected<std::filesystem::path, DownloadError> download(HttpClient& client, std::string_view repo_id,
                                                               std::string_view revision,
                                                               std::string_view filename) const;

 private:
  std::filesystem::path home_;
  std::string endpoint_;
  std::optional<std::string> token_;
};

}  // namespace vistrel::core::download
