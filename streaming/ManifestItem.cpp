/*
 * Turns the key and value pairs of manifest text into typed items, and files, servers, server
 * paths and transports back into text. Numbers go through saturating readers, so malformed digits
 * are no error, and Write empties the caller's buffer before appending line by line up to its
 * size. A server also keeps a usage schedule: AddTimeslot splits a slot into ranges, AddUsageRange
 * places them by time, and GetUsage reads the value in force.
 */
#include "streaming/ManifestItem.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace Kobrinth::Streaming::Manifests {

namespace {

bool KeyIs(const char* key, const char* name) { return key && strcasecmp(key, name) == 0; }

// Formats one line and appends it after the buffer's present text, cut at
// the buffer size and always terminated (the manifest writer's rule).
void AppendLine(char* buffer, size_t size, const char* format, ...) {
  if (!buffer || size == 0) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The last byte is kept back for the terminator: with size 16 and 10 characters present, room is
  // 5 and a longer line loses its tail.
  size_t used = strnlen(buffer, size - 1);
  size_t room = size - 1 - used;
  size_t n = strnlen(line, sizeof line);
  if (n > room) n = room;
  memcpy(buffer + used, line, n);
  buffer[used + n] = '\0';
}

void Empty(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
}

}  // namespace

int64_t ParseDecimal64(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t value = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    // Tested before multiplying, because signed overflow is undefined. Division truncates toward
    // zero, so the bound is exact: at -922337203685477580 the digit 8 still fits and gives
    // INT64_MIN, while 9 saturates.
    if (value < (min + digit) / 10) {
      value = min;
      while (p[1] >= '0' && p[1] <= '9') ++p;
      break;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  // INT64_MIN has no positive counterpart in 64 bits, so 9223372036854775808 without a minus
  // becomes INT64_MAX.
  return value == min ? std::numeric_limits<int64_t>::max() : -value;
}

int32_t ParseDecimal32(const char* text) {
  int64_t v = ParseDecimal64(text);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int64_t ParseTimeOfDay(const char* text) {
  // "%d:%d": hours, then minutes only after a ':'.  Each number is bounded so
  // that the carried-over product stays far inside 64 bits.
  if (!text) return 0;
  auto bound = [](int64_t v, int64_t limit) { return v > limit ? limit : (v < -limit ? -limit : v); };
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char* start = p;
  if (*p == '+' || *p == '-') ++p;
  int64_t hours = 0, minutes = 0;
  if (*p >= '0' && *p <= '9') {
    hours = bound(ParseDecimal64(start), 1000000);
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == ':') minutes = bound(ParseDecimal64(p + 1), 60000000);
  }
  // 8:30 gives 510 minutes, that is 30600 s in nanoseconds. With both numbers at their upper
  // bounds the sum is 120000000 minutes, about 7.2e18 ns, below the limit of about 9.2e18. A sign
  // before the hours does not reach the minutes: -1:30 is -30 minutes.
  return (hours * 60 + minutes) * 60 * 1000000000LL;
}

ManifestItem::ManifestItem(std::string itemName) : name(std::move(itemName)) {}
ManifestItem::~ManifestItem() = default;
bool ManifestItem::Parse(const char*, const char*) { return false; }
void ManifestItem::Write(char*, size_t) const {}

// A repeated key overwrites the earlier value, except validserver and tag, which collect one entry
// per call. value must not be null, since the text fields are assigned straight from it.
bool FileItem::Parse(const char* key, const char* value) {
  if (KeyIs(key, "name"))
    fileName = value;
  else if (KeyIs(key, "path"))
    path = value;
  else if (KeyIs(key, "transportitem"))
    transportItemName = value;
  else if (KeyIs(key, "size"))
    size = ParseDecimal64(value);
  else if (KeyIs(key, "flags"))
    flags = ParseDecimal32(value);
  else if (KeyIs(key, "fileversion"))
    fileVersion = ParseDecimal32(value);
  else if (KeyIs(key, "priority"))
    priority = ParseDecimal32(value);
  else if (KeyIs(key, "validserver"))
    validServers.emplace_back(value);
  else if (KeyIs(key, "tag"))
    tags.emplace_back(value);
  else
    return false;
  return true;
}

void FileItem::Write(char* buffer, size_t size_) const {
  Empty(buffer, size_);
  if (size <= 0) return;
  AppendLine(buffer, size_, "file=%s\r\n", name.c_str());
  AppendLine(buffer, size_, "\tname=%s\r\n", fileName.c_str());
  AppendLine(buffer, size_, "\tsize=%lld\r\n", static_cast<long long>(size));
  AppendLine(buffer, size_, "\tfileversion=%d\r\n", fileVersion);
  AppendLine(buffer, size_, "\tflags=%d\r\n", flags);
  AppendLine(buffer, size_, "\tpath=%s\r\n", path.c_str());
  if (!transportItemName.empty()) AppendLine(buffer, size_, "\ttransportitem=%s\r\n", transportItemName.c_str());
  if (priority >= 0) AppendLine(buffer, size_, "\tpriority=%d\r\n", priority);
  for (const auto& tag : tags) AppendLine(buffer, size_, "\ttag=%s\r\n", tag.c_str());
}

// Starts from enabled on each call, so a new list replaces the effect of the last. An item without
// tags stays enabled; one tagged a and b is disabled by a list holding only a.
void FileItem::ApplyTags(const std::vector<std::string>& tagList) {
  enabled = true;
  for (const auto& tag : tags) {
    bool found = false;
    for (const auto& t : tagList) found = found || t == tag;
    if (!found) {
      enabled = false;
      return;
    }
  }
}

ServerItem::ServerItem(std::string itemName) : ManifestItem(std::move(itemName)) {}

bool ServerItem::Parse(const char* key, const char* value) {
  if (KeyIs(key, "location"))
    location = value;
  else if (KeyIs(key, "timeslotid"))
    timeslotNames.emplace_back(value);
  else if (KeyIs(key, "candeactivate"))
    canDeactivate = ParseDecimal32(value);
  else if (KeyIs(key, "maxretry"))
    maxRetry = ParseDecimal32(value);
  else
    return false;
  return true;
}

void ServerItem::Write(char* buffer, size_t size) const {
  Empty(buffer, size);
  AppendLine(buffer, size, "server=%s\r\n", name.c_str());
  AppendLine(buffer, size, "\tlocation=%s\r\n", location.c_str());
}

// Equal start and end mean the whole day and discard what earlier slots set. On the default
// schedule, 22:00 to 6:00 at usage 30 leaves 30 from 0:00, 100 from 6:00 and 30 from 22:00.
void ServerItem::AddTimeslot(const TimeslotItem& slot) {
  if (slot.start == slot.end) {
    schedule.clear();
    AddUsageRange({0, slot.usage}, 0);
  } else if (slot.start < slot.end) {
    AddUsageRange({slot.start, slot.usage}, slot.end);
  } else {  // crosses midnight
    AddUsageRange({0, slot.usage}, slot.end);
    AddUsageRange({slot.start, slot.usage}, 0);
  }
}

void ServerItem::AddUsageRange(UsagePoint point, int64_t end) {
  size_t i = 0;
  while (i < schedule.size() && schedule[i].time < point.time) ++i;
  if (i < schedule.size()) {
    schedule.insert(schedule.begin() + static_cast<ptrdiff_t>(i), point);
    size_t p = i + 1;  // the point that followed the new range moves to its end
    schedule[p].time = end;
    // Points that the new range covers are absorbed, and the moved point takes the usage of the
    // last of them. With 0:00/100, 8:00/20 and 17:00/100, a range from 6:00 to 18:00 at 50 leaves
    // 0:00/100, 6:00/50 and 18:00/100.
    while (p + 1 < schedule.size() && schedule[p + 1].time <= end) {
      schedule[p].usage = schedule[p + 1].usage;
      schedule.erase(schedule.begin() + static_cast<ptrdiff_t>(p + 1));
    }
  } else {
    schedule.push_back(point);
    // No later point exists whose usage could resume, so the default of 100 does; an end of 0
    // leaves the range open.
    if (end != 0) schedule.push_back({end, 100});
  }
}

// The last point at or before the time decides, and the scan stops at the first later one, so it
// depends on ascending times. Before the first point usage is 0, which keeps the server out of
// PickServer's draw.
int32_t ServerItem::GetUsage(int64_t time) const {
  if (!active.load(std::memory_order_relaxed)) return 0;
  int32_t usage = 0;
  for (const auto& p : schedule) {
    if (p.time > time) break;
    usage = p.usage;
  }
  return usage;
}

bool ServerPathItem::Parse(const char* key, const char* value) {
  if (!KeyIs(key, "path")) return false;
  path = value;
  return true;
}

void ServerPathItem::Write(char* buffer, size_t size) const {
  Empty(buffer, size);
  AppendLine(buffer, size, "serverpath=%s\r\n", name.c_str());
  AppendLine(buffer, size, "\tpath=%s\r\n", path.c_str());
}

bool TimeslotItem::Parse(const char* key, const char* value) {
  if (KeyIs(key, "starttime"))
    start = ParseTimeOfDay(value);
  else if (KeyIs(key, "endtime"))
    end = ParseTimeOfDay(value);
  else if (KeyIs(key, "usage"))
    usage = ParseDecimal32(value);
  else
    return false;
  return true;
}

bool TransportItem::Parse(const char* key, const char* value) {
  if (KeyIs(key, "md5size"))
    md5Size = ParseDecimal32(value);
  else if (KeyIs(key, "splitsize"))
    splitSize = ParseDecimal32(value);
  else
    return false;
  return true;
}

void TransportItem::Write(char* buffer, size_t size) const {
  Empty(buffer, size);
  AppendLine(buffer, size, "transport=%s\r\n", name.c_str());
  AppendLine(buffer, size, "\tmd5size=%d\r\n", md5Size);
  AppendLine(buffer, size, "\tsplitsize=%d\r\n", splitSize);
}

bool ParameterItem::Parse(const char* key, const char* value) {
  if (!KeyIs(key, "value")) return false;
  this->value = value;
  return true;
}

}  // namespace Kobrinth::Streaming::Manifests
