#pragma once
// The MD5 block validation layer: in an archive with a raw chunk size B, the
// stored bytes of a file are followed by one MD5 per block of B bytes.  The
// layer tops a separate validation stream between a file's data handler and
// the archive's data file: it checks the MD5s on every read and keeps them on
// every write.  Mismatches go to the validation object's error handler.
//
// Calls block while the stored bytes are read or written.  Failures are
// false results with a report (code 1006, severity 4) in the calling
// thread's error context.

#include <cstdint>
#include <vector>

#include "archive/FileObject.h"
#include "archive/IOLayer.h"

namespace System_Vexpak {

struct MD5BlockState {
  std::vector<uint8_t> table;  // the MD5 table; empty until first needed when reading
  std::vector<uint8_t> block;  // scratch for one or two blocks
  uint8_t* requestBuffer = nullptr;
  uint32_t requestCount = 0;
  int32_t blockSize = 0;
  uint64_t size = 0;  // S
  uint32_t blockCount = 0;
  uint64_t base = 0;
  uint8_t headPartial = 0;
  uint8_t tailPartial = 0;
  uint8_t touchesLast = 0;
  Kobrinth::Vexpak::FileObject* context = nullptr;
  uint8_t writeMode = 0;
  uint64_t highWater = 0;
};

// The layer's operations.
namespace MD5BlockLayer {
bool Open(IOLayer* level, IORequest* request);
bool Close(IOLayer* level, IORequest* request);
bool Read(IOLayer* level, IORequest* request);
bool Write(IOLayer* level, IORequest* request);
bool GetPhysicalSpan(IOLayer* level, IORequest* request);
// The request class of (relative offset, count): -1, 0, 1 or 2; sets the
// partial flags of the state.
int Classify(MD5BlockState* state, int64_t relative, uint32_t count);
}  // namespace MD5BlockLayer

// The validation stack: the MD5 block layer over the base-offset and the
// default layers.  Built once.
IOLayer* GetMD5BlockStack();

// Creates the bare validation object over entrySource (a file object whose
// entry gives the stored size) and opens its stack; null on failure.
bool OpenMD5BlockContext(const Kobrinth::Vexpak::FileObject* entrySource, uint32_t blockSize, uint32_t openFlags,
                         Kobrinth::Vexpak::FileObject** out);

MD5BlockState* GetMD5BlockState(Kobrinth::Vexpak::FileObject* context);

}  // namespace System_Vexpak
