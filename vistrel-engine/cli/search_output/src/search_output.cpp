#include "vistrel/engine/cli/search_output.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "vistrel/core/utf8.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::engine::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string stamp(api::Instant t) { return db::format_db_timestamp(t); }

struct Entry {
  std::string& out;
  template <class... A>
  void header(fmt::format_string<A...> f, A&&... args) {
    out += fmt::format(f, std::forward<A>(args)...);
    out += '\n';
  }
  void text(std::string_view body) {
    out += "  ";
    out += terminal_safe_text(body);
    out += '\n';
  }
};

void format_item(std::string& out, const api::OCRContent& c) {
  Entry e{out};
  e.header("[{}] {} · {} · frame {}", stamp(c.timestamp), terminal_safe_text(c.app_name),
           terminal_safe_text(c.window_name), c.frame_id);
  e.text(c.text);
}

void format_item(std::string& out, const api::AudioContent& c) {
  std::string_view speaker = "unknown";
  if (c.speaker) {
    speaker = c.speaker->name;  // an empty name stays empty: the label is not consulted
  } else if (c.speaker_label) {
    speaker = *c.speaker_label;
  }
  Entry e{out};
  e.header("[{}] audio · {} · chunk {}", stamp(c.timestamp), terminal_safe_text(speaker), c.chunk_id);
  e.text(c.transcription);
}

void format_item(std::string& out, const api::UiContent& c) {
  Entry e{out};
  e.header("[{}] a11y · {} · {}", stamp(c.timestamp), terminal_safe_text(c.app_name),
           terminal_safe_text(c.window_name));
  e.text(c.text);
}

void format_item(std::string& out, const api::InputContent& c) {
  Entry e{out};
  e.header("[{}] input · {} · {}", stamp(c.timestamp), terminal_safe_text(c.app_name.value_or("")),
           terminal_safe_text(c.event_type));
  e.text(c.text_content ? *c.text_content : c.event_type);
}

void format_item(std::string& out, const api::MemoryContent& c) {
  Entry e{out};
  e.header("[{}] memory · {} · importance {:.1f}", terminal_safe_text(c.created_at), terminal_safe_text(c.source),
           c.importance);
  e.text(c.content);
}

}  // namespace

std::string terminal_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = core::utf8_sequence_length(text, i, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad == 0 ? 1 : bad;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (n == 1) {
      if (b == '\r' || b == '\n') {
        out += ' ';
      } else if ((b < 0x20 && b != '\t') || b == 0x7F) {
        out += kReplacement;
      } else {
        out += static_cast<char>(b);
      }
    } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += kReplacement;  // C1 controls, U+0080..U+009F
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string format_search_results(std::span<const api::ContentItem> items) {
  if (items.empty()) return "no results\n";
  std::string out;
  for (const auto& item : items) {
    std::visit([&out](const auto& c) { format_item(out, c); }, item);
  }
  return out;
}

void print_search_results(std::span<const api::ContentItem> items) {
  const std::string text = format_search_results(items);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vistrel::engine::cli
