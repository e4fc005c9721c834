#pragma once
// Addresses that belong to whoever ships the build; CMake settings with neutral placeholders.
#ifndef VISTREL_CLI_CLOUD_API_HOST
#define VISTREL_CLI_CLOUD_API_HOST "api.vistrel.example"
#endif
#ifndef VISTREL_CLI_WEB_ORIGIN
#define VISTREL_CLI_WEB_ORIGIN "https://vistrel.example"
#endif
#ifndef VISTREL_CLI_REMOTE_HOST_EXAMPLE
#define VISTREL_CLI_REMOTE_HOST_EXAMPLE "nas.mesh.example"
#endif

namespace vistrel::engine::cli::detail {

inline constexpr const char* kCloudApiHost = VISTREL_CLI_CLOUD_API_HOST;
inline constexpr const char* kWebOrigin = VISTREL_CLI_WEB_ORIGIN;
inline constexpr const char* kStarterManifestUrl = VISTREL_CLI_WEB_ORIGIN "/start.json";
inline constexpr const char* kRemoteHostExample = VISTREL_CLI_REMOTE_HOST_EXAMPLE;
inline constexpr const char* kRootNameText = "vistrel";
inline constexpr const char* kRootAboutText = "vistrel: power AI by everything you've seen, said or heard";

}  // namespace vistrel::engine::cli::detail
