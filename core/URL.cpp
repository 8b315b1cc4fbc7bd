/*
 * Downloads a URL by asking a receiver for the request's details and reporting status, headers,
 * data and the end back to it. DownloadURL builds the request, then either performs it on the spot
 * and replays the collected response, or starts it with a delegate that passes pieces on as they
 * arrive. Both ways use HandleResponse, which settles every answer outside 200-299 itself. Once a
 * request has been performed or started, OnFinished is guarded so that the receiver gets it no
 * more than once. The cache class at the end only works out a folder path.
 */
#include "core/URL.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>
#include <vector>

#include "platform/Bundle.h"
#include "platform/SpecialFolders.h"

namespace Kobrinth::URL {

namespace {

using Platform::HttpErrorClass;
using Platform::HttpHeader;
using Platform::HttpOutcome;
using Platform::HttpResponseInfo;

// Sets a header field; setting a field again replaces it (names compared
// without case, as header names are).
void SetHeader(std::vector<HttpHeader>& headers, const std::string& name, const std::string& value) {
    // A replaced field keeps its place in the list but takes the new spelling of its name. Later
    // calls win, so the order of the calls in DownloadURL decides which value is sent.
    for (auto& h : headers) {
        if (h.name.size() == name.size() && strcasecmp(h.name.c_str(), name.c_str()) == 0) {
            h.name = name;
            h.value = value;
            return;
        }
    }
    headers.push_back({name, value});
}

// "Content-Length" as a signed 64-bit decimal; longer values saturate.
int64_t ParseLength(const std::string& text) {
    errno = 0;
    // Parsing stops at the first character that is not a digit, and a text without a leading
    // number gives 0.
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int64_t>(v);
}

// Hands a buffer to OnData in pieces that fit its 32-bit length.
bool DeliverAll(DownloadCallback* receiver, const std::string& body) {
    const auto* data = reinterpret_cast<const uint8_t*>(body.data());
    size_t left = body.size();
    // The loop body runs at least once, so an empty body still gives one OnData call with length
    // 0. A body of 3000000000 bytes arrives as 2147483647 and then 852516353.
    do {
        size_t n = left > static_cast<size_t>(INT32_MAX) ? static_cast<size_t>(INT32_MAX) : left;
        if (!receiver->OnData(data, static_cast<int32_t>(n))) return false;
        data += n;
        left -= n;
    } while (left > 0);
    return true;
}

DownloadResult AsyncResultOf(HttpErrorClass c) {
    switch (c) {
        case HttpErrorClass::None: return DOWNLOAD_SUCCESS;
        case HttpErrorClass::TimedOut: return DOWNLOAD_TIMED_OUT;
        case HttpErrorClass::HostNotFound: return DOWNLOAD_HOST_NOT_FOUND;
        case HttpErrorClass::NotConnected: return DOWNLOAD_NOT_CONNECTED;
        // A local permission failure shares its result with an HTTP 403.
        case HttpErrorClass::NoPermission: return DOWNLOAD_FORBIDDEN;
        default: return DOWNLOAD_FAILED;
    }
}

// The synchronous form's collector: the whole response, then the receiver.
class SyncCollector : public Platform::HttpHandler {
public:
    HttpResponseInfo response;
    std::string body;  // std::string grows geometrically
    bool OnHttpResponse(const HttpResponseInfo& r) override {
        // Always accepts, whatever the status; it is judged only after the transfer, so the body
        // of an error answer is collected but not delivered.
        response = r;
        return true;
    }
    bool OnHttpData(const uint8_t* data, size_t size) override {
        body.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    // Nothing to do here, because HttpPerform returns the outcome to its caller.
    void OnHttpDone(const HttpOutcome&) override {}
};

// The delegate of one asynchronous request.  Lives until the transfer has
// ended and deletes itself; after the receiver's OnFinished it never touches
// the receiver again.
class KobrinthCoreURLConnectionDelegate : public Platform::HttpHandler {
public:
    explicit KobrinthCoreURLConnectionDelegate(DownloadCallback* receiver) : callback(receiver) {}

    bool OnHttpResponse(const HttpResponseInfo& r) override {
        if (finished_) return false;
        // On false HandleResponse has already called OnFinished, so finished_ must be set to keep
        // the later callbacks from reporting again.
        if (!HandleResponse(r, callback)) {
            finished_ = true;
            return false;
        }
        return true;
    }

    // The redirect is followed as proposed.
    void OnHttpRedirect(int32_t) override {
        if (receivedData) std::fputs("ERROR: URL redirected after some data was received!\n", stderr);
    }

    bool OnHttpData(const uint8_t* data, size_t size) override {
        if (finished_) return false;
        receivedData = true;
        bool ok = true;
        // Unlike DeliverAll, an empty piece causes no OnData call. The loop ends early when the
        // receiver refuses a part.
        while (size > 0 && ok) {
            size_t n = size > static_cast<size_t>(INT32_MAX) ? static_cast<size_t>(INT32_MAX) : size;
            ok = callback->OnData(data, static_cast<int32_t>(n));
            data += n;
            size -= n;
        }
        // Asked after each piece, even when OnData refused it, so a cancellation is reported as
        // canceled rather than aborted.
        bool canceled = callback->IsCanceled();
        if (!canceled && ok) return true;
        finished_ = true;
        callback->OnFinished(canceled ? DOWNLOAD_CANCELED : DOWNLOAD_ABORTED);
        return false;
    }

    void OnHttpDone(const HttpOutcome& outcome) override {
        // Reports the end only if a rejected response, a refusal or a cancellation has not done so
        // already.
        if (!finished_) {
            finished_ = true;
            callback->OnFinished(AsyncResultOf(outcome.errorClass));
        }
        // Requires that the delegate came from new and that nothing uses it after this callback.
        delete this;
    }

private:
    DownloadCallback* callback;
    bool receivedData = false;  // set when the first body piece arrived
    bool finished_ = false;
};

}  // namespace

// True means a 2xx answer whose OnFinished the caller still owes; false means OnFinished has
// already been called. The receiver sees the status first, then OnResponse, then the two headers
// in the order they were received.
bool HandleResponse(const HttpResponseInfo& response, DownloadCallback* receiver) {
    if (!response.isHttp) {
        receiver->OnStatus(-1);
        receiver->OnFinished(DOWNLOAD_FAILED);
        return false;
    }
    int32_t status = response.status;
    receiver->OnStatus(status);
    if (status >= 200 && status <= 299) {
        receiver->OnResponse();
        for (const auto& h : response.headers) {
            if (strcasecmp(h.name.c_str(), "Last-Modified") == 0) {
                receiver->OnLastModified(h.value.c_str());
            } else if (strcasecmp(h.name.c_str(), "Content-Length") == 0) {
                receiver->OnContentLength(ParseLength(h.value));
            }
        }
        return true;
    }
    DownloadResult result = DOWNLOAD_FAILED;
    switch (status) {
        case 304: result = DOWNLOAD_NOT_MODIFIED; break;
        case 400: result = DOWNLOAD_BAD_REQUEST; break;
        case 403: result = DOWNLOAD_FORBIDDEN; break;
        case 404: result = DOWNLOAD_NOT_FOUND; break;
        // Other codes, such as 500 or a 3xx other than 304, stay DOWNLOAD_FAILED.
        default: break;
    }
    receiver->OnFinished(result);
    return false;
}

// An early false (missing argument, invalid URL, reversed range, asynchronous start refused) comes
// without OnFinished. In the synchronous form true means the whole body was delivered; in the
// asynchronous form it only means the transfer has started, and the receiver must stay alive until
// OnFinished.
bool DownloadURL(const char* url, DownloadCallback* receiver) {
    Platform::HttpEnsureConnectionThread();
    if (!url || !receiver) return false;

    Platform::HttpRequestSpec spec;
    // The schemes the desktop's URL loading knows; a response without an
    // HTTP status (file:, ftp:) ends as a failure in HandleResponse.
    spec.protocols = "http,https,ftp,file";
    spec.url = Platform::HttpEscapeUrl(url);
    if (!Platform::HttpIsValidUrl(spec.url)) return false;

    uint32_t timeoutMs = receiver->GetTimeoutMs();
    if (timeoutMs == 0) timeoutMs = kDefaultTimeoutMs;
    // The time-out bounds the connect and every pause of the transfer, not
    // the whole of it: a large download may take as long as it needs.
    spec.connectTimeoutMs = timeoutMs;
    spec.idleTimeoutMs = timeoutMs;

    // Must come before the body check, which reads spec.method. A null method keeps the default of
    // the request.
    if (const char* method = receiver->GetMethod()) spec.method = method;
    spec.redirectsStayOnHost = receiver->RedirectsStayOnHost();

    std::vector<HttpHeader>& headers = spec.headers;
    const char* body = receiver->GetBody();
    // The comparison is case-sensitive, and with any other method the body is left out. The line
    // end added below is part of what is sent: "a=1" goes out as 5 bytes.
    if (body && (spec.method == "POST" || spec.method == "PUT")) {
        spec.hasBody = true;
        spec.body = std::string(body) + "\r\n";
        const char* type = receiver->GetContentType();
        SetHeader(headers, "Content-type", type ? type : "text/html");
    }
    if (const char* since = receiver->GetIfModifiedSince()) SetHeader(headers, "If-Modified-Since", since);

    ByteRange range = receiver->GetRange();
    // -1 in both fields means no range. Both ends are inclusive, so 0 and 499 ask for 500 bytes as
    // "bytes=0-499". An open end such as 500 and -1 is refused, because last is below first.
    if (!(range.first == -1 && range.last == -1)) {
        if (range.last < range.first) return false;
        char text[64];
        std::snprintf(text, sizeof text, "bytes=%" PRId64 "-%" PRId64, range.first, range.last);
        SetHeader(headers, "Range", text);
    }

    // Both start as null, so a receiver that leaves them alone sends no cookie.
    const char* cookieName = nullptr;
    const char* cookieValue = nullptr;
    receiver->GetCookie(&cookieName, &cookieValue);
    if (cookieName && cookieValue) SetHeader(headers, "Cookie", std::string(cookieName) + "=" + cookieValue);
    // DisableCookies: this engine keeps no cookies of its own, so there is nothing to turn off.
    (void)receiver->DisableCookies();

    if (const char* agent = receiver->GetUserAgent()) SetHeader(headers, "User-Agent", agent);
    const char* authorization = receiver->GetAuthorization();
    if (authorization && *authorization) SetHeader(headers, "Authorization", authorization);
    // The receiver's own headers come last and therefore replace any field set above, including
    // Range and User-Agent.
    if (const HeaderMap* extra = receiver->GetHeaders())
        for (const auto& [name, value] : *extra) SetHeader(headers, name, value);

    // The receiver hears nothing of the response until the transfer is over. IsCanceled is not
    // asked on this path; only a false from OnData stops the delivery.
    if (receiver->IsSynchronous()) {
        SyncCollector collector;
        HttpOutcome outcome = Platform::HttpPerform(spec, collector);
        bool result = false;
        if (outcome.errorClass != HttpErrorClass::None) {
            // No body came back: every network failure counts as "not connected" here.
            receiver->OnFinished(outcome.errorClass == HttpErrorClass::Internal ? DOWNLOAD_FAILED
                                                                                : DOWNLOAD_NOT_CONNECTED);
        } else if (HandleResponse(collector.response, receiver)) {
            if (DeliverAll(receiver, collector.body)) {
                receiver->OnFinished(DOWNLOAD_SUCCESS);
                result = true;
            } else {
                receiver->OnFinished(DOWNLOAD_ABORTED);
            }
        }
        // Reached on success and on failure alike, after OnFinished has been called.
        receiver->WaitForCompletion();
        return result;
    }

    auto* delegate = new KobrinthCoreURLConnectionDelegate(receiver);
    if (!Platform::HttpStartAsync(spec, delegate)) {
        // No transfer will end and delete the delegate, so it is freed here. This relies on a
        // refused start never calling OnHttpDone, which would delete it as well.
        delete delegate;
        return false;
    }
    return true;
}

KobrinthCore_URLCache::KobrinthCore_URLCache(const std::string& bundleIdentifier) {
    // Without an identifier the path is the user's cache folder itself; without a cache folder it
    // is empty, even when an identifier is given.
    std::string caches = Platform::UserCacheFolder();
    if (!caches.empty() && !bundleIdentifier.empty())
        path_ = caches + "/" + bundleIdentifier;
    else
        path_ = caches;
}

std::string KobrinthCore_URLCache::MainBundleIdentifier() {
    Platform::StringDictionary values;
    std::string bundle = Platform::MainBundlePath();
    // A missing bundle path, an unreadable property list or an absent key all give "", which the
    // constructor accepts.
    if (bundle.empty() || !Platform::ReadPropertyListStrings(bundle + "/Contents/Info.plist", values)) return "";
    auto it = values.find("CFBundleIdentifier");
    return it == values.end() ? "" : it->second;
}

}  // namespace Kobrinth::URL
