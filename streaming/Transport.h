#pragma once
// The transports: move one byte range of a manifest-listed file into memory.
// "file://" URLs are read from a local file; "http://" URLs are downloaded
// from the manifest's servers part by part (see TransportLayout.h), every
// block checked against its MD5 digest and the digests stripped.
//
// Fetch blocks its thread for the whole download.  Failures come back as
// false; a failed HTTP download appends one report (severity 21, the
// download status as code) to the thread's error context.  A download stops
// at the first part that fails.

#include <cstdint>
#include <string>

#include "core/RefCounted.h"
#include "core/URL.h"
#include "streaming/ManifestItem.h"
#include "streaming/ServerList.h"
#include "streaming/TransportLayout.h"

namespace Kobrinth::Streaming {

// The offline switch of the streaming API: while set, every fetch fails.
void SetOffline(bool offline);

}  // namespace Kobrinth::Streaming

namespace Kobrinth::Streaming::Transport {

// The largest md5 block size a manifest may give: one block must fit a
// download buffer.
inline constexpr int32_t kMaxBlockSize = 16 << 20;

struct FetchRequest {
  Kobrinth::Streaming::Manifests::TransportItem* transport = nullptr;  // none: a plain file
  std::string url;                                                     // picks the transport by its scheme
  std::string relativePath;  // server path and name: the resource, base of part names
  int32_t attempts = 0;      // tries per part
  Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList> serverList;
  // When set, told how many bytes from the start of the range were copied
  // (whole parts, in order), on failure too: a caller that asks again
  // starts after them instead of fetching them a second time.
  int64_t* copied = nullptr;
};

struct Settings {
  std::string cookieName;
  std::string cookieValue;
  int32_t timeout = 10000;  // milliseconds
  bool synchronous = false;
  // A transfer that brings no byte for this long is abandoned and its try
  // fails (the next try goes to the best server of the list).
  int32_t stallMs = 4000;
  // A range the servers fail to bring is asked again, with pauses that grow,
  // until this long has passed without a byte of it arriving.
  int32_t retryWindowMs = 30000;
};

// The process-wide settings, set up on first use.
Settings& GetSettings();
void InitSettings();
void SetTimeout(int32_t ms);
void SetCookie(const char* name, const char* value);
void SetSynchronous(bool synchronous);
void SetStallTimeout(int32_t ms);
void SetRetryWindow(int32_t ms);
bool IsOffline();
// While set, a range that failed is not asked again (streaming stops).
void SetRetriesStopped(bool stopped);
bool AreRetriesStopped();

// Fills destination[0, count) with the file's bytes [offset, offset + count).
bool Fetch(const FetchRequest& request, void* destination, int64_t fileSize, int64_t offset, int32_t count);
bool CopyLocalFile(const FetchRequest& request, void* destination, int64_t fileSize, int64_t offset, int32_t count);
bool DownloadURL(const FetchRequest& request, void* destination, int64_t fileSize, int64_t offset, int32_t count);

// One HTTP request, across the list's servers when the URL is relative.
bool HttpGet(Kobrinth::URL::ServerList* list, const char* url, Kobrinth::URL::DownloadCallback* callback,
             uint32_t waitMs);

}  // namespace Kobrinth::Streaming::Transport
