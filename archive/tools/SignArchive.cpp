// vexpak_sign: writes a strong signature block after an archive's end,
// signed with this project's TEST key (archive/tools/TestSigningKey.h).
//
//   vexpak_sign ARCHIVE [TAIL]

#include <cstdio>
#include <string>

#include "archive/tools/ArchiveSigning.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: vexpak_sign ARCHIVE [TAIL]\n");
    return 2;
  }
  std::string error;
  if (!Kobrinth::Vexpak::Tools::SignArchiveFile(argv[1], Kobrinth::Vexpak::Tools::TestSigningKey(),
                                                argc == 3 ? argv[2] : nullptr, &error)) {
    fprintf(stderr, "vexpak_sign: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  return 0;
}
