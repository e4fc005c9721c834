#pragma once
// The strict YAML reader under pipe.md: one document, a mapping, no key twice at any level,
// scalars typed by the YAML 1.2 core schema (never yaml-cpp's own conversions), aliases
// expanded under a node budget; and the writer's quoting rule.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/mark.h>

#include "vistrel/pipes/pipe_config.hpp"

namespace vistrel::pipes::detail {

// The front matter's node tree, built from yaml-cpp's event stream in one pass (which also
// tells a second document at its first event). Aliases share the anchored node.
struct YamlNode {
  enum class Kind : std::uint8_t { null, scalar, sequence, map };
  struct Pair {
    const YamlNode& first;
    const YamlNode& second;
  };
  Kind kind = Kind::null;
  std::string tag;   // "?" for plain scalars, "!" for other untagged ones, else the resolved tag
  std::string text;  // scalars
  YAML::Mark mark;
  std::vector<std::reference_wrapper<const YamlNode>> items;  // sequences
  std::vector<Pair> pairs;                                    // maps, duplicates kept

  bool IsNull() const { return kind == Kind::null; }
  bool IsScalar() const { return kind == Kind::scalar; }
  bool IsSequence() const { return kind == Kind::sequence; }
  bool IsMap() const { return kind == Kind::map; }
  const YAML::Mark& Mark() const { return mark; }
  const std::string& Tag() const { return tag; }
  const std::string& Scalar() const { return text; }
};

// Owns the nodes; `root` is the document's top node.
struct YamlDocument {
  std::deque<YamlNode> nodes;
  const YamlNode* root = nullptr;
};

// Nodes visited (aliases count each time they are expanded) and nesting, for the whole document.
// A front matter of hand-written settings has a few hundred nodes; the bound keeps an alias bomb
// from costing more than a few megabytes.
inline constexpr std::size_t kMaxYamlNodes = 100'000;
inline constexpr int kMaxYamlDepth = 512;

enum class ScalarKind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, collection };

struct TypedScalar {
  ScalarKind kind = ScalarKind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;  // negative integers only
  double f = 0;
  std::string text;  // the scalar as written, for strings
};

// A collection gives ScalarKind::collection. An explicit tag the value does not fit is an error.
std::expected<TypedScalar, PipeMdError> type_scalar(const YamlNode& node);

// "boolean `true`", "string \"yes\"", "null", "a sequence".
std::string describe(const YamlNode& node);
// "at line 3, column 1" (1-based); empty when the node has no position.
std::string position(const YAML::Mark& mark);

// The single mapping of the front matter, checked whole.
std::expected<std::unique_ptr<YamlDocument>, PipeMdError> load_front_matter(std::string_view text);

// A mapping key as text (keys must be scalars other than null).
std::expected<std::string, PipeMdError> mapping_key(const YamlNode& key);

// Mappings to objects, sequences to arrays, scalars typed as above.
std::expected<nlohmann::json, PipeMdError> to_json(const YamlNode& node);

// True when a plain scalar with this text would not read back as this string in a YAML 1.1 or
// 1.2 reader (or at all).
bool needs_quotes(std::string_view text);

}  // namespace vistrel::pipes::detail
