#include "vistrel/settings/ui_capture.hpp"

#include <gtest/gtest.h>

using namespace vistrel::settings;

namespace {
const std::vector<std::string> kSeven{"1Password", "Bitwarden",       "LastPass",          "Dashlane",
                                      "KeePassXC", "Keychain Access", "Credential Manager"};
RecordConfig defaults_config() {
  RecordConfig c;  // the flat defaults of the settings
  c.extraction_thread_priority = "below_normal";
  return c;
}
}  // namespace

TEST(UiCaptureSettings, DefaultSettings) {
  const auto ui = ui_capture_settings(defaults_config());
  EXPECT_EQ(ui.excluded_apps, kSeven);
  EXPECT_FALSE(ui.record_keyboard_text);
  EXPECT_FALSE(ui.record_clipboard_contents);
  EXPECT_TRUE(ui.watch_clipboard);
  EXPECT_FALSE(ui.record_scroll);
  EXPECT_EQ(ui.pause_after_input_ms, 150u);
  EXPECT_EQ(ui.extraction_thread_priority, 1);
  EXPECT_TRUE(ui.window_expressions.empty());
}

TEST(UiCaptureSettings, AddedAppsAreLowerCased) {
  const std::vector<std::string> extra{"Slack", "1Password", "\u00c9diteur"};
  const auto ui = ui_capture_settings(defaults_config(), extra);
  std::vector<std::string> want = kSeven;
  want.insert(want.end(), {"slack", "1password", "\u00e9diteur"});
  EXPECT_EQ(ui.excluded_apps, want);
}

TEST(UiCaptureSettings, WindowExpressions) {
  RecordConfig c = defaults_config();
  c.ignored_windows = {"Private.*", "[unclosed", "Bank"};
  c.included_windows = {"Code::main.rs"};
  const auto ui = ui_capture_settings(c);
  ASSERT_EQ(ui.window_expressions.size(), 2u);
  EXPECT_EQ(ui.window_expressions[0].pattern(), "Private.*");
  EXPECT_EQ(ui.window_expressions[1].pattern(), "Bank");
  EXPECT_EQ(ui.window_expressions[0].is_match("Private Browsing"), true);
  EXPECT_EQ(ui.ignored_windows, c.ignored_windows);
  EXPECT_EQ(ui.included_windows, c.included_windows);
}

TEST(UiCaptureSettings, Switches) {
  struct Case {
    bool disable_clipboard;
    std::optional<bool> capture_on_clipboard;
    bool watched;
  };
  const Case cases[] = {
      {true, std::nullopt, true}, {true, true, true},          {true, false, false},
      {false, false, true},       {false, std::nullopt, true},
  };
  for (const auto& k : cases) {
    RecordConfig c = defaults_config();
    c.disable_clipboard_capture = k.disable_clipboard;
    c.capture_on_clipboard = k.capture_on_clipboard;
    const auto ui = ui_capture_settings(c);
    EXPECT_EQ(ui.watch_clipboard, k.watched);
    EXPECT_EQ(ui.record_clipboard_contents, !k.disable_clipboard);
  }
  for (auto [scroll, recorded] : {std::pair{std::optional<bool>{}, false},
                                  {std::optional<bool>{false}, false},
                                  {std::optional<bool>{true}, true}}) {
    RecordConfig c = defaults_config();
    c.capture_scroll = scroll;
    EXPECT_EQ(ui_capture_settings(c).record_scroll, recorded);
  }
  RecordConfig c = defaults_config();
  c.pause_extraction_on_input_ms = 0;
  c.prioritize_input_latency = true;
  c.disable_keyboard_capture = false;
  const auto ui = ui_capture_settings(c);
  EXPECT_EQ(ui.pause_after_input_ms, 0u);
  EXPECT_TRUE(ui.prioritize_input_latency);
  EXPECT_TRUE(ui.record_keyboard_text);
}

TEST(UiCaptureSettings, ThreadPriorityNumbers) {
  const std::pair<const char*, int> cases[] = {
      {"normal", 0}, {"NORMAL", 0}, {"below_normal", 1}, {"Below-Normal", 1}, {"belownormal", 1},
      {"lowest", 2}, {"idle", 3},   {"IDLE", 3},         {"realtime", 1},     {"", 1},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(extraction_thread_priority_number(text), n) << text;
}
