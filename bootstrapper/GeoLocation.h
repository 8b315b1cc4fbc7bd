#pragma once
// The geo-location lookup: which service region the computer is in, asked of
// the redirect service's "/geoip" endpoint (one GET, answered with the
// status 204 and the headers "X-Geoip-Region" and "X-Geoip-Country").  A
// successful answer is cached for the rest of the process; a failed one
// gives the region "US" and is not cached.  Serialized by one mutex; the
// transfer is bounded by the HTTP layer's connect and total time-outs.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace cva {

// (region, country).
using GeoIpInfo = std::pair<std::string, std::string>;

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

// Seams for tests: the endpoint (empty: the setting's), and dropping the cache.
void SetUrlForTesting(const std::string& url);
void ResetCacheForTesting();

}  // namespace geoip
}  // namespace cva
