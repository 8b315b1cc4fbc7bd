/*
 * Keeps one 16-byte MD5 per name in a hash table, with Set, Get and Remove all going through Key
 * so that they agree on the entry.
 */
#include <cstring>

#include "archive/Archive.h"

namespace Kobrinth::Vexpak {

// Folds ASCII capitals, so "A.TXT" and "a.txt" share an entry. Only the first 259 characters
// count, and null acts as an empty name.
uint64_t SignatureRegistry::Key(const char* name) {
  char lower[260];
  size_t n = 0;
  for (; name && name[n] && n < sizeof lower - 1; ++n) {
    char c = name[n];
    lower[n] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  lower[n] = 0;
  return Kobrinth::Util::NameHashTable::MakeKey(lower);
}

bool SignatureRegistry::Set(const char* name, const uint8_t md5[16]) {
  memcpy(table_.Insert(Key(name))->bytes, md5, 16);
  return true;
}

bool SignatureRegistry::Get(const char* name, uint8_t md5[16]) const {
  int32_t index = 0;
  if (!table_.Find(Key(name), &index)) return false;
  memcpy(md5, table_.Slots()[index].value.bytes, 16);
  return true;
}

void SignatureRegistry::Remove(const char* name) {
  Kobrinth::Util::NameHashTable::Value ignored;
  table_.Remove(Key(name), &ignored);
}

}  // namespace Kobrinth::Vexpak
