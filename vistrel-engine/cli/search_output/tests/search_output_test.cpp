#include "vistrel/engine/cli/search_output.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace vistrel::engine::cli {
namespace {

using namespace std::chrono_literals;

api::Instant at(std::int64_t secs, std::chrono::nanoseconds frac = 0ns) {
  return api::Instant{std::chrono::seconds(secs)} + frac;
}

TEST(CliSearchOutput, NoResults) { EXPECT_EQ(format_search_results({}), "no results\n"); }

TEST(CliSearchOutput, Golden) {
  std::vector<api::ContentItem> items;
  api::OCRContent ocr;
  ocr.frame_id = 12;
  ocr.timestamp = at(1714557600);  // 2024-05-01T10:00:00Z
  ocr.app_name = "Code";
  ocr.window_name = "main.cpp";
  ocr.text = "first\r\nsecond";
  items.emplace_back(ocr);

  api::AudioContent named;
  named.chunk_id = 4;
  named.timestamp = at(1714557601, 500ms);
  named.speaker = api::Speaker{1, "Ann", "{}"};
  named.speaker_label = "SPEAKER_1";
  named.transcription = "hello";
  items.emplace_back(named);
  api::AudioContent labelled = named;
  labelled.speaker.reset();
  labelled.timestamp = at(1714557601, 123456us);
  items.emplace_back(labelled);
  api::AudioContent unknown = labelled;
  unknown.speaker_label.reset();
  unknown.timestamp = at(1714557601, 1ns);
  items.emplace_back(unknown);
  api::AudioContent empty_name = named;
  empty_name.speaker = api::Speaker{2, "", ""};
  items.emplace_back(empty_name);

  api::UiContent ui;
  ui.timestamp = at(1714557602);
  ui.app_name = "Mail";
  ui.window_name = "Inbox";
  ui.text = "unread\n3";
  items.emplace_back(ui);

  api::InputContent typed;
  typed.timestamp = at(1714557603);
  typed.app_name = "Terminal";
  typed.event_type = "text";
  typed.text_content = "ls -la";
  items.emplace_back(typed);
  api::InputContent click;
  click.timestamp = at(1714557604);
  click.event_type = "click";
  items.emplace_back(click);

  api::MemoryContent memory;
  memory.created_at = "2024-05-01 10:00:05";
  memory.source = "user";
  memory.importance = 0.74;
  memory.content = "likes tea";
  items.emplace_back(memory);
  memory.importance = 1;
  items.emplace_back(memory);

  EXPECT_EQ(format_search_results(items),
            "[2024-05-01T10:00:00+00:00] Code \u00b7 main.cpp \u00b7 frame 12\n"
            "  first  second\n"
            "[2024-05-01T10:00:01.500+00:00] audio \u00b7 Ann \u00b7 chunk 4\n"
            "  hello\n"
            "[2024-05-01T10:00:01.123456+00:00] audio \u00b7 SPEAKER_1 \u00b7 chunk 4\n"
            "  hello\n"
            "[2024-05-01T10:00:01.000000001+00:00] audio \u00b7 unknown \u00b7 chunk 4\n"
            "  hello\n"
            "[2024-05-01T10:00:01.500+00:00] audio \u00b7  \u00b7 chunk 4\n"
            "  hello\n"
            "[2024-05-01T10:00:02+00:00] a11y \u00b7 Mail \u00b7 Inbox\n"
            "  unread 3\n"
            "[2024-05-01T10:00:03+00:00] input \u00b7 Terminal \u00b7 text\n"
            "  ls -la\n"
            "[2024-05-01T10:00:04+00:00] input \u00b7  \u00b7 click\n"
            "  click\n"
            "[2024-05-01 10:00:05] memory \u00b7 user \u00b7 importance 0.7\n"
            "  likes tea\n"
            "[2024-05-01 10:00:05] memory \u00b7 user \u00b7 importance 1.0\n"
            "  likes tea\n");
}

// Recorded text reaches the terminal only as text.
TEST(CliSearchOutput, TerminalSafeText) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain and UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82"},
      {"tab kept", "a\tb", "a\tb"},
      {"CR and LF become spaces", "a\r\nb\nc\rd", "a  b c d"},
      {"escape sequence", "\x1b[2J\x1b]0;title\x07x", r + "[2J" + r + "]0;title" + r + "x"},
      {"other C0 and DEL", std::string("\x00\x01\x7f", 3), r + r + r},
      {"C1 controls",
       "\xC2\x80\xC2\x9B"
       "2J\xC2\x9F\xC2\xA0",
       r + r + "2J" + r + "\xC2\xA0"},
      {"invalid UTF-8",
       "a\xFF"
       "b\xC3"
       "c\xE2\x82",
       "a" + r + "b" + r + "c" + r},
      {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", r + r + r + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe_text(c.in), c.out);
  }
  // Every field is cleaned, not only the text.
  api::OCRContent ocr;
  ocr.app_name = "\x1b[31mred";
  ocr.window_name = "w\nx";
  ocr.text = "t\x1b";
  const std::vector<api::ContentItem> items{ocr};
  EXPECT_EQ(format_search_results(items),
            "[1970-01-01T00:00:00+00:00] " + r + "[31mred \u00b7 w x \u00b7 frame 0\n  t" + r + "\n");
}

}  // namespace
}  // namespace vistrel::engine::cli
