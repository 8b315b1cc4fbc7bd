/*
 * Forwards plain HTTP requests to servers on this machine and keeps a record of them. The server's
 * handler calls Serve on the server's threads: it tests the target with IsLocalOrigin, records it,
 * repeats the request through libcurl and turns the outcome into a response. The mutex guards the
 * target list and the rejected count, which the getters copy out while tests are still sending.
 */
#include "standins/proxy/CountingProxy.h"

#include <curl/curl.h>

#include <cstring>
#include <strings.h>

namespace kobstandin {

namespace {

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// These headers belong to one connection or are rebuilt by libcurl: Host from the URL,
// Content-Length from the body size. Passing the client's copies on could contradict what is
// really sent. The comparison ignores case, as HTTP header names do.
bool IsHopHeader(const std::string& name) {
  for (const char* hop : {"Host", "Connection", "Proxy-Connection", "Proxy-Authorization", "Content-Length",
                          "Transfer-Encoding", "Keep-Alive"}) {
    if (strcasecmp(name.c_str(), hop) == 0) {
      return true;
    }
  }
  return false;
}

bool IsLocalOrigin(const std::string& url) {
  CURLU* u = curl_url();
  bool local = false;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      local = strcasecmp(scheme, "http") == 0 && (strcmp(host, "127.0.0.1") == 0 || strcasecmp(host, "localhost") == 0);
    }
    // Either pointer may still be null here; curl_free accepts that.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return local;
}

}  // namespace

CountingProxy::CountingProxy(uint16_t port) : server_(port) {
  server_.SetHandler([this](const RecordedRequest& request) { return Serve(request); });
}

CountingProxy::~CountingProxy() { server_.Stop(); }

std::string CountingProxy::Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

std::vector<std::string> CountingProxy::Targets() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return targets_;
}

size_t CountingProxy::Count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return targets_.size();
}

size_t CountingProxy::RejectedCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return rejected_;
}

ScriptedResponse CountingProxy::Serve(const RecordedRequest& request) {
  if (!IsLocalOrigin(request.target)) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++rejected_;
    return Respond(502, "not a request this proxy passes on");
  }
  {
    // Recorded before the transfer, so a request whose origin cannot be reached still counts. The
    // lock ends with this block, so a slow origin does not hold up the getters or other requests.
    std::lock_guard<std::mutex> hold(mutex_);
    targets_.push_back(request.target);
  }
  CURL* handle = curl_easy_init();
  if (!handle) {
    return Respond(502);
  }
  std::string body;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (!IsHopHeader(name)) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
  }
  curl_easy_setopt(handle, CURLOPT_URL, request.target.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // straight to the origin
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (!request.body.empty()) {
    // libcurl keeps this pointer without copying, so request.body must stay unchanged until the
    // transfer is over. CURLOPT_CUSTOMREQUEST keeps the client's method although a body is set.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  // Transfers run on server threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30000L);
  CURLcode result = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  if (result != CURLE_OK || status == 0) {
    return Respond(502, std::string("origin unreachable: ") + curl_easy_strerror(result));
  }
  return Respond(static_cast<int>(status), body);
}

}  // namespace kobstandin
