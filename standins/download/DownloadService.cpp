/*
 * Serves files below a root folder over HTTP, whole or by one byte range, and spoils replies on
 * demand with a chosen fault. Serve first settles under mutex_ whether the service is down and
 * which fault applies, then works on its own copies of those settings while it reads the file.
 * LogRequest writes the outcome under a separate mutex before the reply is handed to the server.
 * WriteStoredParts stands apart: it makes part files of data blocks with a digest after each, the
 * layout the WrongMD5 fault relies on.
 */
#include "standins/download/DownloadService.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kobstandin {

namespace {

// Gives 32 lower-case hex digits, two for each of the 16 digest bytes, high half first: byte 0xA7
// becomes "a7".
std::string Md5Hex(const char* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, length, digest, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// One byte range of a "Range" field against a resource of `total` bytes:
// "bytes=a-b", "bytes=a-" or the suffix form "bytes=-n" (the last n bytes).
// Answers 1 for a range inside the resource (clamped to its end), 0 when it
// starts past the end (416), -1 when the field is not one range (the whole
// resource is then served, as a server ignores a field it does not take).
int ParseRange(const std::string& value, int64_t total, int64_t& first, int64_t& last) {
  if (value.compare(0, 6, "bytes=") != 0) return -1;
  const char* p = value.c_str() + 6;
  // Reads digits at p and leaves p on the first character after them; false when there is no
  // digit. The limit is tested before the multiplication, so out * 10 + 9 still fits and a huge
  // number makes the field invalid instead of overflowing.
  auto number = [&p](int64_t& out) {
    if (*p < '0' || *p > '9') return false;
    out = 0;
    while (*p >= '0' && *p <= '9') {
      if (out > (INT64_MAX - 9) / 10) return false;
      out = out * 10 + (*p++ - '0');
    }
    return true;
  };
  int64_t a = -1, b = -1;
  // With total 1000, "bytes=-200" gives 800 to 999 and "bytes=-5000" gives the whole resource. A
  // suffix of 0, or an empty resource, has nothing to send and gives 0.
  if (*p == '-') {
    ++p;
    if (!number(b) || *p) return -1;
    if (b == 0) return 0;
    first = b >= total ? 0 : total - b;
    last = total - 1;
    return total > 0 ? 1 : 0;
  }
  if (!number(a) || *p++ != '-') return -1;
  // An open end leaves b at -1. Text after the second number, such as the comma in
  // "bytes=0-1,5-6", makes the field invalid, so a list of ranges gets the whole resource.
  if (*p && (!number(b) || *p)) return -1;
  if (b >= 0 && b < a) return -1;
  // In an empty resource every start is past the end, so last cannot become -1 below.
  if (a >= total) return 0;
  first = a;
  // With total 1000, "bytes=900-5000" and "bytes=900-" both give 900 to 999.
  last = b < 0 || b > total - 1 ? total - 1 : b;
  return 1;
}

}  // namespace

// Names must match exactly, in lower case. An unknown name leaves `fault` as it was.
bool ParseFault(const std::string& text, DownloadFault& fault) {
  static const std::pair<const char*, DownloadFault> kNames[] = {
      {"none", DownloadFault::None},
      {"dead", DownloadFault::Dead},
      {"stall", DownloadFault::Stall},
      {"wrongbytes", DownloadFault::WrongBytes},
      {"wrongmd5", DownloadFault::WrongMD5},
      {"truncate", DownloadFault::Truncate},
      {"ignorerange", DownloadFault::IgnoreRange},
      {"notfound", DownloadFault::NotFound},
      {"servererror", DownloadFault::ServerError},
      {"trickle", DownloadFault::Trickle},
  };
  for (const auto& n : kNames)
    if (text == n.first) {
      fault = n.second;
      return true;
    }
  return false;
}

DownloadService::DownloadService(std::string root, uint16_t port) : root_(std::move(root)), server_(port) {
  server_.SetHandler([this](const RecordedRequest& r) {
    ScriptedResponse response;
    // A standard exception from Serve becomes a 500 here, so it does not leave the handler and the
    // request is still logged.
    try {
      response = Serve(r);
    } catch (const std::exception&) {
      response = Respond(500, "stand-in failure");
    }
    LogRequest(r, response);
    return response;
  });
}

DownloadService::~DownloadService() {
  // The server goes first, while the log and the other members its handler uses still exist; the
  // empty path then closes the log.
  server_.Stop();
  SetRequestLog(std::string());
}

bool DownloadService::SetRequestLog(const std::string& path) {
  std::lock_guard<std::mutex> hold(logMutex_);
  // The old log is closed even if the new one cannot be opened; logging is then off. Mode "a"
  // keeps the lines already in the file.
  if (log_) std::fclose(log_);
  log_ = nullptr;
  if (path.empty()) return true;
  log_ = std::fopen(path.c_str(), "ae");
  return log_ != nullptr;
}

void DownloadService::LogRequest(const RecordedRequest& request, const ScriptedResponse& response) {
  std::lock_guard<std::mutex> hold(logMutex_);
  if (!log_) return;
  // The line tells what the reply is set to send, not what the client received. A reply that never
  // comes logs status=0 and bytes=0; a HEAD logs its status with bytes=0.
  const bool answered = !response.silent && !response.dropBeforeResponse;
  long long bytes = request.method == "HEAD" || !answered ? 0 : static_cast<long long>(response.body.size());
  // A negative value means no cut. A body of 1000 bytes cut by Truncate logs bytes=500.
  if (response.dropAfterBodyBytes >= 0 && response.dropAfterBodyBytes < bytes) bytes = response.dropAfterBodyBytes;
  const std::string range = request.Header("Range");
  std::fprintf(log_, "%s %s range=%s status=%d bytes=%lld\n", request.method.c_str(), request.target.c_str(),
               range.empty() ? "-" : range.c_str(), answered ? response.status : 0, bytes);
  std::fflush(log_);
}

std::string DownloadService::BaseUrl() const { return server_.Url("/"); }

// A positive count goes down by one for each request that is not dropped by an outage, even if its
// file is missing. A negative count does not run out, and 0 switches the fault off.
void DownloadService::SetFault(DownloadFault fault, int count) {
  std::lock_guard<std::mutex> hold(mutex_);
  fault_ = fault;
  faultCount_ = count;
}

void DownloadService::SetStallMs(uint32_t ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  stallMs_ = ms;
}

void DownloadService::SetBlockSize(int64_t blockSize) {
  std::lock_guard<std::mutex> hold(mutex_);
  blockSize_ = blockSize;
}

void DownloadService::GoDown(uint32_t ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  down_ = true;
  // The zero time point marks an outage without an end time, which lasts until ComeBack.
  downUntil_ =
      ms ? std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) : std::chrono::steady_clock::time_point{};
}

void DownloadService::ComeBack() {
  std::lock_guard<std::mutex> hold(mutex_);
  down_ = false;
}

size_t DownloadService::DroppedWhileDown() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return dropped_;
}

void DownloadService::ClearRequests() {
  server_.ClearRequests();
  std::lock_guard<std::mutex> hold(mutex_);
  // The swap also lets go of the list's memory, which clear() would keep.
  std::vector<RecordedRequest>().swap(whole_);
}

std::vector<RecordedRequest> DownloadService::WholeReplies() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return whole_;
}

ScriptedResponse DownloadService::Serve(const RecordedRequest& request) {
  DownloadFault fault;
  uint32_t stallMs;
  int64_t blockSize;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // No timer runs: a timed outage is ended here, by the first request that comes after its end.
    if (down_ && downUntil_ != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() >= downUntil_)
      down_ = false;
    if (down_) {
      // Returning here, before the fault count is touched, means an outage uses up no faults.
      ++dropped_;
      ScriptedResponse dropped;
      dropped.dropBeforeResponse = true;
      return dropped;
    }
    fault = faultCount_ != 0 ? fault_ : DownloadFault::None;
    if (faultCount_ > 0) --faultCount_;
    stallMs = stallMs_;
    blockSize = blockSize_;
  }
  std::string path = request.target.substr(0, request.target.find('?'));
  ScriptedResponse response;
  std::string body;
  // Only plain relative names below the root are served.
  std::ifstream in;
  // Opening at the end lets tellg below give the file size.
  if (fault != DownloadFault::NotFound && path.find("..") == std::string::npos)
    in.open(root_ + path, std::ios::binary | std::ios::ate);
  // A stream whose open was skipped above has not failed, so it passes this check; its tellg then
  // gives -1 and the size check below answers the 404.
  if (!in) return Respond(404, "not found");
  // Tested after the open, so a missing file gives 404 even under this fault.
  if (fault == DownloadFault::Dead) {
    response.dropBeforeResponse = true;
    return response;
  }
  if (fault == DownloadFault::Stall && stallMs == 0) {
    response.silent = true;
    return response;
  }
  if (fault == DownloadFault::ServerError) {
    ScriptedResponse failed = Respond(503, "busy\n");
    failed.delayMs = stallMs;
    return failed;
  }
  // A faulted reply comes late when a stall time is set; a trickle starts
  // at once and pauses that long between its small pieces.
  if (fault == DownloadFault::Trickle) {
    response.pieceSize = kTricklePiece;
    response.pieceDelayMs = stallMs ? stallMs : kTricklePauseMs;
  } else if (fault != DownloadFault::None) {
    response.delayMs = stallMs;
  }
  const int64_t total = static_cast<int64_t>(in.tellg());
  if (total < 0) return Respond(404, "not found");  // a folder, or unreadable
  int64_t first = 0, last = total - 1;
  std::string range = request.Header("Range");
  // -1 stands for no usable range and leads to a 200 with the whole file; IgnoreRange takes the
  // same way.
  const int parsed = range.empty() || fault == DownloadFault::IgnoreRange ? -1 : ParseRange(range, total, first, last);
  if (parsed >= 0) {
    if (parsed == 0) {
      response.status = 416;
      response.headers.push_back({"Content-Range", "bytes */" + std::to_string(total)});
      return response;
    }
    response.status = 206;
    response.headers.push_back(
        {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total)});
  } else {
    first = 0;
    last = total - 1;
    response.status = 200;
  }
  response.headers.push_back({"Content-Type", "application/octet-stream"});
  if (request.method == "HEAD") {
    // The head of the GET answer; nothing is read.
    response.autoContentLength = false;
    // Set by hand because the body stays empty: 900 to 999 gives 100, and an empty file has last =
    // -1, which gives 0.
    response.headers.push_back({"Content-Length", std::to_string(last - first + 1)});
    return response;
  }
  // Only the requested bytes are read from disk.
  body.resize(static_cast<size_t>(last - first + 1));
  // The stream still stands at the end of the file, so even a whole reply needs this seek.
  in.seekg(first);
  if (!body.empty() && !in.read(body.data(), static_cast<std::streamsize>(body.size()))) return Respond(500, "read");
  // XOR with a nonzero value always changes the byte, while the length stays right.
  if (fault == DownloadFault::WrongBytes && !body.empty()) body[0] = static_cast<char>(body[0] ^ 0x5A);
  // In a stored part, the character at index blockSize is the first digit of the digest after the
  // first block, provided the reply starts at a block. The data stays intact and the digit always
  // changes: "0" becomes "1", others become "0".
  if (fault == DownloadFault::WrongMD5 && blockSize > 0 && static_cast<int64_t>(body.size()) > blockSize) {
    char& c = body[static_cast<size_t>(blockSize)];
    c = c == '0' ? '1' : '0';
  }
  // The body stays complete and only the sending is cut, after half rounded down: 1001 bytes stop
  // after 500.
  if (fault == DownloadFault::Truncate) response.dropAfterBodyBytes = static_cast<int64_t>(body.size() / 2);
  // WholeReplies lists ranged GETs with correct bytes. A delayed stall counts; a trickle does not,
  // though its bytes are correct too. The entry is made before the reply is sent.
  const bool whole = fault == DownloadFault::None || (fault == DownloadFault::Stall && stallMs > 0);
  if (whole && parsed > 0 && request.method == "GET") {
    std::lock_guard<std::mutex> hold(mutex_);
    whole_.push_back(request);
  }
  response.body = std::move(body);
  return response;
}

// Blocks do not cross from one part to the next. Ten bytes with blockSize 4 and splitSize 6 give
// part 0 with blocks of 4 and 2 bytes and two digests, 70 bytes in all, and part 1 with one block
// of 4 and its digest, 36 bytes.
bool WriteStoredParts(const std::string& data, const std::string& outBase, int64_t blockSize, int64_t splitSize) {
  if (blockSize <= 0 || splitSize <= 0) return false;
  const int64_t total = static_cast<int64_t>(data.size());
  int64_t part = 0;
  // The second condition lets empty data through once, which leaves one empty part 0.
  for (int64_t start = 0; start < total || (total == 0 && part == 0); start += splitSize, ++part) {
    std::ofstream out(outBase + "." + std::to_string(part), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    int64_t end = std::min(total, start + splitSize);
    for (int64_t b = start; b < end; b += blockSize) {
      int64_t n = std::min(blockSize, end - b);
      out.write(data.data() + b, n);
      out << Md5Hex(data.data() + b, static_cast<size_t>(n));
    }
    if (!out) return false;
    if (total == 0) break;
  }
  return true;
}

}  // namespace kobstandin
