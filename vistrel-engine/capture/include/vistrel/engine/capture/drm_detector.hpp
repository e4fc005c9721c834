#pragma once
// Protected (DRM) content in front: which application is focused and, for browsers, which
// page it shows; the matching rules; the process-wide pause flag and its transitions.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::engine {

struct FocusedAppInfo {
  std::string name;
  std::optional<std::string> url;
};

inline constexpr std::array<std::string_view, 12> DRM_APPS = {
    "netflix",    "disney+", "hulu", "prime video", "apple tv", "peacock",
    "paramount+", "hbo max", "max",  "crunchyroll", "dazn",     "horizon client"};
inline constexpr std::array<std::string_view, 15> BROWSER_APPS = {
    "arc",   "google chrome", "chrome",  "safari",   "firefox",     "microsoft edge", "edge", "brave browser",
    "brave", "opera",         "vivaldi", "chromium", "zen browser", "orion",          "comet"};
inline constexpr std::array<std::string_view, 10> DRM_DOMAINS = {
    "netflix.com",   "disneyplus.com",    "hulu.com",     "primevideo.com",  "tv.apple.com",
    "peacocktv.com", "paramountplus.com", "play.max.com", "crunchyroll.com", "dazn.com"};
struct TitleAlias {
  std::string_view keyword;
  std::string_view domain;
};
inline constexpr std::array<TitleAlias, 3> DRM_TITLE_ALIASES = {TitleAlias{"disney+", "disneyplus.com"},
                                                                TitleAlias{"disney plus", "disneyplus.com"},
                                                                TitleAlias{"hbo max", "play.max.com"}};
inline constexpr std::string_view DRM_RETAIL_VIDEO_PREFIX = "amazon.com/gp/video/";

bool is_native_drm_app(std::string_view app_name);
bool is_browser_app(std::string_view app_name);
bool is_drm_url(std::string_view url);
// The title rules for a browser without a readable document address.
std::optional<std::string> drm_url_from_title(std::string_view title);

// The frontmost application over the screen layer: focused pid to its name, and for a
// browser the window-title rules. Nothing when it cannot be told.
std::optional<FocusedAppInfo> get_focused_app_info();

void set_drm_paused(bool paused);
bool drm_precapture_check(bool enabled, const std::optional<std::string>& trigger_app);
bool drm_foreground_check(bool enabled, const std::optional<std::string>& app, const std::optional<std::string>& url);

namespace detail {
using FocusedAppQuery = std::function<std::optional<FocusedAppInfo>()>;
// Replaces the platform query (tests); an empty function restores it. Returns the previous one.
FocusedAppQuery set_focused_app_query(FocusedAppQuery query);
}  // namespace detail

}  // namespace vistrel::engine
