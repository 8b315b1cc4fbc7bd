#pragma once
// The streaming downloader's steps of the core's combined start-up: the
// chunk buffer pool (Init / Destroy), the transfer statistics (counters
// zeroed and start time set / Reset) and the local bitfield factory.  The
// program calls RegisterStorageStartup before Kobrinth::System::InitializeCore.
// Single-threaded; never blocks or fails.

namespace Kobrinth::Storage {

void RegisterStorageStartup();

}  // namespace Kobrinth::Storage
