#pragma once
// AX attributes that AT-SPI keeps in attribute tables rather than as accessible properties: a
// document's attributes, an object's attributes and a hyperlink's target. One reader serves all
// of them: each attribute names the places to look, in order, and the first non-empty value wins.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vistrel::a11y::atspi_map {

enum class AttrTable { document, object, hyperlink };

struct AttrPlace {
  AttrTable table;
  std::string_view key;  // not used for the hyperlink's target
};

// "AXURL": an element that is a document answers with its address (Gecko and Chromium name it
// "DocURL", WebKit "URI"); a link answers with its target.
inline constexpr std::array<AttrPlace, 3> kUrlPlaces = {
    {{AttrTable::document, "DocURL"}, {AttrTable::document, "URI"}, {AttrTable::hyperlink, ""}}};

// "AXDOMIdentifier": web content's element id, the object attribute "id".
inline constexpr std::array<AttrPlace, 1> kDomIdPlaces = {{{AttrTable::object, "id"}}};

// "AXDocument": a document's address ("DocURL", else "URI"); for a window, that of its first web
// document (the backend looks below the window for it).
inline constexpr std::array<AttrPlace, 2> kDocumentPlaces = {
    {{AttrTable::document, "DocURL"}, {AttrTable::document, "URI"}}};
inline constexpr int kDocumentSearchDepth = 8;
inline constexpr int kDocumentSearchNodes = 128;

// Where `attribute` is looked up; empty when no table answers it.
inline std::span<const AttrPlace> attribute_places(std::string_view attribute) {
  if (attribute == "AXURL") return kUrlPlaces;
  if (attribute == "AXDOMIdentifier") return kDomIdPlaces;
  if (attribute == "AXDocument") return kDocumentPlaces;
  return {};
}

// The first non-empty value that `lookup` (AttrPlace -> optional string) gives for `places`.
template <class Lookup>
std::optional<std::string> first_value(std::span<const AttrPlace> places, Lookup&& lookup) {
  for (const AttrPlace& p : places) {
    std::optional<std::string> v = lookup(p);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

}  // namespace vistrel::a11y::atspi_map
