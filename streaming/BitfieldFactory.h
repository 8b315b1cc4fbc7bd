#pragma once
// Makers of chunk bitfields.  One process-wide factory decides where the
// bits of every partial file live; LocalBitfieldFactory keeps them in
// private heap memory and is the factory in use.
//
// The factory pointer is set at start-up and changed only while no partial
// file exists.  Nothing blocks; failures come back as null.

#include <cstdint>

#include "streaming/ChunkBitfield.h"

namespace Kobrinth::Storage {

class IBitfieldFactory {
 public:
  virtual ~IBitfieldFactory() = default;
  // The bitfield to use for the file at path; takes over initial (which it
  // may return itself or destroy).  Null when none can be had.
  virtual ChunkBitfield* Share(const char* path, uint64_t bitCount, ChunkBitfield* initial) = 0;
  // A new private bitfield with every bit clear; null when bitCount does
  // not fit 32 bits or memory is short.
  virtual ChunkBitfield* Create(uint64_t bitCount);
  // Gives the bits back through the release function and frees the object;
  // null does nothing.
  virtual void Destroy(ChunkBitfield* bitfield);
};

class LocalBitfieldFactory : public IBitfieldFactory {
 public:
  // Nothing is shared: the initial bitfield is the one to use.
  ChunkBitfield* Share(const char* path, uint64_t bitCount, ChunkBitfield* initial) override;
};

// The factory in use; the static local factory until another is installed.
IBitfieldFactory* GetBitfieldFactory();
// Deletes the current factory unless it is the static one, installs factory.
void SetBitfieldFactory(IBitfieldFactory* factory);
// Deletes the current factory unless it is the static one; none is left.
void ReleaseBitfieldFactory();
// The start-up step: makes the static local factory the one in use.
void InitLocalBitfieldFactory();

}  // namespace Kobrinth::Storage
