#pragma once
// The declarative command tree: every command, option, default, environment variable and help
// text. The CLI11 parser, the help renderer and the value conversion all walk this one tree.
#include <optional>
#include <string>
#include <vector>

#include "vistrel/engine/cli/value_sets.hpp"

namespace vistrel::engine::cli::detail {

enum class OptKind : std::uint8_t {
  flag,             // no value; present means true; once
  settable_flag,    // bare means true; "=true"/"=false" attached only; once
  value,            // one value, next word or "="; once
  list,             // repeatable, one value per occurrence
  positional,       // one word
  positional_list,  // one or more words
};

enum class ValueType : std::uint8_t {
  boolean,
  text,
  u16,
  u32,
  u64,
  usize,
  i64,
  f64,
  engine,
  transcription_mode,
  retention_mode,
  output_format,
  language,
  schedule_rule,
};

struct OptSpec {
  std::string id;
  char short_name = 0;
  std::string long_name;                    // without "--"; empty for positionals
  std::vector<std::string> hidden_aliases;  // long names accepted but never shown
  OptKind kind = OptKind::value;
  ValueType type = ValueType::text;
  std::optional<std::string> default_text;
  std::string env;
  bool required = false;
  bool hidden = false;
  bool split_comma = false;
  bool secret = false;  // never echoed
  std::string help;
  std::string long_help;              // empty: the same as `help`
  std::vector<std::string> excludes;  // ids of options this one excludes
  std::string value_name;             // the id in upper case unless set

  bool takes_value() const { return kind != OptKind::flag; }
  bool is_positional() const { return kind == OptKind::positional || kind == OptKind::positional_list; }
};

struct CmdSpec {
  std::string name;
  std::string about;
  std::vector<std::string> aliases;  // hidden
  std::vector<OptSpec> options;
  std::vector<CmdSpec> subcommands;
  bool is_group() const { return !subcommands.empty(); }
};

inline constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// The whole tree under the root, with the engine default given.
CmdSpec build_grammar(const std::string& engine_default);

// The option as errors show it: "--port <PORT>", "<ID>", "--disable-vision".
std::string option_display(const OptSpec& opt);

}  // namespace vistrel::engine::cli::detail
