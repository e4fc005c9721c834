// Document readers over state files made by the test in a temporary home.
#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vistrel/a11y/tree/documents.hpp"

#include "support.hpp"

namespace vistrel::a11y {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

json editor_entry(std::string scheme, std::string path) {
  json inner = {{"resourceJSON", {{"scheme", scheme}, {"fsPath", path}}}};
  return {{"id", "workbench.editors.files.fileEditorInput"}, {"value", inner.dump()}};
}

// The editor layout with two groups; group 2 is active.
json editor_state(std::vector<json> editors, json mru) {
  json g1 = {{"type", "leaf"}, {"data", {{"id", 1}, {"editors", {editor_entry("file", "/other.txt")}}, {"mru", {0}}}}};
  json g2 = {{"type", "leaf"}, {"data", {{"id", 2}, {"editors", editors}, {"mru", mru}}}};
  json root = {{"type", "branch"}, {"data", {{{"type", "branch"}, {"data", {g1}}}, g2}}};
  return {{"editorpart.state", {{"serializedGrid", {{"root", root}}}, {"activeGroup", 2}}}};
}

void write_state_db(const fs::path& file, const std::string& value) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES ('memento/workbench.parts.editor', ?1)", -1, &st, nullptr),
      SQLITE_OK);
  sqlite3_bind_text(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

struct Docs : ::testing::Test {
  void SetUp() override { clear_document_caches_for_tests(); }
  TempHome home;
  std::shared_ptr<runtime::VirtualClock> clock = virtual_clock();
  fs::path storage(std::string_view folder = "Code") const {
    return home.config() / std::string(folder) / "User" / "workspaceStorage";
  }
};

TEST_F(Docs, VscodeStateDatabase) {
  write_state_db(storage() / "ws1" / "state.vscdb",
                 editor_state({editor_entry("file", "/src/main.rs"), editor_entry("file", "/src/lib.rs")}, {3}).dump());
  // mru starts with 3 but there are two editors: editor 0.
  EXPECT_EQ(resolve_vscode_document("Code", *clock), "/src/main.rs");
  clear_document_caches_for_tests();
  write_state_db(storage() / "ws1" / "state.vscdb",
                 editor_state({editor_entry("file", "/a"), editor_entry("file", "/src/lib.rs")}, {1}).dump());
  EXPECT_EQ(resolve_vscode_document("Code", *clock), "/src/lib.rs");
  clear_document_caches_for_tests();
  write_state_db(storage() / "ws1" / "state.vscdb", editor_state({editor_entry("untitled", "/u")}, {0}).dump());
  EXPECT_EQ(resolve_vscode_document("Code", *clock), std::nullopt);
  EXPECT_EQ(resolve_vscode_document("Cursor", *clock), std::nullopt);  // no folder at all
}

TEST_F(Docs, EqualModificationTimesFirstListedWins) {
  const auto t = fs::file_time_type::clock::now() - 1h;
  for (auto [ws, path] : {std::pair{"wa", "/from/a"}, std::pair{"wb", "/from/b"}}) {
    write_state_db(storage() / ws / "state.vscdb", editor_state({editor_entry("file", path)}, {0}).dump());
    fs::last_write_time(storage() / ws / "state.vscdb", t);
  }
  fs::create_directories(storage() / "empty");  // no state.vscdb: skipped
  const std::string first = fs::directory_iterator(storage())->path().filename() == "wa" ? "/from/a" : "/from/b";
  std::string want;
  for (const auto& e : fs::directory_iterator(storage())) {
    if (fs::exists(e.path() / "state.vscdb")) {
      want = e.path().filename() == "wa" ? "/from/a" : "/from/b";
      break;
    }
  }
  (void)first;
  EXPECT_EQ(resolve_vscode_document("Code", *clock), want);
}

TEST_F(Docs, FolderNamedWithUriCharactersIsOpenedAsAPath) {
  const fs::path odd = home.root() / "we?ird#dir%41";
  setenv("XDG_CONFIG_HOME", odd.c_str(), 1);
  write_state_db(odd / "Code" / "User" / "workspaceStorage" / "w" / "state.vscdb",
                 editor_state({editor_entry("file", "/odd/ok.txt")}, {0}).dump());
  EXPECT_EQ(resolve_vscode_document("Code", *clock), "/odd/ok.txt");
  EXPECT_EQ(immutable_sqlite_uri("/a b/c?#%"), "file:/a%20b/c%3F%23%25?mode=ro&immutable=1");
}

TEST_F(Docs, CacheAnswersFor800Ms) {
  const fs::path db = storage() / "w" / "state.vscdb";
  write_state_db(db, editor_state({editor_entry("file", "/first")}, {0}).dump());
  EXPECT_EQ(resolve_vscode_document("Code", *clock), "/first");
  write_state_db(db, editor_state({editor_entry("file", "/second")}, {0}).dump());
  clock->advance(799ms);
  EXPECT_EQ(resolve_vscode_document("Code", *clock), "/first");
  clock->advance(1ms);
  EXPECT_EQ(resolve_vscode_document("Code", *clock), "/second");
}

TEST_F(Docs, ObsidianVaultKeyOrderAndViewTypes) {
  const fs::path va = home.root() / "VaultA", vb = home.root() / "VaultB";
  json cfg = {{"vaults",
               {{"zz", {{"path", vb.string()}, {"open", true}}},
                {"closed", {{"path", "/nowhere"}, {"open", false}}},
                {"aa", {{"path", va.string()}, {"open", true}}}}}};
  write_file(home.config() / "obsidian" / "obsidian.json", cfg.dump());
  auto leaf = [](std::string id, std::string type, std::string file) {
    return json{{"id", id}, {"type", "leaf"}, {"state", {{"type", type}, {"state", {{"file", file}}}}}};
  };
  json ws = {{"main", {{"children", {leaf("l1", "markdown", "notes/one.md"), leaf("l2", "graph", "x.md")}}}},
             {"active", "l1"}};
  write_file(va / ".obsidian" / "workspace.json", ws.dump());
  EXPECT_EQ(resolve_obsidian_document(*clock), (va / "notes/one.md").string());

  clear_document_caches_for_tests();
  ws["active"] = "l2";  // a graph view has no file
  write_file(va / ".obsidian" / "workspace.json", ws.dump());
  EXPECT_EQ(resolve_obsidian_document(*clock), std::nullopt);

  clear_document_caches_for_tests();
  cfg["vaults"]["aa"].erase("path");  // the first open vault decides, even without a path
  write_file(home.config() / "obsidian" / "obsidian.json", cfg.dump());
  EXPECT_EQ(resolve_obsidian_document(*clock), std::nullopt);
}

TEST_F(Docs, BadStateFilesGiveNoPath) {
  write_file(home.config() / "obsidian" / "obsidian.json", "{\"vaults\": {\"a\": 1, \"a\": 2}}");
  EXPECT_EQ(resolve_obsidian_document(*clock), std::nullopt);
  std::string deep(200, '[');
  deep += std::string(200, ']');
  clear_document_caches_for_tests();
  write_file(home.config() / "obsidian" / "obsidian.json", deep);
  EXPECT_EQ(resolve_obsidian_document(*clock), std::nullopt);
  write_file(storage() / "w" / "state.vscdb", "not a database");
  EXPECT_EQ(resolve_vscode_document("Code", *clock), std::nullopt);
}

TEST(A11yDocs, FileUrlsArePercentDecoded) {
  struct Case {
    std::string_view url;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///Users/a/My%20Notes.md", "/Users/a/My Notes.md"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///tmp/100%", "/tmp/100%"},
      {"file:///tmp/%zz", "/tmp/%zz"},
      {"file:///tmp/%FF", "/tmp/%FF"},  // decodes to invalid UTF-8: kept undecoded
      {"file://file:///a", "/a"},
      {"https://example.com/a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_from_file_url(c.url), c.path) << c.url;
}

TEST(A11yDocs, AxDocumentWinsAndEditorsFallBackToStateFiles) {
  TempHome home;
  clear_document_caches_for_tests();
  write_state_db(home.config() / "Code" / "User" / "workspaceStorage" / "w" / "state.vscdb",
                 editor_state({editor_entry("file", "/from/state")}, {0}).dump());
  const int pid = fresh_pid();
  json win = el("AXWindow", {{"AXDocument", "https://example.com"}}, {}, {{"id", "w"}});
  auto clock = virtual_clock();
  auto p = platform_of(fixture({app(pid, "Code", el("AXApplication", {}, {win}))}, pid), clock);
  auto w = p->read_list(p->application(pid), "AXChildren")->at(0);
  EXPECT_EQ(resolve_document_path(*p, w, "visual studio code", *clock), "/from/state");
  EXPECT_EQ(resolve_document_path(*p, w, "notes", *clock), std::nullopt);
  json win2 = el("AXWindow", {{"AXDocument", "file:///doc.txt"}}, {}, {{"id", "w"}});
  auto p2 = platform_of(fixture({app(pid, "Code", el("AXApplication", {}, {win2}))}, pid), clock);
  EXPECT_EQ(resolve_document_path(*p2, p2->read_list(p2->application(pid), "AXChildren")->at(0), "code", *clock),
            "/doc.txt");
}

}  // namespace
}  // namespace vistrel::a11y
