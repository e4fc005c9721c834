#include "vistrel/core/window_pattern.hpp"

#include <gtest/gtest.h>

using namespace vistrel::core;

namespace {
WindowPattern plain(std::string t) { return {std::move(t), std::nullopt}; }
WindowPattern scoped(std::string app, std::string t) { return {std::move(t), std::move(app)}; }
}  // namespace

TEST(WindowPatterns, Compile) {
  struct Case {
    std::vector<std::string> in;
    std::vector<WindowPattern> out;
  };
  const std::vector<Case> cases = {
      {{"  Slack::#hr  "}, {scoped("slack", "#hr")}},
      {{"Slack :: #HR"}, {scoped("slack", "#hr")}},
      {{"App::"}, {scoped("app", "")}},
      {{"::Secret"}, {plain("secret")}},
      {{"", "   ", "::", " :: ", "\xe3\x80\x80"}, {}},  // U+3000 ideographic space only
      {{"a::b::c"}, {scoped("a", "b::c")}},
      {{"Bank"}, {plain("bank")}},
      {{"\xc2\xa0\xc3\x89"
        "cole\xe2\x80\x83"},
       {plain("\xc3\xa9"
              "cole")}},  // NBSP + École + em space
      {{"one", "", "Two::x"}, {plain("one"), scoped("two", "x")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compile_window_patterns(c.in), c.out) << (c.in.empty() ? "" : c.in.front());
  }
}

TEST(WindowPatterns, MatchesAny) {
  struct Case {
    std::vector<std::string> patterns;
    const char* app;
    const char* title;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{"bank"}, "safari", "my bank login", true},
      {{"bank"}, "bankapp", "", true},
      {{"bank"}, "safari", "", false},
      {{"BANK"}, "safari", "online bank", true},
      {{"slack::#hr"}, "slack", "#hr-private", true},
      {{"slack::#hr"}, "slack", "#general", false},
      {{"slack::#hr"}, "discord", "#hr", false},
      {{"slack::"}, "slack", "anything", true},
      {{}, "slack", "x", false},
      {{"zoom", "slack::#hr"}, "slack", "#hr", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_matches_any_pattern(compile_window_patterns(c.patterns), c.app, c.title), c.expected)
        << c.app << " / " << c.title;
  }
}

TEST(WindowPatterns, PassesInclude) {
  struct Case {
    std::vector<std::string> patterns;
    const char* app;
    const char* title;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, "anything", "at all", true},
      {{"slack::#general"}, "slack", "#random", false},
      {{"slack::#general"}, "slack", "#general", true},
      {{"slack::#general"}, "firefox", "news", true},
      {{"code", "slack::#general"}, "slack", "#general", true},
      {{"code", "slack::#general"}, "slack", "#random", false},
      {{"code", "slack::#general"}, "slack", "code review", false},  // plain patterns not consulted for slack
      {{"code", "slack::#general"}, "firefox", "news", false},
      {{"code", "slack::#general"}, "vscode", "main.cpp", true},
      {{"code", "slack::#general"}, "firefox", "code search", true},
      {{"slack"}, "terminal", "bash", false},
      {{"slack"}, "terminal", "slack notes", true},
      {{"chrome::github"}, "google chrome", "inbox", false},
      {{"chrome::github"}, "google chrome", "github - pr", true},
      {{"chrome::github"}, "firefox", "inbox", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_passes_include_patterns(compile_window_patterns(c.patterns), c.app, c.title), c.expected)
        << c.app << " / " << c.title;
  }
}

TEST(WindowPatterns, LowerAndTrimHelpers) {
  EXPECT_EQ(window_text_lower("Google Chrome"), "google chrome");
  EXPECT_EQ(window_text_lower("\xc3\x89"
                              "COLE"),
            "\xc3\xa9"
            "cole");                                                     // École
  EXPECT_EQ(window_text_lower("\xce\xa3\xce\x91"), "\xcf\x83\xce\xb1");  // ΣΑ -> σα (non-final)
  EXPECT_EQ(trim_unicode_whitespace("\t a b \n"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xe2\x80\x80x\xe3\x80\x80"), "x");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}
