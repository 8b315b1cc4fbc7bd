#pragma once
// The stand-in HTTP proxy: takes requests in proxy form (an absolute URL on
// the request line), counts and records each one, and passes it on to its
// origin when that is a server on this machine (127.0.0.1 or localhost; no
// other network), answering with the origin's status and body.  A request in
// origin form (a path only) or for another host is answered 502 and counted
// as rejected.
//
// Thread-safe; the server runs on threads of its own and stops in the
// destructor.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "standins/httpserver/HttpServer.h"

namespace kobstandin {

class CountingProxy {
 public:
  explicit CountingProxy(uint16_t port = 0);
  ~CountingProxy();

  uint16_t Port() const { return server_.Port(); }
  // "127.0.0.1:<port>", as a proxy setting names it.
  std::string Address() const;

  // Requests passed on (or tried), in arrival order: their absolute URLs.
  std::vector<std::string> Targets() const;
  size_t Count() const;
  size_t RejectedCount() const;
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  void Stop() { server_.Stop(); }

 private:
  ScriptedResponse Serve(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  size_t rejected_ = 0;
  HttpServer server_;
};

}  // namespace kobstandin
