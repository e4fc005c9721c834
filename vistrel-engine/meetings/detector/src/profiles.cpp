#include "vistrel/engine/meetings/detector/profiles.hpp"

#include <fmt/format.h>

#include "vistrel/core/meeting_hosts.hpp"

namespace vistrel::engine::meetings::detector {

namespace {

namespace hosts = core::meeting_hosts;
using K = RuleKind;

std::string host_path(std::string_view host, std::string_view path) { return fmt::format("{}{}", host, path); }

MeetingUiRule rule(K kind, std::string text) { return MeetingUiRule(kind, std::move(text)); }
MeetingUiRule role(std::string role_name, std::string words) {
  return MeetingUiRule(K::role_match, std::move(role_name), std::move(words));
}

}  // namespace

std::string_view rule_kind_name(RuleKind kind) {
  switch (kind) {
    case K::automation_id:
      return "automation_id";
    case K::automation_id_contains:
      return "automation_id_contains";
    case K::keyboard_shortcut:
      return "keyboard_shortcut";
    case K::role_match:
      return "role_match";
    case K::menu_bar_item:
      return "menu_bar_item";
    case K::menu_item_id:
      return "menu_item_id";
    case K::name_contains:
      return "name_contains";
    case K::window_title:
      return "window_title";
  }
  return "?";
}

std::vector<MeetingAppProfile> meeting_app_profiles() {
  std::vector<MeetingAppProfile> t(kProfileCount);

  // 0: Microsoft Teams
  t[0].rules = {rule(K::automation_id, "hangup-button"),
                rule(K::keyboard_shortcut, "Ctrl+Shift+H"),
                rule(K::keyboard_shortcut, "\u2318\u21E7H"),
                role("AXButton", "hang up"),
                role("AXButton", "leave"),
                rule(K::name_contains, "leave"),
                role("AXCheckBox", "Mute mic")};
  t[0].app_names = {"microsoft teams", "teams", "msteams"};
  t[0].process_names = {"ms-teams.exe", "teams.exe"};
  t[0].url_patterns = {std::string(hosts::kTeams), std::string(hosts::kTeamsConsumer), "Microsoft Teams"};

  // 1: Zoom; its macOS application is named like its web host.
  t[1].rules = {rule(K::window_title, "Zoom Meeting"),
                rule(K::name_contains, "Return to meeting"),
                rule(K::name_contains, "In a Zoom Meeting"),
                rule(K::name_contains, "Zoom Video Container"),
                role("AXButton", "leave"),
                role("AXButton", "end meeting"),
                rule(K::name_contains, "Stop Share"),
                rule(K::name_contains, "Pause Share"),
                rule(K::name_contains, "You are screen sharing"),
                rule(K::automation_id_contains, "leave"),
                rule(K::keyboard_shortcut, "Alt+Q")};
  t[1].app_names = {std::string(hosts::kZoom), "zoom"};
  t[1].process_names = {"zoom.exe"};
  t[1].url_patterns = {host_path(hosts::kZoom, "/j"), host_path(hosts::kZoom, "/wc"), host_path(hosts::kZoom, "/my"),
                       "zoom meeting"};

  // 2: Google Meet in a browser
  t[2].rules = {role("AXButton", "leave call"), role("AXButton", "end call"), rule(K::name_contains, "leave call")};
  t[2].url_patterns = {std::string(hosts::kGoogleMeet)};
  t[2].title_words = {"Meet"};

  // 3: Slack huddles
  t[3].rules = {role("AXButton", "leave huddle"), role("AXButton", "leave")};
  t[3].app_names = {"slack"};
  t[3].process_names = {"slack.exe"};
  t[3].url_patterns = {"app.slack.com/huddle"};

  // 4: FaceTime
  t[4].rules = {role("AXButton", "end"), role("AXButton", "leave")};
  t[4].app_names = {"facetime"};

  // 5: Webex
  t[5].rules = {rule(K::automation_id_contains, "leave"), role("AXButton", "leave"), role("AXButton", "end meeting")};
  t[5].app_names = {"webex", "cisco webex meetings"};
  t[5].process_names = {"webexmta.exe", "ciscowebex.exe"};
  t[5].url_patterns = {std::string(hosts::kWebex)};

  // 6: Discord desktop: two distinct signals.
  t[6].rules = {rule(K::menu_bar_item, "Disconnect"), role("AXButton", "Disconnect"),
                rule(K::name_contains, "Disconnect"), rule(K::menu_bar_item, "Mute")};
  t[6].app_names = {"discord"};
  t[6].signal_threshold = 2;

  // 7: Discord in a browser
  t[7].rules = {rule(K::name_contains, "Voice Connected"), role("AXButton", "disconnect")};
  t[7].url_patterns = {"discord.com", "discordapp.com"};
  t[7].signal_threshold = 2;

  // 8: Signal. The "Button" rules are the Windows form of the role and never match here.
  t[8].rules = {role("AXButton", "end call"),      role("AXButton", "hang up"), rule(K::name_contains, "End Call"),
                rule(K::name_contains, "Hang Up"), role("Button", "End call"),  role("Button", "Hang up")};
  t[8].app_names = {"signal"};
  t[8].process_names = {"signal.exe"};

  // 9: WhatsApp
  t[9].rules = {role("AXButton", "end call"), role("AXButton", "hang up"), rule(K::name_contains, "End call"),
                role("Button", "End call")};
  t[9].app_names = {"whatsapp"};
  t[9].process_names = {"whatsapp.exe"};
  t[9].url_patterns = {"web.whatsapp.com"};

  // 10: Telegram
  t[10].rules = {role("AXButton", "end call"), role("AXButton", "hang up"), rule(K::name_contains, "End Call"),
                 rule(K::name_contains, "Hang Up"), role("Button", "End call")};
  t[10].app_names = {"telegram"};
  t[10].process_names = {"telegram.exe"};
  t[10].url_patterns = {"web.telegram.org"};

  // 11: other meeting services
  t[11].rules = {role("AXButton", "leave"),    role("AXButton", "hangup"),      role("AXButton", "hang up"),
                 role("AXButton", "end call"), role("AXButton", "end meeting"), role("AXButton", "disconnect")};
  t[11].app_names = {"skype",        "skype for business",
                     "around",       "whereby",
                     "tuple",        "pop",
                     "tandem",       "riverside",
                     "gather",       "butter",
                     "ringcentral",  "ringcentral meetings",
                     "bluejeans",    "gotomeeting",
                     "goto meeting", "dialpad",
                     "lifesize",     "vonage",
                     "8x8 meet",     "8x8 work",
                     "jitsi meet",   "chime",
                     "amazon chime", "google meet",
                     "cal.com",      "daily.co"};
  t[11].process_names = {"skype.exe", "lync.exe", "ringcentral.exe", "bluejeans.exe", "gotomeeting.exe"};
  t[11].url_patterns = {
      "meet.jit.si",   "jitsi",           "riverside.fm",  "gather.town",          "app.gather.town",
      "butter.us",     "livestorm.co",    "ping.gg",       "cal.com/video",        "daily.co",
      "app.daily.co",  "pop.com",         "tuple.app",     "tandem.chat",          "meetings.ringcentral.com",
      "bluejeans.com", "gotomeeting.com", "app.chime.aws", "dialpad.com/meetings", "8x8.vc"};
  return t;
}

}  // namespace vistrel::engine::meetings::detector
