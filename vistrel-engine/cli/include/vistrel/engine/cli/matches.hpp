#pragma once
// The parse result (chosen command path with typed values by option id, each with its source)
// and the readers that turn it into the typed command value. The parser fills it; tests may
// build one by hand.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vistrel/engine/cli/commands.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::cli {

// Every typed value a reader can produce. The search lengths are 64-bit unsigned too.
using ArgValue =
    std::variant<bool, std::uint16_t, std::uint32_t, std::uint64_t, std::int64_t, double, std::string,
                 CliAudioTranscriptionEngine, TranscriptionMode, RetentionMode, OutputFormat, Language, ScheduleRule>;

enum class ValueSource : std::uint8_t { Default, Environment, CommandLine };

struct MatchedArg {
  ValueSource source = ValueSource::CommandLine;
  std::vector<ArgValue> values;  // command-line order
  friend bool operator==(const MatchedArg&, const MatchedArg&) = default;
};

// One level of the parse: the values of its own options and, for a group, the chosen child.
class ArgMatches {
 public:
  std::map<std::string, MatchedArg, std::less<>> args;

  ArgMatches() = default;
  ArgMatches(const ArgMatches& other);
  ArgMatches& operator=(const ArgMatches& other);
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;
  ~ArgMatches() = default;

  // Hand-building helpers: one value, or a list, under `id`.
  ArgMatches& set(std::string id, ArgValue value, ValueSource source = ValueSource::CommandLine);
  ArgMatches& set_all(std::string id, std::vector<ArgValue> values, ValueSource source = ValueSource::CommandLine);
  ArgMatches& set_subcommand(std::string name, ArgMatches sub);

  const MatchedArg* find(std::string_view id) const;
  // The chosen child's name and values, or nullptr / nullopt when none was chosen.
  const std::string* subcommand_name() const;
  const ArgMatches* subcommand_matches() const;
  // Removes the chosen child and returns it.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();

  friend bool operator==(const ArgMatches& a, const ArgMatches& b);

 private:
  std::string sub_name_;
  std::unique_ptr<ArgMatches> sub_;
};

enum class CliErrorKind : std::uint8_t {
  missing_subcommand,         // "a subcommand is required but one was not provided"
  invalid_subcommand,         // "the subcommand '{name}' wasn't recognized"
  missing_required_argument,  // "the following required argument was not provided: {id}"
  argument_type_mismatch,     // a value of another type than the reader asks for (a program fault)
};

std::string_view kind_name(CliErrorKind kind) noexcept;

struct CliError {
  CliErrorKind kind = CliErrorKind::missing_required_argument;
  std::string context;  // what was being done, when a caller adds it
  std::string message;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
  friend bool operator==(const CliError&, const CliError&) = default;
};
static_assert(runtime::ComponentError<CliError>);

template <class T>
using CliResult = std::expected<T, CliError>;

// The whole command value. Consumes its argument (values are taken out as they are read).
CliResult<Cli> read_cli_command(ArgMatches matches);

// The readers of the nested groups and option records. Each takes the parse result of the
// command that owns the group (or the option record) and removes what it reads.
CliResult<RecordArgs> read_record_args(ArgMatches& record);
CliResult<RemoteSyncArgs> read_remote_sync_args(ArgMatches& command);
CliResult<VisionCommand> read_vision_command(ArgMatches& vision);
CliResult<McpCommand> read_mcp_command(ArgMatches& mcp);
CliResult<ConnectionCommand> read_connection_command(ArgMatches& connection);
CliResult<VaultCommand> read_vault_command(ArgMatches& vault);
CliResult<AuthCommand> read_auth_command(ArgMatches& auth);
CliResult<DbCommand> read_db_command(ArgMatches& db);
CliResult<BackupCommand> read_backup_command(ArgMatches& backup);
CliResult<ExportArgs> read_export_args(ArgMatches& export_command);

// The typed-option marks of `record`: set for an id present with source CommandLine. The
// root's chosen command must be "record", else every mark is false.
RecordExplicitFlags record_explicit_flags(const ArgMatches& root);

}  // namespace vistrel::engine::cli
