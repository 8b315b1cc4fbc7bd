// Fuzzes the manifest reader and what runs on its items afterwards: linking
// the references, time-slot schedules, the server draw, file URLs and the
// write-back text.  Includes never leave the process: local includes are
// refused (the text counts as downloaded) and HTTP ones are cancelled.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/ErrorContext.h"
#include "streaming/ManifestInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  ManifestInfo state;
  state.dataDirectory = "/nonexistent/fuzz-data";
  state.topIsLocal = false;
  state.sleep = [](uint32_t) {};
  state.CancelIndirect();
  // The reader works in place and needs one writable byte after the text.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  bool ok = state.ReadDirectFileFromBuffer(text.data(), size);
  if (ok) ok = state.ResolveReferences();
  char buffer[1024];
  for (auto& f : state.files) {
    f.second->Write(buffer, sizeof buffer);
    std::string url;
    state.GetFileURL(url, f.first);
    state.GetServerRetry(url.c_str(), f.first);
  }
  for (auto& s : state.servers) {
    s.second->Write(buffer, sizeof buffer);
    for (int64_t h = 0; h < 24; h += 5) s.second->GetUsage(h * 3600LL * 1000000000LL);
  }
  for (auto& t : state.transports) t.second->Write(buffer, sizeof buffer);
  std::string location;
  state.PickServer(location, {}, 0);
  state.GetUsageReport(location);
  state.GetDigestKey();
  Kobrinth::Debug::SetErrorReport(nullptr);
  return 0;
}
