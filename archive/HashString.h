#pragma once
// The archive format's name hash and keyed scramble.
//
// Pure functions: no state, no locking, no errors.  The values are this
// format's own; the library relies only on them being fixed per (name, type),
// independent across the four types, and equal for names that differ only in
// letter case or in '/' against '\'.

#include <cstddef>
#include <cstdint>

namespace Kobrinth::Vexpak {

enum : uint32_t {
  HASH_TYPE_TABLE_OFFSET = 0,  // start index in the hash table
  HASH_TYPE_NAME_A = 1,
  HASH_TYPE_NAME_B = 2,
  HASH_TYPE_FILE_KEY = 3,
};

// Hash of a NUL-terminated name for a hash type 0 to 3 (other types are taken
// modulo 4).  A null name hashes as the empty name.
uint32_t HashString(const char* name, uint32_t type);

// (hash B << 32) | hash A.
uint64_t NameId(const char* name);

// Scramble and unscramble byteCount / 4 little-endian words in place; a
// trailing part of fewer than 4 bytes is left as it is.
void ScrambleBlock(void* buffer, size_t byteCount, uint32_t key);
void UnscrambleBlock(void* buffer, size_t byteCount, uint32_t key);

}  // namespace Kobrinth::Vexpak
