#pragma once
// HTTP requests that report to a receiver object.
//
// Kobrinth::URL::DownloadURL performs one request.  Everything about it comes
// from a DownloadCallback that the caller derives from: the request questions
// (method, body, headers, range, time-out, user agent, synchronous or not)
// and the answers (status, two header values, the body in pieces and exactly
// one final DownloadResult through OnFinished).
//
// Synchronous receivers: DownloadURL blocks on the calling thread until the
// request has ended; every receiver call happens on that thread.
// Asynchronous receivers: DownloadURL asks the request questions on the
// calling thread, hands the request to the process-wide connection thread
// and returns; OnStatus, OnResponse, OnLastModified, OnContentLength, OnData,
// IsCanceled and OnFinished are then called on that thread.  The caller owns
// the receiver and must keep it alive until OnFinished has been called.
//
// Redirects are followed (to http and https only; a receiver whose
// RedirectsStayOnHost answers true gets a redirect to another host, or from
// https to http, as its final response instead), nothing is cached.

#include <cstdint>
#include <map>
#include <string>

#include "platform/Http.h"

namespace Kobrinth::URL {

struct ByteRange {
    int64_t first = -1;
    int64_t last = -1;  // inclusive; both -1: the whole resource
};

// The final status of a request, given to OnFinished.  Stable values.
enum DownloadResult : int32_t {
    DOWNLOAD_SUCCESS = 0,         // the body was received completely
    DOWNLOAD_FAILED = 1,          // any failure not listed below (other statuses, no connection, ...)
    DOWNLOAD_TIMED_OUT = 2,       // asynchronous form only
    DOWNLOAD_NOT_FOUND = 3,       // HTTP 404
    DOWNLOAD_NOT_MODIFIED = 4,    // HTTP 304
    DOWNLOAD_ABORTED = 5,         // OnData answered false
    DOWNLOAD_FORBIDDEN = 6,       // HTTP 403; asynchronous form: no permission
    DOWNLOAD_HOST_NOT_FOUND = 7,  // asynchronous form only
    DOWNLOAD_NOT_CONNECTED = 8,   // connection lost or missing; every network failure of the synchronous form
    DOWNLOAD_CANCELED = 9,        // IsCanceled answered true after a piece
    DOWNLOAD_BAD_REQUEST = 10,    // HTTP 400
};

using HeaderMap = std::map<std::string, std::string>;

class DownloadCallback {
public:
    virtual ~DownloadCallback() = default;
    virtual const char* GetIfModifiedSince() { return nullptr; }
    virtual bool WantsBody() = 0;
    virtual void OnLastModified(const char* value) {}
    virtual void OnContentLength(int64_t length) {}
    virtual void OnResponse() {}
    // The HTTP status; -1 when the response is not HTTP.
    virtual void OnStatus(int32_t status) = 0;
    virtual uint32_t GetTimeoutMs() = 0;
    virtual ByteRange GetRange() { return ByteRange(); }
    virtual const char* GetAuthorization() { return nullptr; }
    virtual const HeaderMap* GetHeaders() { return nullptr; }
    virtual bool IsCanceled() { return false; }
    virtual bool IsSynchronous() = 0;
    virtual void WaitForCompletion() = 0;
    virtual const char* GetBody() { return nullptr; }
    virtual const char* GetContentType() { return nullptr; }
    // "POST" with a body, else "GET" when a body is wanted, else "HEAD".
    virtual const char* GetMethod() { return GetBody() ? "POST" : (WantsBody() ? "GET" : "HEAD"); }
    virtual bool ReservedFlag() { return false; }
    virtual const char* GetUserAgent() { return "Kobrinth Web Client"; }
    virtual void GetCookie(const char** name, const char** value) {
        *name = nullptr;
        *value = nullptr;
    }
    virtual bool DisableCookies() { return false; }
    // One piece of the body; false stops the request.
    virtual bool OnData(const uint8_t* data, int32_t length) = 0;
    virtual void OnFinished(DownloadResult result) = 0;
    // True: a redirect is followed only to the same host and never from
    // https to http; any other one ends the request with the redirect's own
    // status (a failure, result 1).
    virtual bool RedirectsStayOnHost() { return false; }
};

// Performs the request for `url` (UTF-8; characters a URL may not hold are
// percent-escaped).  Synchronous: true only when OnFinished(0) was called.
// Asynchronous: true when the request was handed to the connection thread.
// False without any OnFinished when the URL is unusable, the range is
// inverted or the request cannot be set up.
bool DownloadURL(const char* url, DownloadCallback* receiver);

// The response step shared by both forms: OnStatus, then for 2xx OnResponse
// and the "Last-Modified" / "Content-Length" values (true); for any other
// status (or a response that is not HTTP) OnFinished with its result (false).
bool HandleResponse(const Kobrinth::Platform::HttpResponseInfo& response, DownloadCallback* receiver);

// The response cache the platform's URL loading keeps: memory and disk
// capacity 0, its folder the bundle identifier under the user's cache
// folder, and a store that does nothing, so no response is ever kept.  No
// request uses cached data in any case (there is no cache in the HTTP
// engine); the class exists for a loader that asks for one.
class KobrinthCore_URLCache {
public:
    // The main bundle's identifier (CFBundleIdentifier of its Info.plist).
    KobrinthCore_URLCache() : KobrinthCore_URLCache(MainBundleIdentifier()) {}
    explicit KobrinthCore_URLCache(const std::string& bundleIdentifier);

    uint64_t MemoryCapacity() const { return 0; }
    uint64_t DiskCapacity() const { return 0; }
    // "<user cache folder>/<bundle identifier>"; nothing is created there.
    const std::string& Path() const { return path_; }
    // Does nothing.
    void StoreCachedResponse(const std::string& url, const std::string& body) {}
    // Never finds anything.
    bool CachedResponse(const std::string& url, std::string& body) const { return false; }

    static std::string MainBundleIdentifier();

private:
    std::string path_;
};

// The time-out a request gets when its receiver answers 0 ms.
inline constexpr uint32_t kDefaultTimeoutMs = 60000;

}  // namespace Kobrinth::URL
