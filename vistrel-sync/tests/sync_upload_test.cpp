#include <gtest/gtest.h>

#include "vistrel/sync/chunk.hpp"

TEST(SyncChunkWriter, WritesSchemaVersionFirst) {
  vistrel::sync::SyncChunk chunk;
  EXPECT_TRUE(vistrel::sync::write_sync_chunk(chunk).starts_with(R"({"schema_version":2,)"));
}
