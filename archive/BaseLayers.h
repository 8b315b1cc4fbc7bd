#pragma once
// The layers at the foot of every IO stack (file, archive, default) and the
// two thin layers above them (base offset, metadata), plus the hooks through
// which the archive's data handlers and the delta machinery plug in.
//
// Layer operations block while the core file API or the handlers do disk IO;
// every failure is a false result, with a report in the calling thread's
// error context where the text says so.

#include <cstdint>

#include "archive/IOLayer.h"

namespace System_Vexpak {

// Builds the data handler and the error handler of a file inside an archive
// (steps 3 to 5 of the archive layer's open); true on success.
using ArchiveHandlerFactory = bool (*)(IORequest* request);
// Installs the factory (null removes it).  Without one, opening a file through
// the archive layer fails.
void SetArchiveHandlerFactory(ArchiveHandlerFactory factory);

// Reads a file's delta metadata and installs its real stack; true on success.
using MetadataInitializer = bool (*)(Kobrinth::Vexpak::FileObject* file);
// Installs the initializer (null removes it).  Without one, the metadata
// layer's open (when asked to read metadata at once) and read fail.
void SetMetadataInitializer(MetadataInitializer initializer);

// Steps 1 and 2 of the archive layer's open: copy the entry, index, position
// and name into the file object and attach it to its archive.  Skipped when
// the request flags have 0x10000.
bool InitializeFileFromRequest(IORequest* request);

namespace ArchiveLayer {
bool Open(IOLayer* level, IORequest* request);
}

}  // namespace System_Vexpak
