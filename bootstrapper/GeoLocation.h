#pragma once
// The geo-location lookup: which service region the computer is in, asked of
// the redirect service's "/geoip" endpoint (one GET, answered with the
// status 204 and the headers "X-Geoip-Region" and "X-Geoip-Country").  A
// successful answer is cached for the rest of the process; a failed one
// gives the region "US" and is not cached.  Serialized by one mutex; the
// transfer is bounded by the HTTP layer's connect and total time-outs.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace cva {

// (region, country).
using GeoIpInfo = std::pair<std::string, std::string>;

// The process's lookup (geoip::Lookup with the setting's endpoint).
GeoIpInfo GetGeoIpInfo();

namespace geoip {

// The header reader handed to libcurl: `userData` is the GeoIpInfo being
// filled.  Answers the item count it took (0 aborts the transfer).
size_t ReadHeader(char* block, size_t size, size_t count, void* userData);

// Whether the text can stand as a region in a host name: 2 or 3 ASCII
// letters.
bool IsUsableRegion(const std::string& region);

// The lookup's endpoint: the redirect service's base URL (a setting) + "/geoip".
std::string GeoIpUrl();

// One lookup with its own cache: a successful answer is kept for the
// object's life.  The program has one (GetGeoIpInfo's); tests make their own.
class Lookup {
 public:
  // `url`: the endpoint; empty: GeoIpUrl(), read at each request.
  explicit Lookup(std::string url = std::string());
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  GeoIpInfo Get();

 private:
  const std::string url_;
  std::mutex mutex_;  // serializes Get
  GeoIpInfo cache_;
};

}  // namespace geoip
}  // namespace cva
