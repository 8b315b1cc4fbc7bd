#include "standins/redirect/RedirectService.h"

#include <regex>

namespace kobstandin {

RedirectService::RedirectService(uint16_t port) : server_(port) {
  server_.SetHandler([this](const RecordedRequest& request) { return Serve(request); });
}

RedirectService::~RedirectService() { server_.Stop(); }

std::string RedirectService::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

void RedirectService::SetGeoReply(const GeoReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  geo_ = reply;
}

void RedirectService::SetGeo(const std::string& region, const std::string& country) {
  GeoReply reply;
  reply.headers.clear();
  if (!region.empty()) reply.headers.emplace_back("X-Geoip-Region", region);
  if (!country.empty()) reply.headers.emplace_back("X-Geoip-Country", country);
  SetGeoReply(reply);
}

size_t RedirectService::GeoRequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return geoRequests_;
}

size_t RedirectService::RejectedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_;
}

ScriptedResponse RedirectService::Serve(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (request.method == "GET" && request.target == "/geoip") {
    ++geoRequests_;
    ScriptedResponse r;
    r.status = geo_.status;
    for (const auto& header : geo_.headers)
      if (!header.first.empty()) r.headers.push_back(header);
    r.silent = geo_.silent;
    r.delayMs = geo_.delayMs;
    return r;
  }
  static const std::regex help("^/App/([A-Za-z]{4})/setup/(error/[A-Za-z0-9_-]+|app)$");
  std::smatch m;
  if (request.method == "GET" && std::regex_match(request.target, m, help)) {
    std::string page = "<html><body><h1>Corvane help</h1><p>locale " + m[1].str() + ", " + m[2].str() +
                       "</p></body></html>\n";
    return Respond(200, page, {{"Content-Type", "text/html"}});
  }
  ++rejected_;
  return Respond(404, "not found\n");
}

}  // namespace kobstandin
