/*
 * Brings one byte range into the caller's memory, by local copy or by HTTP. Fetch tests the
 * offline switch and picks the way by URL scheme. DownloadURL splits the range into parts and runs
 * them one after another through a single receiver, which collects each reply in a buffer
 * belonging to the thread. A reply is checked there first, and only its data bytes are then copied
 * to the destination, so parts land in order without gaps.
 */
#include "streaming/Transport.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/ErrorContext.h"
#include "core/File.h"
#include "core/String.h"
#include "core/Thread.h"
#include "streaming/MultiServerCallback.h"
#include "streaming/TransportHttpCallback.h"

namespace Kobrinth::Streaming {

namespace {
// Fetch looks at this on entry only, so setting it does not end a DownloadURL loop already under
// way.
std::atomic<bool> gOffline{false};
// Kept here for callers that repeat a failed range; the attempts loop in DownloadURL does not
// consult it.
std::atomic<bool> gRetriesStopped{false};
}  // namespace

void SetOffline(bool offline) { gOffline = offline; }

}  // namespace Kobrinth::Streaming

namespace Kobrinth::Streaming::Transport {

Settings& GetSettings() {
  static Settings settings;
  return settings;
}

void InitSettings() { (void)GetSettings(); }
void SetTimeout(int32_t ms) { GetSettings().timeout = ms; }

// A null argument leaves that half unchanged. DownloadURL sends the cookie only when both halves
// are non-empty, so an empty string in either turns it off.
void SetCookie(const char* name, const char* value) {
  if (name) GetSettings().cookieName = name;
  if (value) GetSettings().cookieValue = value;
}

void SetSynchronous(bool synchronous) { GetSettings().synchronous = synchronous; }
// Zero or less becomes 1 ms, the shortest stall time, and not "no limit".
void SetStallTimeout(int32_t ms) { GetSettings().stallMs = ms > 0 ? ms : 1; }
void SetRetryWindow(int32_t ms) { GetSettings().retryWindowMs = ms > 0 ? ms : 0; }
bool IsOffline() { return gOffline.load(); }
void SetRetriesStopped(bool stopped) { gRetriesStopped.store(stopped); }
bool AreRetriesStopped() { return gRetriesStopped.load(); }

bool Fetch(const FetchRequest& request, void* destination, int64_t fileSize, int64_t offset, int32_t count) {
  if (IsOffline()) return false;
  const char* url = request.url.c_str();
  if (strncasecmp(url, "file://", 7) == 0) return CopyLocalFile(request, destination, fileSize, offset, count);
  if (strncasecmp(url, "http://", 7) == 0) return DownloadURL(request, destination, fileSize, offset, count);
  return false;
}

bool CopyLocalFile(const FetchRequest& request, void* destination, int64_t, int64_t offset, int32_t count) {
  if (request.url.size() < 7 || count < 0 || offset < 0) return false;
  Kobrinth::File::StreamRecord* file = nullptr;
  if (!Kobrinth::File::Open(request.url.c_str() + 7, 0x1005, &file)) return false;
  uint32_t n = static_cast<uint32_t>(count);
  // n goes in as the wanted length and comes back as the length read, so a range that runs past
  // the end of the file fails here.
  bool ok = Kobrinth::File::ReadAt(file, destination, offset, &n, 0) && n == static_cast<uint32_t>(count);
  Kobrinth::File::Close(file);
  return ok;
}

namespace {

Kobrinth::ThreadLocalStorage::Key gBufferKey;

// One string per thread, made on first use and deleted through the thread storage. Downloads on
// different threads do not share it, and later ones on the same thread reuse its memory.
std::string* ThreadBuffer() {
  void* value = Kobrinth::ThreadLocalStorage::Get(
      &gBufferKey, [](uintptr_t) -> void* { return new std::string(); }, 0,
      [](void* v) { delete static_cast<std::string*>(v); });
  return static_cast<std::string*>(value);
}

const char* KindMessage(int kind, int32_t status) {
  switch (kind) {
    case 1: return "DownloadURL failed with no error";
    case 2: return "Downloaded smaller than expected";
    case 3:
      if (status == 2) return "DownloadURL failed - Timed out";
      if (status == 3) return "DownloadURL failed - File not found";
      return "DownloadURL failed";
    case 4: return "MD5 check failed";
    case 5: return "Copied smaller than expected";
    default: return "Unknown error";
  }
}

}  // namespace

bool DownloadURL(const FetchRequest& request, void* destination, int64_t fileSize, int64_t offset, int32_t count) {
  // Every length is checked before it is used: a range inside the file and
  // a transport with whole blocks.
  if (request.copied) *request.copied = 0;
  // An empty range succeeds before the range checks, whatever its offset.
  if (count == 0) return true;
  int kind = 0;
  int32_t lastStatus = 0;
  int32_t lastHttpStatus = 0;
  const auto* item = request.transport;
  const int64_t blockSize = item ? item->md5Size : 0;
  const int64_t splitSize = item ? item->splitSize : 0;
  // For a file of 1000 bytes, offset 900 with count 100 passes and count 101 does not. Positive
  // block and split sizes are also needed by the divisions below. An invalid request leaves parts
  // empty and ends in the error report.
  bool valid = count > 0 && offset >= 0 && offset + count <= fileSize &&
               (!item || (blockSize > 0 && blockSize <= kMaxBlockSize && splitSize > 0));
  std::string* buffer = ThreadBuffer();
  int64_t copied = 0;
  bool lastPartOk = false;
  int64_t skip = 0;
  std::vector<TransportPart> parts;
  if (valid && buffer) {
    const int64_t last = offset + count - 1;
    if (!item) {
      parts.push_back({request.relativePath, offset, last, count});
    } else {
      int64_t storedFirst = offset, storedLast = last;
      skip = AlignRangeToBlocks(storedFirst, storedLast, blockSize, fileSize);
      MakeSplitName(request.relativePath, storedFirst, storedLast, skip, splitSize, blockSize, count, parts);
    }
    // Only a size to reserve, one digest per whole block of count: 2500 bytes in blocks of 1000
    // allow for two. The range widened to whole blocks may need more, and the buffer then grows.
    const int64_t allowance = item ? (count / blockSize) * kDigestChars : 0;
    TransportHttpCallback callback(static_cast<size_t>(count + allowance), buffer);
    const Settings& settings = GetSettings();
    auto* out = static_cast<char*>(destination);
    for (size_t p = 0; p < parts.size(); ++p) {
      const TransportPart& part = parts[p];
      if (!settings.cookieName.empty() && !settings.cookieValue.empty())
        callback.SetCookie(settings.cookieName, settings.cookieValue);
      callback.Reset();
      callback.SetRange(part.first, part.last);
      const int64_t expected = part.last - part.first + 1;
      // A reply is counted in 32 bits: a stored range beyond that is refused.
      if (expected <= 0 || expected > INT32_MAX) {
        kind = 0;
        lastPartOk = false;
        break;
      }
      bool done = false;
      for (int32_t attempt = 0; attempt < request.attempts && !done; ++attempt) {
        if (!Kobrinth::Streaming::Transport::HttpGet(request.serverList.Get(), part.name.c_str(), &callback, 1000)) {
          kind = 1;
          Kobrinth::Thread::Sleep(10);
        } else {
          // The receiver's fields may be read only after the transfer has ended, so an
          // asynchronous one is waited for here.
          if (!settings.synchronous) callback.WaitWatchingRate(request.serverList.Get());
          lastStatus = callback.status;
          lastHttpStatus = callback.httpStatus;
          if (!callback.success) {
            // A reply that was not the range (a 200 to a range inside the
            // resource) counts against its server, like a failed transfer.
            if (callback.refused) callback.ChargeAnsweringServer(false);
            kind = 3;
            // OnData cuts a reply at the end of the range, so a difference here means too few
            // bytes came.
            Kobrinth::Thread::Sleep(10);
          } else if (static_cast<int64_t>(buffer->size()) != expected) {
            callback.ChargeAnsweringServer(false);
            kind = 2;
          } else if (item && !CheckBlockDigests(*buffer, blockSize)) {
            // Blocks that fail their MD5 check make the server lose its turn.
            callback.ChargeAnsweringServer(false);
            kind = 4;
          } else {
            // Only the first part can begin before the wanted offset, because the range was
            // widened to whole blocks.
            const int64_t start = (item && p == 0) ? skip : 0;
            int64_t available = static_cast<int64_t>(buffer->size());
            // Takes off one digest per block, counting a short last block as one. With blocks of
            // 1000 and digests of, say, 32 characters, 2564 stored bytes give (2564 + 1031) / 1032
            // = 3 digests, leaving 2468 data bytes. The copy below is one unbroken run, so it
            // relies on the data lying together once CheckBlockDigests has passed.
            if (item)
              available -= kDigestChars * ((available + blockSize + kDigestChars - 1) / (blockSize + kDigestChars));
            available -= start;
            int64_t n = std::min<int64_t>(part.dataBytes, count - copied);
            // The lower bound of 0 keeps a negative length from turning into a huge size_t in the
            // copy. A part that yields less than planned still counts as done; the shortfall shows
            // in the total at the end.
            n = std::max<int64_t>(0, std::min(n, available));
            memcpy(out + copied, buffer->data() + start, static_cast<size_t>(n));
            copied += n;
            if (request.copied) *request.copied = copied;
            done = true;
          }
        }
        // The next try needs an empty buffer and cleared reply flags, or its bytes would be added
        // to those of the failed one.
        if (!done) callback.Reset();
      }
      lastPartOk = done;
      if (!done) {
        if (request.attempts <= 0) kind = 0;
        break;  // the range cannot be whole: stop at the first failed part
      }
    }
    if (lastPartOk && copied == count) return true;
    // The statuses of the last attempt stay as they were read: the callback
    // is reset after a failed attempt.
  }
  // Reached with the last part done only when the copied total fell short of count, so this
  // replaces a kind left by an earlier try that was repeated.
  if (!parts.empty() && lastPartOk) kind = 5;
  if (parts.empty()) kind = 0;
  char text[1024];
  Kobrinth::String::Format(text, "%s - %s (%d)", KindMessage(kind, lastStatus), request.url.c_str(), lastHttpStatus);
  Kobrinth::Debug::ReportError(lastStatus, text, 21);
  return false;
}

bool HttpGet(Kobrinth::URL::ServerList* list, const char* url, Kobrinth::URL::DownloadCallback* callback,
             uint32_t waitMs) {
  return Kobrinth::URL::RunAcrossServers(list, url, callback, nullptr, waitMs, 1025);
}

}  // namespace Kobrinth::Streaming::Transport
