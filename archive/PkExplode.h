#pragma once
// Decoder of the PKWARE DCL compressed format ("explode").
//
// PkExplode runs in the caller's thread, allocates nothing and never reports
// errors itself: its result code says what went wrong.  Every value it reads
// from the stream is checked before use, so hostile input gives a result
// code, never an out-of-bounds access.

#include <cstddef>
#include <cstdint>

// Input callback: sets *data to the next bytes and returns how many there are;
// 0 means the input has ended.  Asked again only when every byte of the
// previous answer has been used.
using PkExplodeInput = uint32_t (*)(void* context, const uint8_t** data);

// Output callback: 0 accepts the bytes, anything else refuses them.
using PkExplodeOutput = int (*)(void* context, const uint8_t* bytes, uint32_t count);

enum : int {
  PK_EXPLODE_OK = 0,              // end code reached, all output accepted
  PK_EXPLODE_OUTPUT_REFUSED = 1,  // the output callback refused a block
  PK_EXPLODE_INPUT_ENDED = 2,     // the input ended before the end code
  PK_EXPLODE_BAD_LITERAL_CODING = -1,
  PK_EXPLODE_BAD_DICTIONARY = -2,
  PK_EXPLODE_BAD_DISTANCE = -3,  // a match reaches before the first byte produced
};

int PkExplode(PkExplodeInput input, void* inputContext, PkExplodeOutput output, void* outputContext);

namespace System_KComp {

// Decodes one DCL block (no type byte) from memory into memory.  On entry
// *destinationLength is the capacity; on success it is the number of bytes
// produced.  False for every non-zero decoder result; bytes handed out before
// a failure stay in the destination.
bool Explode(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source, uint32_t sourceLength);

}  // namespace System_KComp
