#pragma once
// What a search covers. The API reads and writes it with its own wire texts (vistrel/engine/api/enums.hpp).
namespace vistrel::db {

enum class ContentType { All, Ocr, Audio, Input, Accessibility, Memory };

}  // namespace vistrel::db
