// Installing pipes from local files and folders, URLs and the store; the built-in templates and
// the bundle manifest.
#include "vistrel/pipes/install.hpp"

#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "vistrel/core/http_client.hpp"
#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "api_fixture.hpp"

namespace install_test {

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::pipes;
using namespace vistrel::pipes::test;
using vistrel::testing::ScopedLogCapture;

// Answers by URL; anything it does not know is a 404.
class FakeHttp final : public core::HttpClient {
 public:
  struct Reply {
    long status = 200;
    std::string body;
    std::string location;
  };
  std::map<std::string, Reply> replies;
  std::vector<std::string> urls;

  std::expected<core::HttpResponse, core::HttpClientError> send(const core::HttpRequest& request) override {
    urls.push_back(request.url);
    auto it = replies.find(request.url);
    if (it == replies.end()) return core::HttpResponse{404, "not here"};
    return core::HttpResponse{it->second.status, it->second.body};
  }
  std::expected<core::HttpResponseHead, core::HttpClientError> send_streamed(const core::HttpRequest& request,
                                                                             const core::HttpBodySink& sink) override {
    auto r = send(request);
    core::HttpResponseHead head{.status = r->status, .reason = std::string(core::standard_reason_phrase(r->status))};
    if (auto it = replies.find(request.url); it != replies.end() && !it->second.location.empty()) {
      head.headers.emplace_back("Location", it->second.location);
    }
    if (!sink.on_head(head) || !sink.on_body(r->body)) {
      return std::unexpected(core::HttpClientError{"stopped", core::HttpClientErrorKind::aborted});
    }
    return head;
  }
};

struct Installer : PipesFolder {
  std::shared_ptr<FakeHttp> http;
  fs::path src = dir.path() / "src";
  Installer() : Installer(std::make_shared<FakeHttp>()) {}
  explicit Installer(std::shared_ptr<FakeHttp> h) : PipesFolder(false, PipeManagerOptions{.http = h}), http(h) {
    fs::create_directories(src);
  }
  PipeRegistryResult<std::string> install(const std::string& source) const {
    return run(manager->install_pipe(source));
  }
  // What the pipes folder holds besides the bookkeeping files.
  std::set<std::string> folder() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(pipes)) {
      const auto n = e.path().filename().string();
      if (n != kLocalOverridesFile && n != kTombstonesFile && !n.ends_with(".lock")) out.insert(n);
    }
    return out;
  }
};

const std::string kDaily = md("schedule: every 1h\nenabled: true\npermissions: none\n", "Daily.");

TEST(InstallPipe, SourcesAndTheNamesTheyGive) {
  Installer in;
  spit(in.src / "my-pipe" / "pipe.md", kDaily);
  spit(in.src / "notes.md", kDaily);
  spit(in.src / "notes.txt", kDaily);
  spit(in.src / "LOUD.MD", kDaily);
  spit(in.src / "pipe.md", kDaily);
  in.http->replies["https://example.org/p/daily.md"] = {200, kDaily, ""};
  in.http->replies["https://example.org/p/pipe.md"] = {200, kDaily, ""};
  const auto s = in.src.string();
  struct Case {
    std::string source;
    std::optional<std::string> name;  // none: refused with this text in the message
    std::string refusal = {};
    PipeRegistryErrorKind kind = PipeRegistryErrorKind::invalid;
  };
  const std::vector<Case> cases = {
      {s + "/my-pipe/pipe.md", "my-pipe"},
      {s + "/notes.md", "notes"},
      {s + "/notes.txt", std::nullopt,
       fmt::format("unrecognized pipe source: '{}/notes.txt' (expected local path or URL)", s)},
      {s + "/LOUD.MD", std::nullopt, "unrecognized pipe source"},
      {"ftp://example.org/a.md", std::nullopt, "unrecognized pipe source"},
      {"HTTPS://example.org/a.md", std::nullopt, "unrecognized pipe source"},
      {"http://example.org/a.md", std::nullopt,
       "pipe installation over plain HTTP is not allowed \u2014 use https:// instead"},
      {"https://example.org/p/daily.md", "daily"},
      {"https://example.org/p/pipe.md", "pipe"},
      {"https://example.org/p/", std::nullopt, "invalid pipe name", PipeRegistryErrorKind::invalid_name},
      {"https://example.org/p/.md", std::nullopt, "invalid pipe name", PipeRegistryErrorKind::invalid_name},
      {"https://example.org/..", std::nullopt, "invalid pipe name", PipeRegistryErrorKind::invalid_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = in.install(c.source);
    if (!c.name) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, *c.name);
    EXPECT_EQ(in.read(*c.name), kDaily);
    ASSERT_TRUE(in.entry(*c.name));
    // Downloaded pipes stay off until the user turns them on; local ones keep their text's state.
    const bool downloaded = c.source.starts_with("https://");
    EXPECT_EQ(in.entry(*c.name)->config.enabled, !downloaded);
  }
  EXPECT_EQ(read_local_overrides(in.pipes), (LocalOverrides{{"daily", false}, {"pipe", false}}));
  EXPECT_EQ(in.folder(), (std::set<std::string>{"my-pipe", "notes", "daily", "pipe"}));

  // A bare relative pipe.md has no folder name to give.
  const auto cwd = fs::current_path();
  fs::current_path(in.src);
  auto bare = in.install("pipe.md");
  fs::current_path(cwd);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(*bare, "unnamed-pipe");
}

TEST(InstallPipe, OwnPipeMdCopiesNothingButClearsTheTombstoneAndASecondInstallOverwrites) {
  Installer in;
  in.write("mine", kDaily);
  run(update_tombstones(in.pipes, [](TombstoneMap& m) {
    m["mine"] = TombstoneEntry{"2026-01-01T00:00:00+00:00", std::nullopt};
    return true;
  }));
  auto r = in.install((in.pipes / "mine" / "pipe.md").string());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "mine");
  EXPECT_TRUE(read_tombstones(in.pipes).empty());
  EXPECT_TRUE(in.entry("mine"));

  const auto second = md("schedule: every 2h\n", "Second.");
  spit(in.src / "mine.md", second);
  ASSERT_EQ(in.install((in.src / "mine.md").string()).value_or(""), "mine");
  EXPECT_EQ(in.read("mine"), second);
}

TEST(InstallPipe, AFailedOrBadDownloadLeavesNothing) {
  Installer in;
  in.http->replies["https://example.org/notmd.md"] = {200, "just some text\n", ""};
  in.http->replies["https://example.org/big.md"] = {200, std::string((1 << 20) + 1, 'x'), ""};
  in.http->replies["https://example.org/moved.md"] = {301, "", "http://example.org/moved.md"};
  struct Case {
    std::string url;
    PipeRegistryErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"https://example.org/missing.md", PipeRegistryErrorKind::upstream,
       "failed to download pipe: HTTP 404 Not Found"},
      {"https://example.org/notmd.md", PipeRegistryErrorKind::invalid, "downloaded file is not a pipe.md: "},
      {"https://example.org/big.md", PipeRegistryErrorKind::too_large, "downloaded file is not a pipe.md: larger"},
      {"https://example.org/moved.md", PipeRegistryErrorKind::invalid, "redirect to a non-https address refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = in.install(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
  EXPECT_TRUE(in.folder().empty());
  EXPECT_FALSE(fs::exists(in.pipes / kLocalOverridesFile));
}

TEST(InstallPipe, FoldersAreCopiedWithoutLinksWithinTheCaps) {
  Installer in;
  const auto tool = in.src / "tool";
  spit(tool / "pipe.md", kDaily);
  spit(tool / ".hidden", "h");
  spit(tool / "lib" / "helper.py", "print(1)\n");
  fs::create_directory_symlink(tool, tool / "lib" / "loop");
  fs::create_directory_symlink("/etc", tool / "etc");
  fs::create_symlink("/etc/passwd", tool / "passwd");
  auto r = in.install(tool.string() + "/");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "tool");
  const auto dst = in.pipes / "tool";
  EXPECT_EQ(in.read("tool"), kDaily);
  EXPECT_EQ(slurp(dst / ".hidden"), "h");
  EXPECT_EQ(slurp(dst / "lib" / "helper.py"), "print(1)\n");
  for (const auto& link : {dst / "lib" / "loop", dst / "etc", dst / "passwd"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << link;
  }

  // No pipe.md, or only a link named so: refused.
  spit(in.src / "bare" / "README.md", "hi");
  fs::create_directories(in.src / "linked");
  fs::create_symlink(tool / "pipe.md", in.src / "linked" / "pipe.md");
  for (const auto* name : {"bare", "linked"}) {
    auto no = in.install((in.src / name).string());
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().message, fmt::format("no pipe.md in {}", (in.src / name).string()));
    EXPECT_FALSE(fs::exists(in.pipes / name));
  }

  // Depth, entry count and bytes: each past its cap refuses before anything is copied.
  const auto deep = in.src / "deep";
  fs::path p = deep;
  for (std::size_t i = 0; i < kMaxInstallDepth; ++i) p /= "d";
  spit(p / "f", "x");
  const auto many = in.src / "many";
  fs::create_directories(many);
  for (std::size_t i = 0; i <= kMaxInstallEntries; ++i) std::ofstream(many / std::to_string(i));
  const auto heavy = in.src / "heavy";
  fs::create_directories(heavy);
  std::ofstream(heavy / "blob");
  fs::resize_file(heavy / "blob", kMaxInstallBytes + 1);  // sparse: cheap to make
  for (const auto& big : {deep, many, heavy}) {
    SCOPED_TRACE(big.string());
    spit(big / "pipe.md", kDaily);
    auto no = in.install(big.string());
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().kind, PipeRegistryErrorKind::too_large);
    EXPECT_EQ(no.error().message, "pipe folder too large to install");
    EXPECT_FALSE(fs::exists(in.pipes / big.filename()));
  }
}

const std::string kStoreV1 = md("schedule: every 1h\nenabled: true\n", "Store prompt v1.");
const std::string kStoreV2 =
    md("schedule: every 5m\nenabled: true\npreset:\n  - cloud\nconnections:\n  - gmail\n", "Store prompt v2.");

TEST(StorePipes, InstallIsDisabledAndRefusesAPipeFromElsewhere) {
  Installer in;
  run(update_tombstones(in.pipes, [](TombstoneMap& m) {
    m["digest"] = TombstoneEntry{"2026-01-01T00:00:00+00:00", std::nullopt};
    return true;
  }));
  auto r = run(in.manager->install_pipe_from_store(kStoreV1, "digest", 3));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "digest");
  auto parsed = parse_pipe_md(in.read("digest")).value();
  EXPECT_FALSE(parsed.config.enabled);
  EXPECT_EQ(parsed.config.source_slug, std::optional<std::string>("digest"));
  EXPECT_EQ(parsed.config.installed_version, std::optional<std::int64_t>(3));
  EXPECT_EQ(parsed.config.source_hash, pipe_content_hash("Store prompt v1."));
  EXPECT_TRUE(read_tombstones(in.pipes).empty());
  ASSERT_TRUE(in.entry("digest"));
  EXPECT_FALSE(in.entry("digest")->config.enabled);

  // The same store pipe again: the old text goes to the backup first.
  const auto first = in.read("digest");
  ASSERT_TRUE(run(in.manager->install_pipe_from_store(kStoreV2, "digest", 4)));
  EXPECT_EQ(in.read("digest", "pipe.md.bak"), first);

  // A user's pipe, or one from another store slug, of that name is not overwritten.
  in.write("mine", kDaily);
  in.write("other", md("source_slug: other-slug\n"));
  for (const auto* name : {"mine", "other"}) {
    const auto before = in.read(name);
    auto no = run(in.manager->install_pipe_from_store(kStoreV1, name, 1));
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().kind, PipeRegistryErrorKind::conflict);
    EXPECT_EQ(no.error().message, fmt::format("pipe '{}' already exists", name));
    EXPECT_EQ(in.read(name), before);
  }
  for (const auto* bad : {"", "..", "a/b"}) {
    auto no = run(in.manager->install_pipe_from_store(kStoreV1, bad, 1));
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().kind, PipeRegistryErrorKind::invalid_name);
  }
  EXPECT_FALSE(fs::exists(in.dir.path() / "pipe.md"));
}

TEST(StorePipes, UpdateKeepsTheLocalChoicesAndPermissions) {
  Installer in;
  const auto local =
      md("schedule: every 3h\nenabled: false\npreset:\n  - mine\nconnections:\n  - slack\npermissions: reader\n"
         "source_slug: digest\n",
         "My edited prompt.");
  in.write("digest", local);
  ScopedLogCapture logs;
  ASSERT_TRUE(run(in.manager->update_pipe_from_store("digest", kStoreV2, "digest", 7)));
  auto parsed = parse_pipe_md(in.read("digest")).value();
  EXPECT_FALSE(parsed.config.enabled);
  EXPECT_EQ(parsed.config.schedule, "every 3h");
  EXPECT_EQ(parsed.config.preset, std::vector<std::string>{"mine"});
  EXPECT_EQ(parsed.config.connections, std::vector<std::string>{"slack"});
  EXPECT_EQ(parsed.config.permissions, PipePermissionsConfig::word("reader"));
  EXPECT_EQ(parsed.body, "Store prompt v2.");
  EXPECT_EQ(parsed.config.installed_version, std::optional<std::int64_t>(7));
  EXPECT_EQ(parsed.config.source_hash, pipe_content_hash("Store prompt v2."));
  EXPECT_EQ(in.read("digest", "pipe.md.bak"), local);
  EXPECT_TRUE(logs->contains("pipe 'digest': store v7 asks for permissions \"none\", kept \"reader\"")) << logs->dump();

  // An unparsable local copy is backed up; nothing is kept and the store text does not enable itself.
  in.write("broken", "not a pipe\n");
  ASSERT_TRUE(run(in.manager->update_pipe_from_store("broken", kStoreV2, "broken", 2)));
  EXPECT_EQ(in.read("broken", "pipe.md.bak"), "not a pipe\n");
  auto taken = parse_pipe_md(in.read("broken")).value();
  EXPECT_EQ(taken.config.schedule, "every 5m");
  EXPECT_FALSE(taken.config.enabled);

  auto missing = run(in.manager->update_pipe_from_store("ghost", kStoreV2, "ghost", 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "pipe 'ghost' not found");
  EXPECT_FALSE(fs::exists(in.pipes / "ghost"));
}

TEST(BuiltinPipes, TemplatesParseAndTheMeetingSummaryIsOff) {
  std::vector<std::string> names;
  for (const auto& b : builtin_pipes()) {
    SCOPED_TRACE(std::string(b.name));
    names.emplace_back(b.name);
    auto parsed = parse_pipe_md(b.text);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_TRUE(b.text.starts_with("---\nschedule: manual\nenabled: "));
    EXPECT_EQ(parsed->config.schedule, "manual");
    EXPECT_EQ(parsed->config.enabled, b.name != "meeting-summary");
    EXPECT_EQ(parsed->config.config.at("template"), true);
    for (const auto* key : {"title", "description", "icon", "featured"})
      EXPECT_TRUE(parsed->config.config.contains(key));
    EXPECT_TRUE(parsed->body.starts_with("Read the vistrel-api skill first"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"day-recap", "standup-update", "ai-habits", "time-breakdown",
                                             "video-export", "meeting-summary"}));
  auto meeting = parse_pipe_md(builtin_pipes()[5].text).value();
  EXPECT_EQ(meeting.config.preset, std::vector<std::string>{"vistrel-cloud"});
  EXPECT_EQ(meeting.config.trigger, (TriggerConfig{{"meeting_ended"}, {}}));
}

TEST(BuiltinPipes, SeedingRespectsUserCopiesAndTombstones) {
  PipesFolder p;
  const auto text_of = [](std::string_view name) {
    for (const auto& b : builtin_pipes()) {
      if (b.name == name) return std::string(b.text);
    }
    return std::string();
  };
  p.write("day-recap", "my own copy\n");
  fs::create_directories(p.pipes / "standup-update");
  run(update_tombstones(p.pipes, [&](TombstoneMap& m) {
    m["ai-habits"] = TombstoneEntry{"2026-01-01T00:00:00+00:00", pipe_content_hash(text_of("ai-habits"))};
    m["time-breakdown"] = TombstoneEntry{"2026-01-01T00:00:00+00:00", std::nullopt};
    m["video-export"] = TombstoneEntry{"2026-01-01T00:00:00+00:00", std::string("0123456789abcdef")};
    return true;
  }));
  ASSERT_TRUE(run(install_builtin_pipes(p.pipes)));
  EXPECT_EQ(p.read("day-recap"), "my own copy\n");
  EXPECT_EQ(p.read("standup-update"), text_of("standup-update"));
  EXPECT_FALSE(fs::exists(p.pipes / "ai-habits"));
  EXPECT_EQ(p.read("time-breakdown"), text_of("time-breakdown"));
  EXPECT_EQ(p.read("video-export"), text_of("video-export"));
  EXPECT_EQ(p.read("meeting-summary"), text_of("meeting-summary"));
  const auto tombs = read_tombstones(p.pipes);
  EXPECT_EQ(tombs.size(), 1u);
  EXPECT_TRUE(tombs.contains("ai-habits"));

  // Deleting an unchanged template records its hash, so the next seeding leaves it deleted.
  p.load();
  ASSERT_TRUE(run(p.manager->delete_pipe("video-export")));
  ASSERT_TRUE(run(install_builtin_pipes(p.pipes)));
  EXPECT_FALSE(fs::exists(p.pipes / "video-export"));
  p.load();
  EXPECT_FALSE(p.entry("meeting-summary")->config.enabled);
}

TEST(BundleManifest, ReadsStrictly) {
  struct Case {
    std::string text;
    std::optional<PipeBundleManifest> want;  // none: an error containing `error`
    std::string error = {};
  };
  const Case cases[] = {
      {R"({"pipes": ["a", "https://x/b.md"]})",
       PipeBundleManifest{std::nullopt, std::nullopt, {"a", "https://x/b.md"}}},
      {" \n{\"name\": null, \"description\": null, \"pipes\": []}\n ", PipeBundleManifest{}},
      {R"({"name": "Kit", "description": "All", "version": 3, "pipes": ["a"]})",
       PipeBundleManifest{"Kit", "All", {"a"}}},
      {R"({"name": "Kit"})", std::nullopt, "missing field `pipes`"},
      {R"({"pipes": ["a", 1]})", std::nullopt, "invalid type"},
      {R"({"pipes": "a"})", std::nullopt, "invalid type"},
      {R"({"name": 5, "pipes": []})", std::nullopt, "invalid type"},
      {R"({"pipes": [], "pipes": []})", std::nullopt, "duplicate field `pipes`"},
      {R"({"version": 1, "version": 2, "pipes": []})", std::nullopt, "duplicate field `version`"},
      {R"({"pipes": []} x)", std::nullopt, "trailing characters"},
      {R"(["a"])", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_pipe_bundle_manifest(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

}  // namespace install_test
