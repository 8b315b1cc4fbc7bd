#pragma once
// A scored list of equivalent download servers.  Each entry keeps how its
// server behaved (latency, rate, errors, time-outs, attempts); Shuffle orders
// the list by a random weight times the server's score, best first.
//
// Every change to entries and statistics is made under the list's recursive
// mutex (UpdateBestRate and SetTimeoutMs too: several downloads may run on
// one list at once); Shuffle only tries the mutex and leaves a busy list as
// it is.  Nothing blocks except on that mutex.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "core/RefCounted.h"

namespace Kobrinth::URL {

struct MovingAverage {
  static constexpr uint32_t kCapacity = 20;
  uint32_t capacity = kCapacity;
  uint32_t count = 0;  // samples ever added
  double samples[kCapacity] = {};
  double average = 0;

  void Add(double value);
};

struct ServerEntry {
  explicit ServerEntry(std::string serverName) : name(std::move(serverName)) {}
  std::string name;       // put in front of a relative URL
  MovingAverage latency;  // nanoseconds from request start to response
  MovingAverage rate;     // bytes per second of successful downloads
  double errors = 0;
  double attempts = 0;
  double timeouts = 0;
  double maxLatency = 0;
  double maxRate = 0;
  int32_t weight = 100;  // random weight of the last shuffle, 0-99
  std::string host;      // "Host" header for this server; empty: none
};

// The score of an entry: 146.41000000000008 for a server never tried; less
// for slow responses, errors, time-outs and low rates.
double ServerScore(double bestRate, double timeoutMs, const ServerEntry& entry);

class ServerList : public Kobrinth::Lock::RefCounted {
 public:
  using Position = std::vector<ServerEntry>::iterator;

  ServerList();
  ~ServerList() override;

  // Appends an entry unless one of that name exists.
  void AddServer(const char* name);
  // First entry of that exact name, or end(); the caller holds the mutex.
  Position FindServer(const char* name);
  void Clear();
  // The rest of the URL after the first listed name that occurs in it.
  std::string StripServer(const char* url);
  void Shuffle();
  void Lock();
  void Unlock();
  void UpdateBestRate(double rate);
  void SetTimeoutMs(double ms);
  // Advances past excluded entries; back to the start when all are excluded.
  Position SkipExcluded(Position position, const std::set<std::string>& excluded);

  size_t Size();
  // Snapshot of one entry (under the mutex), for reports and tests.
  ServerEntry EntryAt(size_t index);

  std::vector<ServerEntry> entries;
  Kobrinth::Lock::Mutex mutex;
  double bestRate = 0;
  double timeoutMs = 1000.0;
};

}  // namespace Kobrinth::URL
