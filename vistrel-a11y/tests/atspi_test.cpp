// The AT-SPI2 backend against zenity (GTK 3) under Xvfb, on a private session bus.
#include "vistrel/a11y/platform/atspi.hpp"

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "vistrel/core/process.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/sck_capture/platform.hpp"
#include "vistrel/testing/matchers.hpp"

#include "../src/platform/atspi_attributes.hpp"
#include "../src/platform/atspi_roles.hpp"
#include "support.hpp"

using vistrel::testing::IsOk;

namespace vistrel::a11y {
namespace {

using namespace std::chrono_literals;

class A11yAtspi : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    // Suites of other processes share the display, its keyboard focus and the accessibility
    // bus address the bus launcher publishes on the root window: one process at a time.
    const std::string lock = fmt::format("/tmp/vistrel-a11y-display{}.lock", std::getenv("DISPLAY"));
    lock_fd_ = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
    // A private home and runtime folder: the accessibility bus puts its socket there, so suites
    // running side by side on one display do not share it, and nothing touches the real home.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vistrel-a11y-atspi-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    // The forked daemon keeps its standard output: write it to a file, not a pipe.
    const auto addr_file = std::filesystem::temp_directory_path() / fmt::format("vistrel-a11y-bus-{}", getpid());
    core::Command bus("dbus-daemon");
    bus.args({"--session", "--fork", "--nosyslog", "--print-address=1", "--print-pid=1"});
    bus.stdout_to(core::Stdio::file(addr_file)).stderr_to(core::Stdio::null());
    core::RunOptions opts;
    opts.timeout = 10s;
    auto out = core::run(bus, opts);
    if (!out || !out->status.success()) return;
    std::ifstream lines(addr_file);
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    bus_pid_ = std::stoi(pid);
    std::filesystem::remove(addr_file);
    if (address.empty() || pid.empty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    ax_ = make_atspi_platform();
  }
  static void TearDownTestSuite() {
    ax_.reset();
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
    if (lock_fd_ >= 0) close(lock_fd_);
  }

  void SetUp() override {
    if (!ax_) GTEST_SKIP() << "no display or no session bus";
    ASSERT_TRUE(ax_->is_trusted(false));
  }

  // Starts zenity, waits for its window and gives it the focus. `xdotool --sync` polls for the
  // window; the bound is generous for slow machines. A window has its name before it is mapped,
  // and focusing an unmapped one fails: only viewable windows count, and a failure is retried.
  core::Child start(std::vector<std::string> args, const std::string& title, bool keep_stdout = false,
                    const std::string& program = "zenity") {
    core::Command z(program);
    z.args(std::move(args));
    z.stdout_to(keep_stdout ? core::Stdio::pipe() : core::Stdio::null()).stderr_to(core::Stdio::null());
    auto child = core::spawn(z);
    EXPECT_THAT(child, IsOk());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool focused = false;
    while (!focused && std::chrono::steady_clock::now() < deadline) {
      core::Command search("xdotool");
      search.args({"search", "--sync", "--onlyvisible", "--name", title, "windowfocus", "--sync"});
      search.stdout_to(core::Stdio::null()).stderr_to(core::Stdio::null());
      core::RunOptions opts;
      opts.timeout = 60s;
      auto r = core::run(search, opts);
      focused = r && r->status.success();
      if (!focused) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(focused) << "xdotool could not focus " << title;
    return std::move(*child);
  }

  // Limits that a loaded machine does not hit: these cases are about what is read, not when.
  static TreeWalkerConfig roomy() {
    TreeWalkerConfig c;
    c.walk_timeout = 10s;
    c.line_budget_window = 10s;
    c.messaging_timeout = 5.0f;
    return c;
  }

  // Walks until the window shows up whole in the accessibility tree (registration takes a
  // moment), polling up to a generous bound.
  TreeWalkOutcome walk_until_found(TreeWalkerConfig config, const std::string& title) {
    AxTreeWalker w(std::move(config), ax_, runtime::real_clock());
    TreeWalkOutcome last = WalkNotFound{};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = w.walk_focused_window();
      if (r) {
        last = *r;
        if (auto* f = std::get_if<WalkFound>(&last);
            f && f->snapshot.window_name == title && !f->snapshot.truncated && !f->snapshot.nodes.empty()) {
          return last;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  // The roles in an application's tree, each with the titles read on its nodes, polled until
  // `wanted` shows up (registration takes a moment) or a generous bound passes.
  std::map<std::string, std::set<std::string>> roles_of(pid_t pid, const std::string& wanted) {
    std::map<std::string, std::set<std::string>> roles;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!roles.contains(wanted) && std::chrono::steady_clock::now() < deadline) {
      roles.clear();
      std::vector<AxElement> stack{ax_->application(pid)};
      for (int budget = 2000; !stack.empty() && budget > 0; --budget) {
        AxElement e = stack.back();
        stack.pop_back();
        if (auto role = ax_->read_string(e, "AXRole")) roles[*role].insert(ax_->read_string(e, "AXTitle").value_or(""));
        if (auto kids = ax_->read_list(e, "AXChildren")) stack.insert(stack.end(), kids->begin(), kids->end());
      }
      if (!roles.contains(wanted)) std::this_thread::sleep_for(100ms);
    }
    return roles;
  }

  static inline std::shared_ptr<AxPlatform> ax_;
  static inline int bus_pid_ = 0;
  static inline std::filesystem::path root_;
  static inline int lock_fd_ = -1;
};

TEST_F(A11yAtspi, EntryDialogIsFound) {
  auto z = start({"--entry", "--title", "EntryDemo", "--text", "Your name", "--entry-text", "hello"}, "EntryDemo");
  auto out = walk_until_found(roomy(), "EntryDemo");
  ASSERT_TRUE(std::holds_alternative<WalkFound>(out)) << to_json(out).dump().substr(0, 300);
  const auto& s = std::get<WalkFound>(out).snapshot;
  auto screen_app = sck_capture::platform()->running_application(z.pid());
  ASSERT_TRUE(screen_app && screen_app->name);
  EXPECT_EQ(s.app_name, *screen_app->name);
  EXPECT_NE(s.text.find("Your name"), std::string::npos) << s.text;
  EXPECT_NE(s.text.find("hello"), std::string::npos) << s.text;
  std::set<std::string> roles;
  for (const auto& n : s.nodes) {
    roles.insert(n.role);
    ASSERT_TRUE(n.bounds.has_value()) << n.role;
    for (float v : {n.bounds->left, n.bounds->top, n.bounds->width, n.bounds->height}) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
  }
  for (auto r : {"AXStaticText", "AXTextField", "AXButton"}) EXPECT_TRUE(roles.contains(r)) << r;
}

TEST_F(A11yAtspi, PasswordFieldIsNeverRead) {
  auto z = start({"--password", "--title", "PwDemo"}, "PwDemo", true);
  core::Command type("xdotool");
  type.args({"type", "--delay", "1", "s3cretpw"});
  ASSERT_TRUE(core::run(type));
  auto out = walk_until_found(roomy(), "PwDemo");
  ASSERT_TRUE(std::holds_alternative<WalkFound>(out)) << to_json(out).dump().substr(0, 300);
  const auto& s = std::get<WalkFound>(out).snapshot;
  EXPECT_EQ(s.text.find("s3cretpw"), std::string::npos);
  for (const auto& n : s.nodes) {
    EXPECT_EQ(n.text.find("s3cretpw"), std::string::npos);
    EXPECT_NE(n.role, "AXSecureTextField");
  }
  // The password did reach the field: the dialog prints it when confirmed.
  core::Command confirm("xdotool");
  confirm.args({"key", "Return"});
  ASSERT_TRUE(core::run(confirm));
  core::RunOptions opts;
  opts.timeout = 60s;
  auto done = z.communicate(opts);
  ASSERT_TRUE(done.has_value());
  EXPECT_NE(done->stdout_data.find("s3cretpw"), std::string::npos);
}

TEST_F(A11yAtspi, TextInfoHasMeasuredLines) {
  testing::TempHome home;
  const auto file = home.root() / "long.txt";
  {
    std::ofstream f(file);
    for (int i = 0; i < 60; ++i) f << "Line number " << i << " of a long text file shown by the viewer\n";
  }
  auto z =
      start({"--text-info", "--title", "InfoDemo", "--width", "500", "--height", "400", "--filename", file.string()},
            "InfoDemo");
  auto out = walk_until_found(roomy(), "InfoDemo");
  ASSERT_TRUE(std::holds_alternative<WalkFound>(out)) << to_json(out).dump().substr(0, 300);
  const auto& s = std::get<WalkFound>(out).snapshot;
  bool found = false;
  for (const auto& n : s.nodes) {
    if (n.role == "AXTextArea" && n.lines && n.lines->size() >= 2) found = true;
  }
  EXPECT_TRUE(found) << s.text.substr(0, 200);
}

// The first element (depth first) under `root` with `role`.
std::optional<AxElement> find_role(AxPlatform& ax, const AxElement& root, std::string_view role, int depth = 0) {
  if (depth > 40) return std::nullopt;
  if (ax.read_string(root, "AXRole") == role) return root;
  for (const auto& c : ax.read_list(root, "AXChildren").value_or(std::vector<AxElement>{})) {
    if (auto f = find_role(ax, c, role, depth + 1)) return f;
  }
  return std::nullopt;
}

// An HTML page in the viewer's web view: the page's document gives its address, its link the
// link's target, and elements that are neither give none.
TEST_F(A11yAtspi, UrlsOfTheDocumentAndItsLinks) {
  const auto dir = root_ / "docurl-probe";
  std::filesystem::create_directories(dir);
  const auto page = dir / "page.html";
  {
    std::ofstream f(page);
    f << "<html><head><title>Probe page</title></head><body><p>Read "
         "<a href=\"https://example.org/guide?x=1&amp;y=2\">the guide</a> first.</p></body></html>";
  }
  auto z = start({"--text-info", "--html", "--title", "HtmlDemo", "--width", "500", "--height", "300", "--filename",
                  page.string()},
                 "HtmlDemo");
  // The web view loads after the window shows: walk until the link is there.
  AxTreeWalker w(roomy(), ax_, runtime::real_clock());
  std::optional<AccessibilityNode> link;
  std::vector<AccessibilityNode> others;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!link && std::chrono::steady_clock::now() < deadline) {
    auto r = w.walk_focused_window();
    if (auto* f = r ? std::get_if<WalkFound>(&*r) : nullptr; f && f->snapshot.window_name == "HtmlDemo") {
      for (const auto& n : f->snapshot.nodes) {
        if (n.role == "AXLink" && n.text == "the guide") link = n;
      }
      if (link) others = f->snapshot.nodes;
    }
    if (!link) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(link.has_value()) << "the page's link never showed up";
  EXPECT_EQ(link->url, "https://example.org/guide?x=1&y=2");
  for (const auto& n : others) {
    if (n.role == "AXButton") {
      EXPECT_FALSE(n.url.has_value()) << n.text;
    }
  }

  // The document's own address names the page's folder.
  auto app = ax_->read_element(ax_->system_wide(), "AXFocusedApplication");
  ASSERT_TRUE(app);
  auto window = ax_->read_element(*app, "AXFocusedWindow");
  ASSERT_TRUE(window);
  auto web = find_role(*ax_, *window, "AXWebArea");
  ASSERT_TRUE(web);
  auto address = ax_->read_string(*web, "AXURL");
  ASSERT_TRUE(address.has_value());
  EXPECT_TRUE(address->starts_with("file://")) << *address;
  EXPECT_NE(address->find("docurl-probe"), std::string::npos) << *address;
  EXPECT_FALSE(ax_->read_string(*window, "AXURL").has_value());
  // AXDocument: the web area's own address, and the window's is that of the document below it.
  EXPECT_EQ(ax_->read_string(*web, "AXDocument"), address);
  EXPECT_EQ(ax_->read_string(*window, "AXDocument"), address);

  // The walk's ignored patterns see that address: a page whose address matches is not read.
  TreeWalkerConfig ignoring = roomy();
  ignoring.ignored_windows = {"docurl-probe"};
  AxTreeWalker iw(ignoring, ax_, runtime::real_clock());
  auto skipped = iw.walk_focused_window();
  ASSERT_THAT(skipped, IsOk());
  ASSERT_TRUE(std::holds_alternative<WalkSkipped>(*skipped)) << to_json(*skipped).dump().substr(0, 300);
  EXPECT_EQ(std::get<WalkSkipped>(*skipped).reason, ExclusionReason::IgnoredWindow);
}

TEST(A11yAtspiAttributes, UrlIsTheDocumentAddressThenTheLinkTarget) {
  using atspi_map::AttrTable;
  struct Case {
    const char* name;
    std::optional<std::string> doc_url, uri, link;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"DocURL first", "https://a.example/", "https://b.example/", "https://c.example/", "https://a.example/"},
      {"URI when DocURL is missing", std::nullopt, "file:///doc/", std::nullopt, "file:///doc/"},
      {"URI when DocURL is empty", "", "file:///doc/", std::nullopt, "file:///doc/"},
      {"a link's target", std::nullopt, std::nullopt, "https://c.example/", "https://c.example/"},
      {"an empty target is none", std::nullopt, std::nullopt, "", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = atspi_map::first_value(atspi_map::attribute_places("AXURL"),
                                      [&](const atspi_map::AttrPlace& p) -> std::optional<std::string> {
                                        if (p.table == AttrTable::hyperlink) return c.link;
                                        if (p.table == AttrTable::document && p.key == "DocURL") return c.doc_url;
                                        if (p.table == AttrTable::document && p.key == "URI") return c.uri;
                                        return std::nullopt;
                                      });
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_TRUE(atspi_map::attribute_places("AXTitle").empty());
}

TEST_F(A11yAtspi, StoppedAppIsTruncatedByTheTimeLimit) {
  auto z = start({"--entry", "--title", "StopDemo", "--text", "Frozen"}, "StopDemo");
  ASSERT_TRUE(std::holds_alternative<WalkFound>(walk_until_found(roomy(), "StopDemo")));
  ASSERT_TRUE(z.signal(SIGSTOP));
  TreeWalkerConfig c;
  c.walk_timeout_override = 300ms;
  c.messaging_timeout = 0.2f;
  AxTreeWalker w(c, ax_, runtime::real_clock());
  auto r = w.walk_focused_window();
  (void)z.signal(SIGCONT);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(std::holds_alternative<WalkFound>(*r)) << to_json(*r).dump();
  const auto& s = std::get<WalkFound>(*r).snapshot;
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.truncation_reason, 1);
}

// Roles and attributes the meeting scan reads. Menus and items directly in a menu bar are the
// bar's items; tables and trees are the walk's leaf kinds.
TEST(A11yAtspiMap, MenuBarItemsTablesTreesAndWebAttributes) {
  struct Row {
    AtspiRole role;
    bool in_menu_bar;
    std::string_view ax;
  };
  for (const Row& r : {Row{ATSPI_ROLE_MENU, true, "AXMenuBarItem"}, Row{ATSPI_ROLE_MENU_ITEM, true, "AXMenuBarItem"},
                       Row{ATSPI_ROLE_MENU, false, "AXMenu"}, Row{ATSPI_ROLE_MENU_ITEM, false, "AXMenuItem"},
                       Row{ATSPI_ROLE_PUSH_BUTTON, true, "AXButton"}, Row{ATSPI_ROLE_TABLE, false, "AXTable"},
                       Row{ATSPI_ROLE_TREE, false, "AXOutline"}, Row{ATSPI_ROLE_TREE_TABLE, false, "AXOutline"}})
    EXPECT_EQ(atspi_map::ax_role(r.role, false, r.in_menu_bar), r.ax) << r.ax;
  // The search for a window's web document enters containers only.
  for (AtspiRole r : {ATSPI_ROLE_PANEL, ATSPI_ROLE_FILLER, ATSPI_ROLE_SCROLL_PANE, ATSPI_ROLE_INTERNAL_FRAME})
    EXPECT_TRUE(atspi_map::may_hold_document(r)) << r;
  for (AtspiRole r : {ATSPI_ROLE_TOOL_BAR, ATSPI_ROLE_MENU_BAR, ATSPI_ROLE_TERMINAL, ATSPI_ROLE_TEXT, ATSPI_ROLE_TABLE})
    EXPECT_FALSE(atspi_map::may_hold_document(r)) << r;
  const auto dom = atspi_map::attribute_places("AXDOMIdentifier");
  ASSERT_EQ(dom.size(), 1u);
  EXPECT_EQ(dom[0].table, atspi_map::AttrTable::object);
  EXPECT_EQ(dom[0].key, "id");
  const auto doc = atspi_map::attribute_places("AXDocument");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0].key, "DocURL");
  EXPECT_EQ(doc[1].key, "URI");
}

TEST_F(A11yAtspi, ListDialogIsATable) {
  auto z = start({"--list", "--title", "TableDemo", "--column", "Name", "alpha", "beta"}, "TableDemo");
  EXPECT_TRUE(roles_of(z.pid(), "AXTable").contains("AXTable"));
  (void)z.signal(SIGTERM);
}

// The items of a window's menu bar are menu-bar items; the bar itself is no item.
TEST_F(A11yAtspi, MenuBarEntriesAreMenuBarItems) {
  auto w = start({"MenuBarDemo"}, "MenuBarDemo", false, VISTREL_GTK_MENU_BAR_WINDOW);
  const auto roles = roles_of(w.pid(), "AXMenuBarItem");
  ASSERT_TRUE(roles.contains("AXMenuBarItem"));
  EXPECT_EQ(roles.at("AXMenuBarItem"), (std::set<std::string>{"File", "Mute"}));
  EXPECT_TRUE(roles.contains("AXMenuBar"));
  EXPECT_FALSE(roles.contains("AXMenuItem"));
  (void)w.signal(SIGTERM);
}

}  // namespace
}  // namespace vistrel::a11y
