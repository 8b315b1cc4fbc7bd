#pragma once
// The items of a manifest text: files, servers, server paths, time slots,
// transports and parameters.  Each item reads its own keys (`Parse`) and
// writes its own manifest text back (`Write`).  Nothing here blocks; parsing
// never fails loudly: a key that is not the item's is answered with false.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kobrinth::Streaming::Manifests {

// Reads a decimal as the manifest does: optional leading white space, an
// optional sign, digits up to the first other character; no digits read as 0.
// Values beyond the type saturate instead of overflowing.
int64_t ParseDecimal64(const char* text);
int32_t ParseDecimal32(const char* text);

// "H:M" as a core time value of 2000-01-01 H:M:00 UTC: (H * 60 + M) * 60 s in
// nanoseconds.  Out-of-range numbers carry over; they are bounded first so the
// product always fits.
int64_t ParseTimeOfDay(const char* text);

class ManifestItem {
 public:
  explicit ManifestItem(std::string itemName);
  // True when the key (compared without regard to case) was the item's.
  virtual bool Parse(const char* key, const char* value);
  // Empties the buffer and writes the item's manifest text, cut at size.
  virtual void Write(char* buffer, size_t size) const;
  virtual ~ManifestItem();

  std::string name;  // the item name (the value of its tag line)
};

class TransportItem;

class FileItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool Parse(const char* key, const char* value) override;
  void Write(char* buffer, size_t size) const override;

  int32_t GetFileVersion() const { return fileVersion; }
  void SetFileVersion(int32_t value) { fileVersion = value; }
  // Enabled when each of the item's tags is in the list (exact comparison).
  void ApplyTags(const std::vector<std::string>& tagList);

  std::string fileName;                // "name": file name below the server path
  std::string path;                    // "path": server path item name, then its path
  std::string localPath;               // data directory joined with the item name
  std::string remotePath;              // path followed by name, for file lists
  std::string transportItemName;       // "transportitem"
  int64_t size = 0;                    // "size"
  TransportItem* transport = nullptr;  // resolved transport, owned by the state
  int32_t flags = 0;                   // "flags"
  bool enabled = true;
  int32_t fileVersion = 0;                // "fileversion"
  int32_t priority = -1;                  // "priority"
  std::vector<std::string> validServers;  // "validserver"
  std::vector<std::string> tags;          // "tag"
};

class TimeslotItem;

// One point of a server's usage schedule.
struct UsagePoint {
  int64_t time;   // time of day as a core time value of 2000-01-01
  int32_t usage;  // 0 or less: not used
};

class ServerItem : public ManifestItem {
 public:
  explicit ServerItem(std::string itemName);
  bool Parse(const char* key, const char* value) override;
  void Write(char* buffer, size_t size) const override;

  // Applies one time slot to the schedule (slots apply in list order).
  void AddTimeslot(const TimeslotItem& slot);
  // Inserts a usage change from point.time up to end; an end of 0 has no end.
  void AddUsageRange(UsagePoint point, int64_t end);
  // Usage at a time of day; 0 while inactive.
  int32_t GetUsage(int64_t time) const;

  std::string location;                    // "location": base URL with scheme
  std::vector<std::string> timeslotNames;  // "timeslotid"
  std::vector<UsagePoint> schedule{{0, 100}};
  // Written by the fetching threads without a lock of the state.
  std::atomic<int32_t> picks{0};
  int32_t canDeactivate = 0;  // "candeactivate"
  int32_t maxRetry = 5;       // "maxretry"
  std::atomic<bool> active{true};
};

class ServerPathItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool Parse(const char* key, const char* value) override;
  void Write(char* buffer, size_t size) const override;

  std::string path;  // "path": folder part of file URLs
};

class TimeslotItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool Parse(const char* key, const char* value) override;

  int64_t start = 0;  // "starttime"
  int64_t end = 0;    // "endtime"
  int32_t usage = 0;  // "usage"
};

class TransportItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool Parse(const char* key, const char* value) override;
  void Write(char* buffer, size_t size) const override;

  int32_t md5Size = 0;    // "md5size": data bytes per digest-bearing block
  int32_t splitSize = 0;  // "splitsize": data bytes per stored part
};

class ParameterItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool Parse(const char* key, const char* value) override;

  std::string value;  // "value"
};

}  // namespace Kobrinth::Streaming::Manifests
