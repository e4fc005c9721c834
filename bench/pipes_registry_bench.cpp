// The pipe registry's load of a full pipes folder against the bare work it cannot avoid: listing
// the same folders, reading the same pipe.md files and YAML::Load of their front matter, taking
// turns in one process. Also times list_pipes over the loaded table and next_after over 500 cron
// expressions.
//
//   build/bench/pipes_registry_bench [--pipes 500] [--store 100] [--runs 15]
// Prints the medians and "load_pipes ours/raw: <ratio>" (target <= 2).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/cron.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "bench_run.hpp"
#include "bench_timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vistrel;

using bench::die;
using bench::int_option;
using bench::load_average;
using bench::run;

// A pipe as users write them: a dozen keys, lists, a trigger, extra keys and a prompt of ~1 KiB.
std::string pipe_text(int i, bool from_store) {
  std::string body;
  for (int line = 0; line < 12; ++line)
    body +=
        fmt::format("Step {}: look at the last hour of screen text and summarise what pipe {} cares about.\n", line, i);
  std::string front = fmt::format(
      "schedule: every day at 9am\nenabled: {}\nmodel: claude-sonnet-4-5\npreset:\n- fast-{}\n- careful\n"
      "connections:\n- calendar\n- slack\npermissions: reader\ntimeout: 900\ntrigger:\n  events:\n  - meeting_ended\n"
      "title: Digest number {}\ndescription: \"A summary of the day: people, meetings and open threads\"\n"
      "icon: \"\\U0001F4DD\"\nfeatured: false\n",
      i % 7 != 0, i % 3, i);
  if (from_store) {
    front += fmt::format("source_slug: digest-{}\ninstalled_version: {}\nsource_hash: \"{}\"\n", i, i % 9 + 1,
                         pipes::pipe_content_hash(body.substr(0, body.size() - 1)));
  }
  return "---\n" + front + "---\n\n" + body;
}

// The raw side: the same listing and reads, and the YAML parse of each front matter.
std::size_t raw_load(const fs::path& dir) {
  std::size_t loaded = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_directory()) continue;
    std::ifstream in(e.path() / "pipe.md", std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = text.find("\n---", 3);
    if (!text.starts_with("---") || end == std::string::npos) continue;
    YAML::Node node = YAML::Load(text.substr(3, end - 3));
    if (node.IsMap()) ++loaded;
  }
  return loaded;
}

// 500 expressions of the shapes pipes use: fixed times, steps, ranges, lists, day names.
std::vector<pipes::CronSchedule> cron_set() {
  const char* shapes[] = {"0 {m} {h} * * ? *",
                          "0 */{s} * * * ? *",
                          "0 {m} {h} ? * MON-FRI *",
                          "0 0 {h} 1,15 * ? *",
                          "{m} {m} 8-18/{s} * * ? *",
                          "0 {m} {h} ? * sun,sat *",
                          "0 {m} */{s} ? * 2-6 2026-2030",
                          "0 {m} {h} * JAN,jul ? *"};
  std::vector<pipes::CronSchedule> out;
  for (int i = 0; out.size() < 500; ++i) {
    std::string text = shapes[i % 8];
    auto put = [&text](std::string_view key, int value) {
      for (auto p = text.find(key); p != std::string::npos; p = text.find(key))
        text.replace(p, key.size(), std::to_string(value));
    };
    put("{m}", i % 60);
    put("{h}", i % 24);
    put("{s}", i % 5 + 2);
    if (auto c = pipes::parse_cron(text)) out.push_back(std::move(*c));
    if (i > 10000) break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n_pipes = int_option(argc, argv, "--pipes", 500);
  const int n_store = std::min(n_pipes, int_option(argc, argv, "--store", 100));
  const int runs = int_option(argc, argv, "--runs", 15);

  const fs::path root = fs::temp_directory_path() / fmt::format("vistrel-pipes-registry-{}", ::getpid());
  const fs::path pipes_dir = root / "pipes";
  fs::create_directories(pipes_dir);
  for (int i = 0; i < n_pipes; ++i) {
    fs::create_directories(pipes_dir / fmt::format("pipe-{:03}", i));
    std::ofstream(pipes_dir / fmt::format("pipe-{:03}", i) / "pipe.md", std::ios::binary) << pipe_text(i, i < n_store);
  }

  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
  if (!rt) die(rt.error().to_string());
  auto manager = pipes::pipe_manager_new(pipes_dir, {}, nullptr, 3030);

  // Warm the page cache and check both sides see every pipe.
  run(**rt, manager->load_pipes());
  const auto loaded = run(**rt, manager->list_pipes()).size();
  const auto raw_loaded = raw_load(pipes_dir);
  if (loaded != static_cast<std::size_t>(n_pipes) || raw_loaded != loaded)
    die(fmt::format("loaded {} pipes, raw {} of {}", loaded, raw_loaded, n_pipes));

  std::vector<double> ours, raw, listing;
  for (int r = 0; r < runs; ++r) {
    raw.push_back(bench::seconds([&] { raw_load(pipes_dir); }));
    ours.push_back(bench::seconds([&] { run(**rt, manager->load_pipes()); }));
    listing.push_back(bench::seconds([&] { run(**rt, manager->list_pipes()); }));
  }

  const auto crons = cron_set();
  const auto* zone = pipes::local_time_zone();
  const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<double> next;
  std::size_t found = 0;
  for (int r = 0; r < runs; ++r) {
    next.push_back(bench::seconds([&] {
      for (const auto& c : crons) found += pipes::next_after(c, start, zone).has_value();
    }));
  }

  const double o = bench::median(ours), w = bench::median(raw);
  fmt::print("pipes: {} ({} from the store), runs: {}, load average: {}\n", n_pipes, n_store, runs, load_average());
  fmt::print("load_pipes: {:.2f} ms, raw read + YAML::Load: {:.2f} ms\n", o * 1e3, w * 1e3);
  fmt::print("load_pipes ours/raw: {:.2f}\n", o / w);
  fmt::print("list_pipes: {:.2f} ms per call ({} statuses)\n", bench::median(listing) * 1e3, loaded);
  fmt::print("next_after: {:.1f} us per call over {} cron expressions ({:.2f} us each, {} found)\n",
             bench::median(next) * 1e6, crons.size(), bench::median(next) * 1e6 / static_cast<double>(crons.size()),
             found / static_cast<std::size_t>(runs));

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
