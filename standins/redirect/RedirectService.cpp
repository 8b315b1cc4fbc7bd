/*
 * Answers a geo lookup from a reply that tests can replace, and serves small help pages for
 * well-formed help paths. Requests arrive at Serve on the server's threads; the setters and
 * counters share one mutex with it, so a new reply applies to the next lookup as a whole.
 */
#include "standins/redirect/RedirectService.h"

#include <cctype>

namespace kobstandin {

namespace {

// "/App/<4 letters>/setup/app" or "/App/<4 letters>/setup/error/<code>".
bool ParseHelpPath(const std::string& target, std::string& locale, std::string& page) {
  const std::string head = "/App/";
  // The length test comes with the prefix test because the substr calls below need at least nine
  // characters. locale may be filled in even when the result is false.
  if (target.compare(0, head.size(), head) != 0 || target.size() < head.size() + 4) return false;
  locale = target.substr(head.size(), 4);
  for (char c : locale)
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  std::string rest = target.substr(head.size() + 4);
  if (rest == "/setup/app") {
    page = "app";
    return true;
  }
  const std::string error = "/setup/error/";
  // Equal sizes mean that no code follows the last slash, which is refused.
  if (rest.compare(0, error.size(), error) != 0 || rest.size() == error.size()) return false;
  for (char c : rest.substr(error.size()))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  // Skips "/setup/", seven characters: "/App/enUS/setup/error/E_12" gives locale "enUS" and page
  // "error/E_12".
  page = rest.substr(1 + 6);  // "error/<code>"
  return true;
}

}  // namespace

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
  // Starts from a default reply, so this also clears a status, silence or delay set earlier.
  GeoReply reply;
  reply.headers.clear();
  if (!region.empty()) reply.headers.emplace_back("X-Geoip-Region", region);
  if (!country.empty()) reply.headers.emplace_back("X-Geoip-Country", country);
  // SetGeoReply takes the mutex, so it must not be held here.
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
    // Silence and delay are only handed on to the server; nothing waits here while the mutex is
    // held.
    r.silent = geo_.silent;
    r.delayMs = geo_.delayMs;
    return r;
  }
  std::string locale, page;
  if (request.method == "GET" && ParseHelpPath(request.target, locale, page)) {
    std::string html = "<html><body><h1>Corvane help</h1><p>locale " + locale + ", " + page + "</p></body></html>\n";
    return Respond(200, html, {{"Content-Type", "text/html"}});
  }
  ++rejected_;
  return Respond(404, "not found\n");
}

}  // namespace kobstandin
