#include "vistrel/a11y/recorder/filters.hpp"

#include <gtest/gtest.h>

namespace vistrel::a11y::recorder {
namespace {

TEST(UiRecorderScriptedFilters, AppAndTitle) {
  UiRecorderConfig cfg;
  cfg.excluded_apps.push_back("mail");
  EXPECT_FALSE(is_app_allowed(cfg, "Mail"));
  EXPECT_FALSE(is_app_allowed(cfg, "Mailbox"));
  EXPECT_FALSE(is_app_allowed(cfg, "KeePassXC"));
  EXPECT_TRUE(is_app_allowed(cfg, "Notes"));
  cfg.excluded_apps.push_back("");
  EXPECT_FALSE(is_app_allowed(cfg, "Notes"));

  UiRecorderConfig t;
  t.ignored_title_regexes.push_back(*compile_title_regex("^Secret"));
  EXPECT_FALSE(is_title_allowed(t, "Secret plans"));
  EXPECT_TRUE(is_title_allowed(t, "secret plans"));  // matched in the title's own case
  t.enabled = false;
  EXPECT_FALSE(is_title_allowed(t, "anything"));
  EXPECT_FALSE(is_app_allowed(t, "anything"));
}

TEST(UiRecorderScriptedFilters, TitleRegexLimitCountsAsMatch) {
  UiRecorderConfig t;
  t.ignored_title_regexes.push_back(*compile_title_regex("^(a+)+$"));
  EXPECT_FALSE(is_title_allowed(t, std::string(40, 'a') + "b"));
}

TEST(UiRecorderScriptedFilters, WindowPatterns) {
  UiRecorderConfig cfg;
  cfg.included_windows = {"code"};
  cfg.included_windows_compiled = core::compile_window_patterns(cfg.included_windows);
  EXPECT_TRUE(is_window_allowed(cfg, "Code", std::string_view("main.cpp")));
  EXPECT_FALSE(is_window_allowed(cfg, "Notes", std::string_view("Doc")));
  UiRecorderConfig open;
  EXPECT_TRUE(is_window_allowed(open, "Notes", std::nullopt));
  open.ignored_windows = {"Notes::Private"};
  EXPECT_FALSE(is_window_allowed(open, "Notes", std::string_view("private diary")));
  EXPECT_TRUE(is_window_allowed(open, "Notes", std::string_view("shopping")));
}

TEST(UiRecorderScriptedFilters, SensitiveFields) {
  struct Case {
    bool check;
    const char* role;
    std::optional<std::string> name;
    bool want;
  } cases[] = {
      {true, "AXTextField", "Password", true},         {true, "AXTextField", "Mot de passe", true},
      {true, "AXTextField", "Contraseña", true},       {true, "AXTextField", "API key", true},
      {true, "AXTextField", "PIN code", true},         {true, "AXTextField", "Shopping list", true},
      {true, "AXSecureTextField", std::nullopt, true}, {true, "AXPasswordBox", std::nullopt, true},
      {true, "AXTextField", std::nullopt, false},      {true, "AXTextField", "Subject", false},
      {false, "AXSecureTextField", "Password", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sensitive_field(c.check, c.role, c.name), c.want) << c.role << " " << c.name.value_or("-");
  }
}

TEST(UiRecorderScriptedFilters, RoleTextAndTruncation) {
  EXPECT_EQ(role_text("AXButton"), "AXButton");
  EXPECT_EQ(role_text("<AXRole \"AXTextField\")"), "AXRole ");
  EXPECT_EQ(role_text("push button"), "Unknown");
  std::string n250(250, 'n');
  auto cut = truncate_with_ellipsis(n250, 200);
  EXPECT_EQ(cut, std::string(197, 'n') + "...");
  EXPECT_EQ(truncate_with_ellipsis(std::string(200, 'n'), 200).size(), 200u);
  std::string multi = std::string(196, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9";  // é at 196..201
  auto m = truncate_with_ellipsis(multi, 200);
  EXPECT_EQ(m, std::string(196, 'a') + "...");
}

}  // namespace
}  // namespace vistrel::a11y::recorder
