#include "help.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vistrel::engine::cli::detail {
namespace {

constexpr std::size_t kLongIndent = 10;
constexpr std::size_t kMaxNameColumn = 40;

struct Row {
  std::string names;
  std::string help;                 // one paragraph per "\n\n"
  std::vector<std::string> extras;  // "[default: 30]", "[env: X]", value lists
};

std::vector<PossibleValue> possible_values(const OptSpec& opt) {
  std::vector<PossibleValue> out;
  auto add = [&out](auto tag) {
    using E = decltype(tag);
    for (E m : value_set_members<E>()) {
      PossibleValue pv = possible_value(m);
      if (!pv.hidden) out.push_back(pv);
    }
  };
  switch (opt.type) {
    case ValueType::engine:
      add(CliAudioTranscriptionEngine{});
      break;
    case ValueType::transcription_mode:
      add(TranscriptionMode{});
      break;
    case ValueType::retention_mode:
      add(RetentionMode{});
      break;
    case ValueType::output_format:
      add(OutputFormat{});
      break;
    case ValueType::language:
      add(Language{});
      break;
    case ValueType::boolean:
      if (opt.kind != OptKind::flag) {
        out.push_back({"true", {}, std::nullopt, false});
        out.push_back({"false", {}, std::nullopt, false});
      }
      break;
    default:
      break;
  }
  return out;
}

std::string option_names(const OptSpec& opt) {
  if (opt.is_positional()) {
    const bool optional = !opt.required;
    std::string v = optional ? "[" + opt.value_name + "]" : "<" + opt.value_name + ">";
    if (opt.kind == OptKind::positional_list) v += "...";
    return v;
  }
  std::string out = opt.short_name ? fmt::format("-{}, ", opt.short_name) : std::string("    ");
  out += "--" + opt.long_name;
  if (opt.kind == OptKind::value || opt.kind == OptKind::list) out += " <" + opt.value_name + ">";
  if (opt.kind == OptKind::settable_flag) out += "[=<" + opt.value_name + ">]";
  return out;
}

bool has_long_help(const CmdSpec& cmd) {
  return std::any_of(cmd.options.begin(), cmd.options.end(),
                     [](const OptSpec& o) { return !o.hidden && !o.long_help.empty(); });
}

Row option_row(const OptSpec& opt, bool long_mode) {
  Row r;
  r.names = option_names(opt);
  r.help = long_mode && !opt.long_help.empty() ? opt.long_help : opt.help;
  // Plain flags show no default: absent is their default, whatever it reads as.
  if (opt.default_text && opt.kind != OptKind::flag)
    r.extras.push_back(fmt::format("[default: {}]", *opt.default_text));
  if (!opt.env.empty()) r.extras.push_back(fmt::format("[env: {}]", opt.env));
  const auto values = possible_values(opt);
  if (!values.empty()) {
    const bool any_help =
        std::any_of(values.begin(), values.end(), [](const PossibleValue& v) { return v.help.has_value(); });
    if (long_mode && any_help) {
      std::string list = "Possible values:";
      for (const auto& v : values) {
        if (v.help) {
          list += fmt::format("\n- {}: {}", v.name, *v.help);
        } else {
          list += fmt::format("\n- {}", v.name);
        }
      }
      r.extras.push_back(std::move(list));
    } else {
      std::vector<std::string> names;
      for (const auto& v : values) names.emplace_back(v.name);
      r.extras.push_back(fmt::format("[possible values: {}]", fmt::join(names, ", ")));
    }
  }
  return r;
}

void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) out.append(indent, ' ').append(line);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

void render_section(std::string& out, std::string_view title, const std::vector<Row>& rows, bool long_mode) {
  if (rows.empty()) return;
  out += fmt::format("\n{}:\n", title);
  if (long_mode) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      out += "  " + r.names + "\n";
      std::string body = r.help;
      for (const auto& e : r.extras) {
        if (!body.empty()) body += "\n\n";
        body += e;
      }
      if (!body.empty()) append_indented(out, body, kLongIndent);
      if (i + 1 < rows.size()) out += '\n';
    }
    return;
  }
  // Names wider than the column put their text on the next line, aligned with the others.
  std::size_t width = 0;
  for (const auto& r : rows)
    if (r.names.size() <= kMaxNameColumn) width = std::max(width, r.names.size());
  for (const auto& r : rows) {
    std::string text = r.help;
    for (const auto& e : r.extras) text += (text.empty() ? "" : " ") + e;
    if (text.empty()) {
      out += "  " + r.names + "\n";
    } else if (r.names.size() > width) {
      out += "  " + r.names + "\n" + std::string(width + 4, ' ') + text + "\n";
    } else {
      out += fmt::format("  {:<{}}  {}\n", r.names, width, text);
    }
  }
}

std::string command_path(const std::vector<const CmdSpec*>& path, std::string_view bin) {
  std::string out(bin);
  for (std::size_t i = 1; i < path.size(); ++i) out += " " + path[i]->name;
  return out;
}

}  // namespace

const CmdSpec& help_command_spec() {
  static const CmdSpec kHelp = [] {
    CmdSpec c;
    c.name = "help";
    c.about = kHelpCommandAbout;
    OptSpec words;
    words.id = "command";
    words.kind = OptKind::positional_list;
    words.value_name = "COMMAND";
    words.help = "Print help for the subcommand(s)";
    c.options.push_back(std::move(words));
    return c;
  }();
  return kHelp;
}

std::string usage_line(const std::vector<const CmdSpec*>& path, std::string_view bin) {
  const CmdSpec& cmd = *path.back();
  std::string out = "Usage: " + command_path(path, bin);
  const bool any_optional = std::any_of(cmd.options.begin(), cmd.options.end(), [](const OptSpec& o) {
    return !o.hidden && !o.is_positional() && !(o.required && o.env.empty());
  });
  if (any_optional) out += " [OPTIONS]";
  for (const auto& o : cmd.options) {
    if (!o.hidden && !o.is_positional() && o.required && o.env.empty()) out += " " + option_display(o);
  }
  for (const auto& o : cmd.options) {
    if (o.is_positional()) out += " " + option_names(o);
  }
  if (cmd.is_group()) out += " <COMMAND>";
  return out;
}

std::string render_help(const std::vector<const CmdSpec*>& path, std::string_view bin, bool long_mode) {
  const CmdSpec& cmd = *path.back();
  const bool is_root = path.size() == 1;
  std::string out = cmd.about + "\n\n" + usage_line(path, bin) + "\n";

  if (cmd.is_group()) {
    std::vector<Row> rows;
    for (const auto& sub : cmd.subcommands) rows.push_back({sub.name, sub.about, {}});
    rows.push_back({"help", kHelpCommandAbout, {}});
    // Command rows stay one line each in both modes.
    render_section(out, "Commands", rows, /*long_mode=*/false);
  }

  std::vector<Row> args;
  std::vector<Row> opts;
  for (const auto& o : cmd.options) {
    if (o.hidden) continue;
    (o.is_positional() ? args : opts).push_back(option_row(o, long_mode));
  }
  std::string help_text = "Print help";
  if (has_long_help(cmd)) help_text += long_mode ? " (see a summary with '-h')" : " (see more with '--help')";
  opts.push_back({"-h, --help", help_text, {}});
  if (is_root) opts.push_back({"-V, --version", "Print version", {}});

  render_section(out, "Arguments", args, long_mode);
  render_section(out, "Options", opts, long_mode);
  return out;
}

}  // namespace vistrel::engine::cli::detail
