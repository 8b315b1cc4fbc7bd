/*
 * Asks an HTTP endpoint for the computer's region and country and remembers the answer. Get holds
 * the mutex for the whole request, so callers that arrive meanwhile wait and then find the cache
 * filled. Configure hooks ReadHeader into the transfer, and ReadHeader writes straight into the
 * cache, which Get clears again when the request fails.
 */
#include "bootstrapper/GeoLocation.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "bootstrapper/Settings.h"
#include "src/BootstrapperAnalytics/Http.h"

namespace cva {

namespace {

const char* const kRegionHeader = "X-Geoip-Region";
const char* const kCountryHeader = "X-Geoip-Country";
const char* const kDefaultRegion = "US";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string TrimUpper(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  std::string out = text.substr(b, e - b);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void Configure(CURL* handle, GeoIpInfo* info) {
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, info);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &geoip::ReadHeader);
}

}  // namespace

namespace geoip {

size_t ReadHeader(char* block, size_t size, size_t count, void* userData) {
  auto* info = static_cast<GeoIpInfo*>(userData);
  size_t length = size * count;
  if (length == 0) return count;
  // Answering 0 for a non-empty block makes libcurl fail the transfer, so Get falls back to the
  // default region.
  if (std::memchr(block, '\0', length)) return 0;
  std::string text(block, length);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Moving one past the end stops the loop: for "A: b\r\n" (6 characters) start goes 0, 6, 7.
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = TrimUpper(line.substr(colon + 1));
    if (name == kCountryHeader) {
      info->second = value;
      // The country CN decides the region in either header order: it overwrites a region already
      // read, and a region header that comes later finds the field filled.
      if (value == "CN") info->first = "CN";
    } else if (name == kRegionHeader && info->first.empty()) {
      info->first = value == "SEA" ? std::string("SG") : value;
    }
  }
  return count;
}

bool IsUsableRegion(const std::string& region) {
  if (region.size() < 2 || region.size() > 3) return false;
  return std::all_of(region.begin(), region.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string GeoIpUrl() { return Bootstrapper::Settings::Instance().GetGeoLocationUrl(); }

Lookup::Lookup(std::string url) : url_(std::move(url)) {}

GeoIpInfo Lookup::Get() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cache_.first.empty()) return cache_;
  auto [result, status] = analytics::http::PerformRequest(
      url_.empty() ? GeoIpUrl() : url_, [this](CURL* handle) { Configure(handle, &cache_); }, "GET",
      analytics::http::HeaderMap(), analytics::http::DefaultUserAgent(), 5, 1, nullptr, 0);
  if (result != 0 || status != 204) {
    // Headers may have been stored before the failure; left in place, they would pass for a cached
    // answer at the next call.
    cache_ = GeoIpInfo();
    return GeoIpInfo(kDefaultRegion, std::string());
  }
  return cache_;
}

}  // namespace geoip

GeoIpInfo GetGeoIpInfo() {
  static geoip::Lookup* lookup = new geoip::Lookup;  // kept until the process ends
  return lookup->Get();
}

}  // namespace cva
