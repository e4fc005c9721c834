// CLI11 does the tokenising (long and short names, "=", positionals, aliases, exclusions) and
// hands back raw words; value conversion, environment, defaults, help and errors are ours, so
// that every value knows where it came from and no CLI11 exception leaves this file.
#include "vistrel/engine/cli/parse.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/error_kit.hpp"

#include "build_settings.hpp"
#include "grammar.hpp"
#include "help.hpp"

namespace vistrel::engine::cli {

std::string_view starter_manifest_url() noexcept { return detail::kStarterManifestUrl; }
std::string_view cloud_api_host() noexcept { return detail::kCloudApiHost; }

namespace {

using detail::CmdSpec;
using detail::OptKind;
using detail::OptSpec;
using detail::ValueType;

// What CLI11 stores for a flag given without "=value"; nobody types it.
constexpr std::string_view kBareFlag = "\x01";

struct Built {
  const CmdSpec* spec = nullptr;
  CLI::App* app = nullptr;
  std::vector<CLI::Option*> opts;  // parallel to spec->options
  std::vector<Built> subs;         // parallel to spec->subcommands
  CLI::App* help_app = nullptr;    // groups only
  CLI::Option* help_words = nullptr;
};

std::string cli11_names(const OptSpec& o, bool flag) {
  const std::string suffix = flag ? "{" + std::string(kBareFlag) + "}" : "";
  std::string names;
  if (o.short_name) names = fmt::format("-{}{},", o.short_name, suffix);
  names += "--" + o.long_name + suffix;
  for (const auto& alias : o.hidden_aliases) names += ",--" + alias + suffix;
  return names;
}

void attach(CLI::App& app, const CmdSpec& spec, Built& b) {
  b.spec = &spec;
  b.app = &app;
  app.allow_extras();  // unexpected words are reported by us, in order and sanitised
  // At most one child per level; without the cap CLI11 lets a later word select a sibling or an
  // ancestor's command (`help sync` would run `sync`).
  if (spec.is_group()) app.require_subcommand(0, 1);
  for (const auto& o : spec.options) {
    CLI::Option* opt = nullptr;
    switch (o.kind) {
      case OptKind::flag:
        opt = app.add_flag(cli11_names(o, true))->disable_flag_override();
        break;
      case OptKind::settable_flag:
        opt = app.add_flag(cli11_names(o, true));
        break;
      case OptKind::value:
        opt = app.add_option(cli11_names(o, false))->type_name(o.value_name);
        break;
      case OptKind::list:
        opt = app.add_option(cli11_names(o, false))
                  ->type_name(o.value_name)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        break;
      case OptKind::positional:
        opt = app.add_option(o.id)->type_name(o.value_name);
        break;
      case OptKind::positional_list:
        opt = app.add_option(o.id)
                  ->type_name(o.value_name)
                  ->expected(-1)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        break;
    }
    // Options that an environment variable can supply are checked after the environment is read.
    if (o.required && o.env.empty()) opt->required();
    b.opts.push_back(opt);
  }
  for (std::size_t i = 0; i < spec.options.size(); ++i) {
    for (const auto& other : spec.options[i].excludes) {
      for (std::size_t j = 0; j < spec.options.size(); ++j)
        if (spec.options[j].id == other) b.opts[i]->excludes(b.opts[j]);
    }
  }
  for (const auto& sub : spec.subcommands) {
    CLI::App* child = app.add_subcommand(sub.name, sub.about);
    for (const auto& alias : sub.aliases) child->alias(alias);
    b.subs.emplace_back();
    attach(*child, sub, b.subs.back());
  }
  if (spec.is_group()) {
    b.help_app = app.add_subcommand("help", detail::kHelpCommandAbout);
    b.help_app->allow_extras();
    b.help_words =
        b.help_app->add_option("command")->expected(-1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
}

struct Parser {
  std::string bin;
  const ParseOptions* options = nullptr;
  CmdSpec grammar;
  CLI::App root{std::string(kRootAbout), std::string(kRootName)};
  Built built;

  // The parsed commands from the root down (CLI11 marks them while parsing).
  std::vector<const Built*> chain() const {
    std::vector<const Built*> out{&built};
    while (true) {
      const Built* cur = out.back();
      const Built* next = nullptr;
      for (const auto& s : cur->subs)
        if (s.app->parsed()) next = &s;
      if (next == nullptr) break;
      out.push_back(next);
    }
    return out;
  }

  static std::vector<const CmdSpec*> specs(const std::vector<const Built*>& chain) {
    std::vector<const CmdSpec*> out;
    for (const auto* b : chain) out.push_back(b->spec);
    return out;
  }

  Exit usage_error(const std::vector<const CmdSpec*>& path, std::string_view message) const {
    std::string text =
        fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, detail::usage_line(path, bin));
    return Exit{2, "", core::utf8_lossy(text)};
  }
};

std::string shown(const OptSpec& o, std::string_view raw) {
  return o.secret ? std::string("***") : core::utf8_lossy(raw);
}

std::string source_note(ValueSource source, const OptSpec& o) {
  return source == ValueSource::Environment ? fmt::format(" (from the environment variable {})", o.env) : "";
}

template <class E>
std::expected<ArgValue, std::string> from_set(const OptSpec& o, std::string_view raw, ValueSource src) {
  if (auto v = value_from_text<E>(raw)) return ArgValue{*v};
  return std::unexpected(fmt::format("invalid value '{}' for '{}'{}\n  [possible values: {}]", shown(o, raw),
                                     detail::option_display(o), source_note(src, o),
                                     fmt::join(visible_names<E>(), ", ")));
}

template <class T>
std::expected<ArgValue, std::string> from_number(const OptSpec& o, std::string_view raw, ValueSource src,
                                                 std::expected<T, NumberError> r) {
  if (r) return ArgValue{*r};
  return std::unexpected(fmt::format("invalid value '{}' for '{}'{}: {}", shown(o, raw), detail::option_display(o),
                                     source_note(src, o), r.error().message));
}

std::expected<ArgValue, std::string> convert(const OptSpec& o, std::string_view raw, ValueSource src) {
  if (!core::is_valid_utf8(raw)) {
    return std::unexpected(fmt::format("invalid UTF-8 was detected in the value of '{}'{}", detail::option_display(o),
                                       source_note(src, o)));
  }
  switch (o.type) {
    case ValueType::boolean: {
      if (auto b = read_bool(raw)) return ArgValue{*b};
      return std::unexpected(fmt::format("invalid value '{}' for '{}'{}\n  [possible values: true, false]",
                                         shown(o, raw), detail::option_display(o), source_note(src, o)));
    }
    case ValueType::text:
      return ArgValue{std::string(raw)};
    case ValueType::u16:
      return from_number(o, raw, src, read_u16(raw));
    case ValueType::u32:
      return from_number(o, raw, src, read_u32(raw));
    case ValueType::u64:
      return from_number(o, raw, src, read_u64(raw));
    case ValueType::usize:
      return from_number(o, raw, src, read_usize(raw));
    case ValueType::i64:
      return from_number(o, raw, src, read_i64(raw));
    case ValueType::f64:
      return from_number(o, raw, src, read_f64(raw));
    case ValueType::engine:
      return from_set<CliAudioTranscriptionEngine>(o, raw, src);
    case ValueType::transcription_mode:
      return from_set<TranscriptionMode>(o, raw, src);
    case ValueType::retention_mode:
      return from_set<RetentionMode>(o, raw, src);
    case ValueType::output_format:
      return from_set<OutputFormat>(o, raw, src);
    case ValueType::language:
      return from_set<Language>(o, raw, src);
    case ValueType::schedule_rule: {
      auto rule = parse_schedule_rule(raw);
      if (rule) return ArgValue{std::move(*rule)};
      return std::unexpected(
          fmt::format("invalid value '{}' for '{}': {}", shown(o, raw), detail::option_display(o), rule.error()));
    }
  }
  return std::unexpected(std::string("unknown value type"));
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// One level's values; the first failure is returned as the message.
std::expected<ArgMatches, std::string> convert_level(const Built& b, const core::EnvReader& env) {
  ArgMatches m;
  for (std::size_t i = 0; i < b.spec->options.size(); ++i) {
    const OptSpec& o = b.spec->options[i];
    const CLI::Option* opt = b.opts[i];
    std::vector<std::string> words;
    ValueSource source = ValueSource::CommandLine;

    if (opt->count() > 0) {
      words = opt->results();
      const bool is_flag = o.kind == OptKind::flag || o.kind == OptKind::settable_flag;
      if (is_flag && words.size() > 1)
        return std::unexpected(
            fmt::format("the argument '{}' cannot be used multiple times", detail::option_display(o)));
      if (is_flag) {
        if (words.front() == kBareFlag)
          words.front() = "true";
        else if (o.kind == OptKind::flag)
          return std::unexpected(fmt::format("unexpected value for the flag '{}'", detail::option_display(o)));
      }
    } else {
      std::optional<std::string> from_env;
      if (!o.env.empty() && env) from_env = env(o.env);
      if (from_env && !from_env->empty()) {
        words = {std::move(*from_env)};
        source = ValueSource::Environment;
      } else if (o.default_text) {
        words = {*o.default_text};
        source = ValueSource::Default;
      } else if (o.required) {
        return std::unexpected(o.env.empty()
                                   ? fmt::format("{} is required", detail::option_display(o))
                                   : fmt::format("{} is required (or set {})", detail::option_display(o), o.env));
      } else {
        continue;
      }
    }

    if (o.split_comma) {
      std::vector<std::string> pieces;
      for (const auto& w : words) {
        auto parts = split_commas(w);
        pieces.insert(pieces.end(), parts.begin(), parts.end());
      }
      words = std::move(pieces);
    }
    MatchedArg arg;
    arg.source = source;
    for (const auto& w : words) {
      VISTREL_TRY(auto v, convert(o, w, source));
      arg.values.push_back(std::move(v));
    }
    m.args.emplace(o.id, std::move(arg));
  }
  return m;
}

std::variant<Exit, ArgMatches> run_parse(Parser& p, std::span<const std::string> argv) {
  const std::vector<const CmdSpec*> root_path{&p.grammar};
  if (argv.size() <= 1) return Exit{2, "", detail::render_help(root_path, p.bin, false)};

  std::vector<std::string> rest(argv.rbegin(), argv.rend() - 1);
  try {
    p.root.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return Exit{0, detail::render_help(Parser::specs(p.chain()), p.bin, false), ""};
  } catch (const CLI::CallForAllHelp&) {
    return Exit{0, detail::render_help(Parser::specs(p.chain()), p.bin, true), ""};
  } catch (const CLI::CallForVersion&) {
    return Exit{0, fmt::format("{} {}\n", kRootName, kVersion), ""};
  } catch (const CLI::ParseError& e) {
    return p.usage_error(Parser::specs(p.chain()), e.what());
  }

  const auto chain = p.chain();
  auto path = Parser::specs(chain);

  for (const Built* b : chain) {
    for (const auto& word : b->app->remaining(false)) {
      if (word == "--") continue;
      return p.usage_error(path, fmt::format("unexpected argument '{}' found", word));
    }
  }

  const Built& last = *chain.back();
  if (last.help_app != nullptr && last.help_app->parsed()) {
    for (const auto& word : last.help_app->remaining(false)) {
      if (word == "--") continue;
      return p.usage_error(path, fmt::format("unexpected argument '{}' found", word));
    }
    // `help a b` shows the help of `a b` under this group.
    auto target = path;
    for (const auto& word : last.help_words->results()) {
      const CmdSpec* cur = target.back();
      const CmdSpec* found = nullptr;
      if (cur == &detail::help_command_spec()) {
        found = nullptr;
      } else if (word == "help" && cur->is_group()) {
        found = &detail::help_command_spec();
      } else {
        for (const auto& sub : cur->subcommands)
          if (sub.name == word || std::find(sub.aliases.begin(), sub.aliases.end(), word) != sub.aliases.end())
            found = &sub;
      }
      if (found == nullptr) return p.usage_error(target, fmt::format("unrecognized subcommand '{}'", word));
      target.push_back(found);
    }
    return Exit{0, detail::render_help(target, p.bin, false), ""};
  }

  if (last.spec->is_group()) {
    const bool bare =
        std::none_of(last.opts.begin(), last.opts.end(), [](const CLI::Option* o) { return o->count() > 0; });
    if (bare) return Exit{2, "", detail::render_help(path, p.bin, false)};
    std::vector<std::string> names;
    for (const auto& sub : last.spec->subcommands) names.push_back(sub.name);
    names.emplace_back("help");
    std::string shown_path = p.bin;
    for (std::size_t i = 1; i < path.size(); ++i) shown_path += " " + path[i]->name;
    return p.usage_error(path, fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                           shown_path, fmt::join(names, ", ")));
  }

  const core::EnvReader env = p.options->env ? p.options->env : core::process_env_reader();
  std::vector<ArgMatches> levels;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto level = convert_level(*chain[i], env);
    if (!level) {
      std::vector<const CmdSpec*> upto(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return p.usage_error(upto, level.error());
    }
    levels.push_back(std::move(*level));
  }
  for (std::size_t i = levels.size() - 1; i > 0; --i)
    levels[i - 1].set_subcommand(chain[i]->spec->name, std::move(levels[i]));
  return std::move(levels.front());
}

std::string program_name(std::span<const std::string> argv) {
  if (argv.empty() || argv.front().empty()) return std::string(kRootName);
  const std::string& a0 = argv.front();
  auto slash = a0.find_last_of('/');
  std::string name = slash == std::string::npos ? a0 : a0.substr(slash + 1);
  return name.empty() ? std::string(kRootName) : core::utf8_lossy(name);
}

}  // namespace

std::variant<Exit, ArgMatches> parse_matches(std::span<const std::string> argv, const ParseOptions& options) {
  try {
    const std::string engine_default = options.device_tier ? std::string(engine_default_for_tier(*options.device_tier))
                                                           : record_default_texts().audio_transcription_engine;
    auto parser = std::make_unique<Parser>();
    parser->bin = program_name(argv);
    parser->options = &options;
    parser->grammar = detail::build_grammar(engine_default);
    parser->root.set_help_flag("-h", "Print help");
    parser->root.set_help_all_flag("--help", "Print help");
    parser->root.set_version_flag("-V,--version", fmt::format("{} {}", kRootName, kVersion));
    attach(parser->root, parser->grammar, parser->built);
    return run_parse(*parser, argv);
  } catch (const std::exception& e) {
    // A grammar CLI11 refuses, or memory exhaustion: a program fault, not a usage error.
    return Exit{1, "", fmt::format("Error: command-line parser failed: {}\n", e.what())};
  }
}

ParseOutcome parse_command_line(std::span<const std::string> argv, const ParseOptions& options) {
  auto parsed = parse_matches(argv, options);
  if (auto* exit = std::get_if<Exit>(&parsed)) return std::move(*exit);
  auto& matches = std::get<ArgMatches>(parsed);
  RecordExplicitFlags flags = record_explicit_flags(matches);
  auto cli = read_cli_command(std::move(matches));
  if (!cli) return Exit{1, "", fmt::format("Error: {}\n", cli.error().message)};
  return Parsed{std::move(*cli), flags};
}

}  // namespace vistrel::engine::cli
