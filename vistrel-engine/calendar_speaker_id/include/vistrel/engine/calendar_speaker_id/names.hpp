#pragma once
// Whether two speaker names denote one person: a full name, an e-mail address built from it and
// the first name alone may all be one. Pure text functions.
#include <string>
#include <string_view>

namespace vistrel::engine::calendar_speaker_id {

// Lower-cased and trimmed; an address keeps its local part before any '+'; '.' and '_' become
// spaces. Not trimmed again ("ann." gives "ann ").
std::string normalize_speaker_name(std::string_view name);

// Equal after trimming and lower-casing, equal normalised, one a prefix of the other followed
// by a space, or (unless `first_name_rule` is false) the same first word of two or more bytes
// where one of them has more words. Symmetric; a blank name matches nothing.
bool names_match(std::string_view a, std::string_view b, bool first_name_rule = true);

// The rule for merging two speakers for good: without the shared-first-name rule, which takes
// "ann lee" and "ann kim" for one person.
inline bool names_match_for_merge(std::string_view a, std::string_view b) { return names_match(a, b, false); }

// One or more '@', each with text on both sides, after trimming.
bool looks_like_email(std::string_view name);

}  // namespace vistrel::engine::calendar_speaker_id
