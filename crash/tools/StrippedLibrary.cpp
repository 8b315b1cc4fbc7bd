// A library that is shipped stripped: its one exported function hands out
// the address of a function only its symbol table names (kept in the debug
// file by build id).
namespace {
__attribute__((noinline, used)) int StrippedHiddenFunction(int value) {
  asm volatile("" ::: "memory");
  return value * 7 + 3;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void* StrippedLibraryHiddenAddress() {
  return reinterpret_cast<void*>(&StrippedHiddenFunction);
}
