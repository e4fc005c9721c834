// Browser, editor and address rules, the exclusion word lists and the full-tree request.
#include "vistrel/a11y/tree/rules.hpp"

#include <gtest/gtest.h>

#include "vistrel/a11y/tree/exclusions.hpp"

#include "support.hpp"

namespace vistrel::a11y {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(A11yRules, BrowserAndEditorWords) {
  struct Case {
    std::string_view name;
    bool browser, editor;
  };
  for (const Case& c : {Case{"arc", true, false}, Case{"google chrome", true, false},
                        Case{"microsoft edge", true, false}, Case{"knowledge", true, false},  // contains "edge"
                        Case{"search", true, false},                                          // contains "arc"
                        Case{"code", false, true}, Case{"code - insiders", false, true}, Case{"cursor", false, true},
                        Case{"codeium", false, false}, Case{"trae ide", false, true}, Case{"notes", false, false}}) {
    EXPECT_EQ(is_browser_app(c.name), c.browser) << c.name;
    EXPECT_EQ(is_editor_app(c.name), c.editor) << c.name;
  }
}

TEST(A11yRules, ExclusionWordListsAreTranscribedWhole) {
  auto bytes = [](const auto& words) {
    std::size_t n = 0;
    for (auto w : words) n += w.size();
    return n;
  };
  EXPECT_EQ(EXCLUDED_APP_WORDS.size(), 8u);
  EXPECT_EQ(PRIVATE_WINDOW_WORDS_A.size(), 8u);
  EXPECT_EQ(PRIVATE_WINDOW_WORDS_B.size(), 46u);
  EXPECT_EQ(PRIVATE_WINDOW_WORDS_C.size(), 9u);
  EXPECT_EQ(bytes(PRIVATE_WINDOW_WORDS_A), 91u);
  EXPECT_EQ(bytes(PRIVATE_WINDOW_WORDS_B), 796u);
  EXPECT_EQ(bytes(PRIVATE_WINDOW_WORDS_C), 121u);
  EXPECT_EQ(BROWSER_APP_WORDS.size(), 14u);
  EXPECT_EQ(EDITOR_APP_WORDS.size(), 9u);
  // A precomposed é, not e + combining acute.
  EXPECT_EQ(PRIVATE_WINDOW_WORDS_B[3],
            "navigation priv\xc3\xa9"
            "e");
  EXPECT_FALSE(
      title_looks_private("navigation prive\xcc\x81"
                          "e"));
}

TEST(A11yRules, ExcludedAppsAndPrivateTitles) {
  for (auto name : {"keychain access", "1password 7", "bitwarden", "my lastpass helper", "vistrel desktop"}) {
    EXPECT_TRUE(is_excluded_app(name)) << name;
  }
  EXPECT_FALSE(is_excluded_app("keychain"));
  EXPECT_TRUE(identifier_looks_private("IncognitoWindow"));
  EXPECT_FALSE(identifier_looks_private(std::nullopt));
  EXPECT_FALSE(title_looks_private(""));
  EXPECT_FALSE(title_looks_private("Private"));
  EXPECT_TRUE(title_looks_private("Startseite - PRIVATER MODUS"));
}

TEST(A11yRules, AddressFieldValues) {
  for (auto v : {"https://a.b/c", "http://x", "example.com", " example.org/path "})
    EXPECT_TRUE(looks_like_address(v)) << v;
  for (auto v : {"", "a.b", ".hidden.com", "not an address.com", "plain"}) EXPECT_FALSE(looks_like_address(v)) << v;
}

TEST(A11yRules, FindUrlFieldSearchesFiveLevelsInDocumentOrder) {
  auto deep = el("AXTextField", {{"AXValue", "deep.example.com"}});
  for (int i = 0; i < 4; ++i) deep = el("AXGroup", {}, {deep});
  auto win = el("AXWindow", {}, {el("AXTextField", {{"AXValue", "search words"}}), deep}, {{"id", "w"}});
  const int pid = fresh_pid();
  auto p = platform_of(fixture({app(pid, "Chrome", el("AXApplication", {}, {win}))}, pid), virtual_clock());
  auto w = p->read_list(p->application(pid), "AXChildren")->at(0);
  EXPECT_EQ(find_url_field(*p, w, 0), "deep.example.com");
  auto too_deep = el("AXGroup", {}, {deep});
  auto win2 = el("AXWindow", {}, {too_deep});
  const int pid2 = fresh_pid();
  auto p2 = platform_of(fixture({app(pid2, "Chrome", el("AXApplication", {}, {win2}))}, pid2), virtual_clock());
  EXPECT_FALSE(find_url_field(*p2, p2->read_list(p2->application(pid2), "AXChildren")->at(0), 0));
}

TEST(A11yRules, IgnoredUrlHostsLabelsAndUnparsableAddresses) {
  struct Case {
    std::string_view url;
    std::vector<std::string> patterns;
    bool match;
  };
  const std::vector<Case> cases = {
      {"https://mail.example.com/inbox", {"example.com"}, true},
      {"https://example.com", {"EXAMPLE.COM"}, true},
      {"https://badexample.com", {"example.com"}, false},
      {"mail.example.com/x", {"example.com"}, true},  // no scheme: https:// is put in front
      {"https://www.bank.co.uk", {"bank"}, true},     // a label without a dot
      {"https://www.banking.co.uk", {"bank"}, false},
      {"https://notbank.com", {"bank"}, false},
      {"https://foo bar/with space", {"bar/with"}, true},  // does not parse: substring
      {"https://foo bar/with space", {"zzz"}, false},
      {"https://foo bar", {""}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(url_matches_ignored(c.url, c.patterns), c.match) << c.url;
}

TEST(A11yRules, TerminalLabelForms) {
  EXPECT_EQ(label_from_numbered("Terminal 2, zsh"), "Terminal - zsh");
  EXPECT_EQ(label_from_numbered("Terminal 3"), "Terminal 3");
  EXPECT_EQ(label_from_numbered("Terminal 3 "), "Terminal 3");
  EXPECT_EQ(label_from_numbered("Terminal 4,bash Use \u2325F1 for help"), "Terminal - bash");
  EXPECT_EQ(label_from_numbered("Terminal 5,"), "Terminal 5");
  EXPECT_FALSE(label_from_numbered("Terminal x"));
  EXPECT_FALSE(label_from_numbered("Terminal 2 zsh"));
  EXPECT_EQ(label_from_hint("node Use \u2325F1 for accessibility help"), "Terminal - node");
  EXPECT_EQ(label_from_hint("python Use ^F1"), "Terminal - python");
  EXPECT_FALSE(label_from_hint("Terminal Use \u2318K"));
  EXPECT_FALSE(label_from_hint("two words Use \u2318K"));
  EXPECT_FALSE(label_from_hint("no hint here"));
  EXPECT_EQ(strip_shortcut_hint("abc Use \u2318 x"), "abc");
  EXPECT_EQ(strip_shortcut_hint(" untouched "), " untouched ");
}

TEST(A11yRules, EnhancedAxRegistryWithinAndAfter300s) {
  EnhancedAxRegistry reg;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_FALSE(reg.touch(7, t0));
  EXPECT_TRUE(reg.touch(7, t0 + 299s));    // refreshed at 299 s
  EXPECT_TRUE(reg.touch(7, t0 + 598s));    // 299 s after the refresh
  EXPECT_FALSE(reg.touch(7, t0 + 898s));   // 300 s of absence: dropped, handled again
  EXPECT_FALSE(reg.touch(8, t0 + 2000s));  // pruning removed 7
  EXPECT_EQ(reg.size(), 1u);
}

// The full-tree request against the scripted app: what it sets for each kind of focus.
struct EnhanceRun {
  bool paused;
  std::optional<bool> enhanced, manual;
  std::shared_ptr<LogCapture> logs;
};
EnhanceRun enhance(json focus_attrs, bool with_focus) {
  const int pid = fresh_pid();
  json kids = json::array();
  json attrs = json::object();
  if (with_focus) {
    kids.push_back(el(focus_attrs.value("AXRole", "AXGroup"), focus_attrs, {}, {{"id", "f"}}));
    attrs["AXFocusedUIElement"] = {{"ref", "f"}};
  }
  json a = el("AXApplication", attrs, {}, {{"settable", {"AXEnhancedUserInterface", "AXManualAccessibility"}}});
  if (!kids.empty()) a["children"] = kids;
  auto clock = virtual_clock();
  auto p = platform_of(fixture({app(pid, "App", a)}, pid), clock);
  auto logs = LogCapture::install();
  EnhancedAxRegistry reg;
  const auto t0 = clock->now();
  EnhanceRun r{enhance_accessibility(*p, *clock, reg, p->application(pid), pid, "App"), {}, {}, logs};
  if (r.paused) {
    EXPECT_EQ(clock->now() - t0, 150ms);
  }
  r.enhanced = p->read_bool(p->application(pid), "AXEnhancedUserInterface");
  r.manual = p->read_bool(p->application(pid), "AXManualAccessibility");
  // A second call within 300 s does nothing.
  EXPECT_FALSE(enhance_accessibility(*p, *clock, reg, p->application(pid), pid, "App"));
  log::install(nullptr);
  return r;
}

TEST(A11yRules, EnhancedAxFollowsTheFocusKind) {
  auto not_editable = enhance({{"AXRole", "AXButton"}}, true);
  EXPECT_TRUE(not_editable.paused);
  EXPECT_EQ(not_editable.enhanced, true);
  EXPECT_EQ(not_editable.manual, true);
  EXPECT_EQ(not_editable.logs->count(log::Level::debug, "enhanced AX mode enabled for pid="), 1u);

  for (json f : {json{{"AXRole", "AXSearchField"}}, json{{"AXRole", "AXGroup"}, {"AXEditable", true}}}) {
    auto editable = enhance(f, true);
    EXPECT_FALSE(editable.enhanced.has_value());
    EXPECT_EQ(editable.manual, true);
    EXPECT_EQ(editable.logs->count(log::Level::debug, "because focus is Editable"), 1u);
  }
  auto unknown = enhance(json::object(), false);
  EXPECT_FALSE(unknown.enhanced.has_value());
  EXPECT_EQ(unknown.logs->count(log::Level::debug, "because focus is Unknown"), 1u);
}

TEST(A11yRules, ExclusionReasonTexts) {
  EXPECT_EQ(exclusion_reason_text(ExclusionReason::PrivateBrowsing), "incognito/private browsing");
  EXPECT_EQ(exclusion_reason_text(ExclusionReason::ExcludedApp), "excluded app");
  EXPECT_EQ(exclusion_reason_text(ExclusionReason::IgnoredWindow), "user-configured ignored window");
  EXPECT_EQ(exclusion_reason_text(ExclusionReason::NotIncluded), "not in included windows list");
  EXPECT_EQ(exclusion_reason_text(ExclusionReason::IgnoredUrl), "user-configured ignored URL");
  EXPECT_EQ(fmt::format("{}", static_cast<ExclusionReason>(7)), "user-configured ignored URL");
}

}  // namespace
}  // namespace vistrel::a11y
