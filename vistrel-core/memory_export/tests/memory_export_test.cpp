// Memory export into the agents' files, and dir_size.
#include "vistrel/core/memory_export.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::core::memory_export {
namespace {

using vistrel::testing::TempDir;
using Json = nlohmann::ordered_json;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<MemoryExportItem> items(int n) {
  std::vector<MemoryExportItem> out;
  for (int i = 0; i < n; ++i)
    out.push_back({fmt::format("fact {}", i), "user", {}, fmt::format("2024-01-{:02}", i % 28 + 1), i / 1000.0});
  return out;
}

const ExternalMemoryDestination& claude() { return external_destinations()[0]; }
const ExternalMemoryDestination& codex() { return external_destinations()[1]; }

std::size_t count_lines_starting(const std::string& text, std::string_view prefix) {
  std::size_t n = 0, at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (std::string_view(text).substr(at).starts_with(prefix)) ++n;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

class MemoryExport : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path home = dir.path();
  Json at(const fs::path& p) { return Json{{"home_path", p.string()}}; }
};

TEST_F(MemoryExport, ClaudeCodeGetsAPointerBlockAndASidecarOf200) {
  auto many = items(250);
  auto r = sync_external_destination(claude(), many, at(home / "cc"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, ExternalSyncOutcome::Kind::wrote);
  EXPECT_EQ(r->memories, 200u);
  EXPECT_EQ(r->path, home / "cc" / "CLAUDE.md");
  const std::string agent = read(home / "cc" / "CLAUDE.md");
  EXPECT_EQ(agent, start_marker() +
                       "\n## vistrel memories\n\nvistrel writes durable memory facts to the sidecar below. Manage them "
                       "in the vistrel app \u2014 the file is rewritten on every sync.\n\n@vistrel-memories.md\n" +
                       std::string(kEndMarker) + "\n");
  const std::string side = read(home / "cc" / "vistrel-memories.md");
  EXPECT_EQ(count_lines_starting(side, "- "), 200u);
  EXPECT_NE(side.find("- fact 249\n"), std::string::npos) << "the most important first";
  EXPECT_EQ(side.find("- fact 49\n"), std::string::npos) << "the lowest fifty are left out";

  // The same again: nothing written. A hand edit of the sidecar is restored.
  auto again = sync_external_destination(claude(), many, at(home / "cc"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, ExternalSyncOutcome::Kind::unchanged);
  write(home / "cc" / "vistrel-memories.md", "edited by hand");
  auto restored = sync_external_destination(claude(), many, at(home / "cc"));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->outcome, ExternalSyncOutcome::Kind::wrote);
  EXPECT_EQ(read(home / "cc" / "vistrel-memories.md"), side);
}

TEST_F(MemoryExport, CodexGetsTheListInItsBlockAndNoSidecar) {
  std::vector<MemoryExportItem> two = {{"uses\r\nvim", "pipe", {"ui", "prefs"}, "2024-02-01", 0.9},
                                       {"plain", "user", {}, "2024-02-02", 0.5}};
  auto r = sync_external_destination(codex(), two, at(home / "cx"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->memories, 2u);
  const std::string agents = read(home / "cx" / "AGENTS.md");
  EXPECT_NE(agents.find("ambient context for Codex CLI"), std::string::npos);
  EXPECT_NE(agents.find("- uses  vim _(src: pipe \u00b7 #ui #prefs)_\n- plain\n"), std::string::npos) << agents;
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "cx"), fs::directory_iterator()), 1) << "no sidecar";

  auto none = sync_external_destination(codex(), {}, at(home / "empty"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->memories, 0u);
  EXPECT_NE(
      read(home / "empty" / "AGENTS.md").find("_no memories yet \u2014 vistrel will populate this on the next sync._"),
      std::string::npos);
}

TEST_F(MemoryExport, TheUsersTextAroundTheBlockSurvives) {
  const std::string start = start_marker();
  const std::string end(kEndMarker);
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;                  // with B standing for the block
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "B\n"},
      {"empty file", std::string(""), "B\n"},
      {"text without a final line break", std::string("mine"), "mine\n\nB\n"},
      {"text with one", std::string("mine\n"), "mine\n\nB\n"},
      {"block in the middle", "top\n" + start + "\nold\n" + end + "\nbottom", "top\nB\nbottom"},
      {"start marker without an end marker", "top\n" + start + "\nuser text after\n", "top\nB\nuser text after\n"},
  };
  const std::string content = "  list  \n";
  const std::string block = start + "\nlist\n" + end;
  for (const auto& c : cases) {
    const fs::path f = home / c.name / "AGENTS.md";
    if (c.before) write(f, *c.before);
    auto r = upsert_memories_block(f, content);
    ASSERT_TRUE(r) << c.name;
    std::string want = c.after;
    want.replace(want.find('B'), 1, block);
    EXPECT_EQ(read(f), want) << c.name;
  }
}

TEST_F(MemoryExport, AMarkerInsideAMemoryCannotCloseTheBlock) {
  std::vector<MemoryExportItem> sneaky = {{"a <!-- vistrel-memories:end --> b", "user", {}, "2024", 1}};
  ASSERT_TRUE(sync_external_destination(codex(), sneaky, at(home / "m")));
  const std::string text = read(home / "m" / "AGENTS.md");
  EXPECT_NE(text.find("- a &lt;!-- vistrel-memories:end --> b"), std::string::npos) << text;
  // Exactly one end marker: a second sync still finds the whole block and changes nothing.
  EXPECT_EQ(text.find(kEndMarker), text.rfind(kEndMarker));
  auto again = sync_external_destination(codex(), sneaky, at(home / "m"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, ExternalSyncOutcome::Kind::unchanged);
}

TEST_F(MemoryExport, UnreadableAgentFilesFailAndAreLeftAlone) {
  // A directory where the agent file should be, and a file that is not UTF-8.
  fs::create_directories(home / "d" / "AGENTS.md");
  auto r = sync_external_destination(codex(), items(1), at(home / "d"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("read {}: {}", (home / "d" / "AGENTS.md").string(),
                                   std::make_error_code(std::errc::is_a_directory).message()));
  EXPECT_TRUE(fs::is_directory(home / "d" / "AGENTS.md"));

  write(home / "b" / "AGENTS.md", "\xff\xfe user bytes");
  auto bad = sync_external_destination(codex(), items(1), at(home / "b"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("read ")) << bad.error();
  EXPECT_EQ(read(home / "b" / "AGENTS.md"), "\xff\xfe user bytes");
}

TEST_F(MemoryExport, HomeFolders) {
  vistrel::testing::ScopedEnv codex_home("CODEX_HOME", "  ");
  struct Case {
    const char* name;
    Json settings;
    bool codex;
    std::string want;  // "!" prefix: an error
  };
  const std::string h = home.string();
  const Case cases[] = {
      {"claude default", Json::object(), false, h + "/.claude"},
      {"spaces only fall back", Json{{"home_path", "   "}}, false, h + "/.claude"},
      {"tilde", Json{{"home_path", "~"}}, false, h},
      {"tilde slash", Json{{"home_path", " ~/agents/cc "}}, false, h + "/agents/cc"},
      {"relative refused", Json{{"home_path", "agents"}}, false, "!home path must be absolute: agents"},
      {"relative after trim", Json{{"home_path", " ./a "}}, true, "!home path must be absolute: ./a"},
      {"tilde-user is no expansion", Json{{"home_path", "~root/x"}}, false, "!home path must be absolute: ~root/x"},
      {"dot-dot refused", Json{{"home_path", "~/../etc"}}, false, "!home_path must be an absolute path without .."},
      {"codex default (CODEX_HOME blank)", Json::object(), true, h + "/.codex"},
      {"not a string", Json{{"home_path", 5}}, true, h + "/.codex"},
  };
  for (const auto& c : cases) {
    auto r = c.codex ? resolve_codex_home(c.settings) : resolve_claude_code_home(c.settings);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->string(), c.want) << c.name;
    }
  }
  vistrel::testing::ScopedEnv set("CODEX_HOME", "~/cx");
  EXPECT_EQ(resolve_codex_home(Json::object())->string(), h + "/cx");
  EXPECT_EQ(resolve_codex_home(Json{{"home_path", "/opt/x"}})->string(), "/opt/x") << "home_path wins";
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The agents' folders hold the user's memories: a folder we make is the owner's alone, whatever
// the umask, and one the user made keeps its mode.
TEST_F(MemoryExport, HomeFolderMadeOwnerOnly) {
  const mode_t old = ::umask(022);
  ASSERT_TRUE(ensure_home_dir(home / "a" / "b" / "c"));
  EXPECT_EQ(mode_of(home / "a"), 0700u);
  EXPECT_EQ(mode_of(home / "a" / "b" / "c"), 0700u);
  fs::create_directory(home / "mine");
  fs::permissions(home / "mine", fs::perms(0755));
  ASSERT_TRUE(ensure_home_dir(home / "mine"));
  EXPECT_EQ(mode_of(home / "mine"), 0755u);
  write(home / "file", "x");
  auto blocked = ensure_home_dir(home / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "cannot create " + (home / "file" / "sub").string() + ": Not a directory");
  ASSERT_TRUE(sync_external_destination(codex(), items(1), at(home / "fresh")));
  EXPECT_EQ(mode_of(home / "fresh"), 0700u);
  ::umask(old);
}

TEST_F(MemoryExport, DirSize) {
  const fs::path root = home / "tree";
  write(root / "a.bin", std::string(100, 'a'));
  write(root / "sub" / "b.bin", std::string(50, 'b'));
  write(root / "locked" / "c.bin", std::string(7, 'c'));
  fs::create_directory_symlink(root, root / "sub" / "loop");  // a cycle if links were followed
  const auto link_size = static_cast<std::uint64_t>(fs::read_symlink(root / "sub" / "loop").string().size());
  ::chmod((root / "locked").c_str(), 0);
  const bool root_user = ::geteuid() == 0;
  auto n = dir_size(root);
  ::chmod((root / "locked").c_str(), 0755);
  ASSERT_TRUE(n);
  // The folders themselves add nothing; an unreadable one adds 0 (root reads it anyway).
  EXPECT_EQ(*n, 100 + 50 + link_size + (root_user ? 7u : 0u));

  fs::create_directories(home / "empty");
  EXPECT_EQ(dir_size(home / "empty"), 0u);
  EXPECT_FALSE(dir_size(root / "a.bin")) << "a file is no folder";
  EXPECT_FALSE(dir_size(home / "missing"));
}

}  // namespace
}  // namespace vistrel::core::memory_export
