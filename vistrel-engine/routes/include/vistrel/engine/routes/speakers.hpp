#pragma once
// The speaker routes over the shared database: GET /speakers/unnamed, /speakers/search and
// /speakers/similar; POST /speakers/update, /speakers/delete, /speakers/merge,
// /speakers/hallucination, /speakers/reassign and /speakers/undo-reassign.
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes::speakers {

void add_speaker_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes::speakers
