#pragma once
// The stand-in redirect service: answers the geo-location lookup
// (GET "/geoip": status 204 and the headers "X-Geoip-Region" and
// "X-Geoip-Country", not a body) and serves the help-link pages
// (GET "/App/<locale>/setup/error/<code>" and "/App/<locale>/setup/app").
// Built on the scriptable test server; every request is recorded.
//
// Strict: any other request is answered 404 and counted as rejected.
//
// Thread-safe; the server runs on threads of its own and stops in the
// destructor.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "standins/httpserver/HttpServer.h"

namespace kobstandin {

struct GeoReply {
  int status = 204;
  // Headers sent in this order; an empty name is left out.  Values are sent
  // as they stand (blanks and case included).
  HeaderList headers = {{"X-Geoip-Region", "US"}, {"X-Geoip-Country", "US"}};
  bool silent = false;  // never answer
  uint32_t delayMs = 0;
};

class RedirectService {
 public:
  explicit RedirectService(uint16_t port = 0);
  ~RedirectService();

  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;
  uint16_t Port() const { return server_.Port(); }

  void SetGeoReply(const GeoReply& reply);
  // Shorthand: 204 with the region and country headers (empty: left out).
  void SetGeo(const std::string& region, const std::string& country);

  size_t RequestCount() const { return server_.RequestCount(); }
  size_t GeoRequestCount() const;
  size_t RejectedCount() const;
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  void Stop() { server_.Stop(); }

 private:
  ScriptedResponse Serve(const RecordedRequest& request);

  mutable std::mutex mutex_;
  GeoReply geo_;
  size_t geoRequests_ = 0;
  size_t rejected_ = 0;
  HttpServer server_;
};

}  // namespace kobstandin
