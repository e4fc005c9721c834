#pragma once
namespace vistrel::a11y {
inline constexpr const char* kWalkTarget = "vistrel_a11y::tree::macos";
inline constexpr const char* kLinesTarget = "vistrel_a11y::tree::macos_lines";
inline constexpr const char* kDocsTarget = "vistrel_a11y::tree::electron_docs";
inline constexpr const char* kVscodeTarget = "vistrel_a11y::tree::electron_docs::vscode_fork";
inline constexpr const char* kPlatformTarget = "vistrel_a11y::platform";
}  // namespace vistrel::a11y
