/*
 * Fills one hooks object with the set-up and teardown functions of three streaming parts and hands
 * it to the core in a single call; the factory has no teardown.
 */
#include "streaming/StorageStartup.h"

#include "core/CoreStartup.h"
#include "streaming/BitfieldFactory.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/Stats.h"

namespace Kobrinth::Storage {

void RegisterStorageStartup() {
  Kobrinth::System::StartupHooks hooks;
  hooks.chunkBufferPool = {&ChunkBufferPool::Init, &ChunkBufferPool::Destroy};
  hooks.streamingStats = {&Kobrinth::Streaming::Stats::Init, &Kobrinth::Streaming::Stats::Reset};
  hooks.bitfieldFactory = {&InitLocalBitfieldFactory, nullptr};
  Kobrinth::System::RegisterStartupHooks(hooks);
}

}  // namespace Kobrinth::Storage
