// json_wire_bench [--runs 30]
// Two pairs in one run:
//   - writing a 100-item search page (SearchResponse of ContentItems) with the compact writer
//     against nlohmann's dump() of the same document: MB/s of each and the ratio (target: ours
//     >= 200 MB/s);
//   - reading a 2 MiB AddContentRequest body with the body reader against nlohmann::json::parse
//     of the same bytes: median milliseconds (target: ours < 20 ms).
// Each figure is the median of --runs timed repetitions after one untimed warm-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/records.hpp"

namespace api = vistrel::engine::api;
namespace core = vistrel::core;
using Clock = std::chrono::steady_clock;
using namespace std::chrono;

namespace {

// Ordinary screen text: words, punctuation, a few non-ASCII letters and line breaks.
std::string screen_text(std::size_t bytes, unsigned seed) {
  static const char* const words[] = {
      "the",       "meeting", "notes",     "for",   "Q3",     "budget",
      "review",    "and",     "File",      "Edit",  "View",   "Window",
      "Help",      "project", "status:",   "open",  "closed", "https://example.test/a?b=1",
      "TODO:",     "42",      "\"draft\"", "größe", "—",      "line\nbreak",
      "tab\there", "(2)"};
  std::string s;
  unsigned x = seed * 2654435761u + 1;
  while (s.size() < bytes) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % std::size(words)];
    s += ' ';
  }
  return s;
}

api::SearchResponse search_page() {
  api::SearchResponse page;
  const api::Instant t0 = sys_days{2024y / 1 / 15} + 10h + 123ms;
  for (int i = 0; i < 100; ++i) {
    const api::Instant t = t0 + seconds(i * 5);
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5: {
        api::OCRContent c;
        c.frame_id = 100000 + i;
        c.text = screen_text(600, i);
        c.timestamp = t;
        c.file_path = "/home/user/.vistrel/data/monitor_1_2024-01-15_10-00-00.mp4";
        c.offset_index = i * 3;
        c.app_name = "Firefox";
        c.window_name = "Quarterly planning — Mozilla Firefox";
        c.tags = {"work", "planning"};
        c.browser_url = "https://docs.example.test/planning";
        c.focused = true;
        c.device_name = "monitor_1";
        c.text_source = "ocr";
        page.data.emplace_back(std::move(c));
        break;
      }
      case 6:
      case 7: {
        api::AudioContent c;
        c.chunk_id = 5000 + i;
        c.transcription = screen_text(300, i);
        c.text = c.transcription;
        c.timestamp = t;
        c.file_path = "/home/user/.vistrel/data/mic_2024-01-15_10-00-00.mp4";
        c.tags = {};
        c.device_name = "Built-in Microphone (input)";
        c.speaker = api::Speaker{7, "Ann", R"({"source":"enrolled"})"};
        c.speaker_confidence = 0.87;
        c.start_time = 12.25;
        c.end_time = 15.5;
        c.source = "live";
        page.data.emplace_back(std::move(c));
        break;
      }
      case 8: {
        api::UiContent c;
        c.id = 900 + i;
        c.text = screen_text(400, i);
        c.timestamp = t;
        c.app_name = "Slack";
        c.window_name = "general";
        c.initial_traversal_at = t;
        c.file_path = "/home/user/.vistrel/data/monitor_1_2024-01-15_10-00-00.mp4";
        page.data.emplace_back(std::move(c));
        break;
      }
      default: {
        api::InputContent c;
        c.id = 700 + i;
        c.timestamp = t;
        c.event_type = "text";
        c.app_name = "Terminal";
        c.text_content = screen_text(80, i);
        c.x = 640;
        c.y = 480;
        page.data.emplace_back(std::move(c));
        break;
      }
    }
  }
  page.pagination = {100, 0, 12345};
  return page;
}

std::string add_content_body(std::size_t target) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().member("device_name", "monitor_1").key("content").begin_object();
  w.member("content_type", "frames").key("data").begin_array();
  const api::Instant t0 = sys_days{2024y / 1 / 15} + 10h;
  for (int i = 0; out.size() < target; ++i) {
    w.begin_object();
    w.member("file_path", fmt::format("/tmp/frames/frame_{:06}.png", i));
    w.key("timestamp").datetime(t0 + milliseconds(i * 500));
    w.member("app_name", "Code").member("window_name", "main.cpp — project");
    w.key("ocr_results").begin_array();
    for (int k = 0; k < 2; ++k) {
      w.begin_object().member("text", screen_text(700, i * 2 + k));
      w.member("text_json", R"([{"text":"a","conf":"93.1","left":"10","top":"20","width":"30","height":"12"}])");
      w.member("ocr_engine", "tesseract").member("focused", k == 0).end_object();
    }
    w.end_array();
    w.key("tags").begin_array().string("auto").string("import").end_array();
    w.end_object();
  }
  w.end_array().end_object().end_object();
  return out;
}

template <class F>
double median_seconds(int runs, F&& f) {
  f();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(duration<double>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

volatile std::size_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
      return 2;
    }
  }

  // Pair 1: writing the page.
  const api::SearchResponse page = search_page();
  const std::string ours_text = api::to_json_string(page);
  const auto as_value = nlohmann::ordered_json::parse(ours_text);
  const std::string theirs_text = as_value.dump();
  const int write_reps = 50;  // one timed run writes the page this many times
  const double ours_write = median_seconds(runs, [&] {
    for (int i = 0; i < write_reps; ++i) g_sink = g_sink + api::to_json_string(page).size();
  });
  const double theirs_write = median_seconds(runs, [&] {
    for (int i = 0; i < write_reps; ++i) g_sink = g_sink + as_value.dump().size();
  });
  const double ours_mbs = static_cast<double>(ours_text.size()) * write_reps / ours_write / 1e6;
  const double theirs_mbs = static_cast<double>(theirs_text.size()) * write_reps / theirs_write / 1e6;
  fmt::print(
      "write 100-item ContentItem page ({} bytes): ours {:.1f} MB/s, nlohmann dump() {:.1f} MB/s, "
      "ratio {:.2f} (target ours >= 200 MB/s: {})\n",
      ours_text.size(), ours_mbs, theirs_mbs, ours_mbs / theirs_mbs, ours_mbs >= 200 ? "met" : "missed");

  // Pair 2: reading the 2 MiB body.
  const std::string body = add_content_body(std::size_t{2} << 20);
  if (auto check = api::parse_json_body<api::AddContentRequest>(body); !check) {
    std::fprintf(stderr, "benchmark body refused: %s\n", check.error().body_text().c_str());
    return 1;
  }
  const double ours_read = median_seconds(runs, [&] {
    auto r = api::parse_json_body<api::AddContentRequest>(body);
    g_sink = g_sink + r.has_value();
  });
  const double theirs_read = median_seconds(runs, [&] {
    auto v = nlohmann::json::parse(body);
    g_sink = g_sink + v.size();
  });
  fmt::print(
      "read {} byte AddContentRequest: ours {:.2f} ms, nlohmann::json::parse {:.2f} ms, ratio {:.2f} "
      "(target ours < 20 ms: {})\n",
      body.size(), ours_read * 1e3, theirs_read * 1e3, ours_read / theirs_read,
      ours_read * 1e3 < 20 ? "met" : "missed");
  return 0;
}
