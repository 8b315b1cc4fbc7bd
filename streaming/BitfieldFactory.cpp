/*
 * Allocates and frees chunk bitfields, and owns the process-wide factory pointer, which starts at
 * a static object and can be switched to a heap-allocated one.
 */
#include "streaming/BitfieldFactory.h"

#include <cstdlib>
#include <new>

namespace Kobrinth::Storage {
namespace {

LocalBitfieldFactory g_localFactory;
IBitfieldFactory* g_factory = &g_localFactory;

void FreeOwner(void* owner) { std::free(owner); }

// A replacement factory must come from new, since it is deleted here.
void DeleteUnlessStatic(IBitfieldFactory* factory) {
  if (factory && factory != &g_localFactory) delete factory;
}

}  // namespace

ChunkBitfield* IBitfieldFactory::Create(uint64_t bitCount) {
  // The casts below would silently truncate a larger count.
  if (bitCount > UINT32_MAX) return nullptr;
  auto* bitfield = new (std::nothrow) ChunkBitfield;
  if (!bitfield) return nullptr;
  bitfield->bitCount = static_cast<uint32_t>(bitCount);
  bitfield->byteCount = static_cast<uint32_t>(BitfieldBytes(bitCount));
  // One byte at least, so an empty field still has an owner to free.
  bitfield->bits = static_cast<uint8_t*>(std::calloc(bitfield->byteCount ? bitfield->byteCount : 1, 1));
  if (!bitfield->bits) {
    delete bitfield;
    return nullptr;
  }
  bitfield->owner = bitfield->bits;
  // Destroy frees through this pair, so bits stored elsewhere can bring their own release
  // function.
  bitfield->release = &FreeOwner;
  return bitfield;
}

void IBitfieldFactory::Destroy(ChunkBitfield* bitfield) {
  if (!bitfield) return;
  if (bitfield->release) bitfield->release(bitfield->owner);
  delete bitfield;
}

ChunkBitfield* LocalBitfieldFactory::Share(const char*, uint64_t, ChunkBitfield* initial) { return initial; }

IBitfieldFactory* GetBitfieldFactory() { return g_factory; }

void SetBitfieldFactory(IBitfieldFactory* factory) {
  // Without this check, reinstalling the current factory would delete it and keep a dangling
  // pointer.
  if (factory == g_factory) return;
  DeleteUnlessStatic(g_factory);
  g_factory = factory;
}

void ReleaseBitfieldFactory() {
  DeleteUnlessStatic(g_factory);
  // Clearing the pointer keeps a later SetBitfieldFactory from deleting the same factory twice.
  g_factory = nullptr;
}

void InitLocalBitfieldFactory() { SetBitfieldFactory(&g_localFactory); }

}  // namespace Kobrinth::Storage
