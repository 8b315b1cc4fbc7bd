/*
 * Ranks interchangeable servers by how they have behaved and lets chance spread the load among
 * them. Samples and counters collected in each entry feed ServerScore, which Shuffle multiplies by
 * a random weight to reorder the list. Iterators point into the vector, so a caller holds the
 * mutex through Lock while using one, and adding, clearing or shuffling may invalidate it.
 */
#include "streaming/ServerList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/String.h"

namespace Kobrinth::URL {

// Keeps the last samples in a ring and recomputes the mean from them. With capacity 2, adding 10,
// 20 and 60 puts 60 over 10 in slot 0, and the average is (60 + 20) / 2 = 40. A capacity of 0 or
// above 20 counts as 20, which keeps the index inside the array.
void MovingAverage::Add(double value) {
  uint32_t cap = capacity == 0 || capacity > kCapacity ? kCapacity : capacity;
  samples[count % cap] = value;
  ++count;
  uint32_t n = count < cap ? count : cap;
  double sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += samples[i];
  average = sum / n;
}

double ServerScore(double bestRate, double timeoutMs, const ServerEntry& entry) {
  // Equals 100 times 1.1 four times over, the result of the formula with every factor at its best;
  // returning here also avoids dividing by zero attempts.
  if (entry.attempts == 0) return 146.41000000000008;
  // Milliseconds become nanoseconds, the unit of the latency samples. With a 1000 ms time-out, a
  // 500 ms average gives (1.1 - 0.5) * 100 = 60; one error in four attempts makes it 51, no
  // time-outs 56.1, and half the best rate 33.66.
  double limit = timeoutMs * 1000000.0;
  double latencyPart = entry.latency.average > limit ? 1.0 : entry.latency.average / limit;
  double score = (1.1 - latencyPart) * 100.0;
  score = (1.1 - entry.errors / entry.attempts) * score;
  score = (1.1 - entry.timeouts / entry.attempts) * score;
  // An average rate of 0 takes the full factor, and a best rate of 0 is caught before the
  // division.
  if (entry.rate.average == 0)
    score *= 1.1;
  else if (bestRate == 0)
    score *= 0.1;
  else
    score *= entry.rate.average / bestRate + 0.1;
  return score;
}

ServerList::ServerList() = default;
ServerList::~ServerList() = default;

void ServerList::AddServer(const char* name) {
  std::lock_guard<Kobrinth::Lock::Mutex> hold(mutex);
  if (!name) name = "";
  if (FindServer(name) == entries.end()) entries.emplace_back(name);
}

ServerList::Position ServerList::FindServer(const char* name) {
  return std::find_if(entries.begin(), entries.end(), [&](const ServerEntry& e) { return e.name == name; });
}

void ServerList::Clear() {
  std::lock_guard<Kobrinth::Lock::Mutex> hold(mutex);
  entries.clear();
  // Rates are scored relative to the best one, so it goes with the entries it came from.
  bestRate = 0;
}

std::string ServerList::StripServer(const char* url) {
  std::lock_guard<Kobrinth::Lock::Mutex> hold(mutex);
  if (!url) return {};
  for (const auto& e : entries) {
    // The name may occur anywhere in the URL, and list order decides between several matches. An
    // empty name matches at the start and returns the URL whole.
    const char* at = strstr(url, e.name.c_str());
    if (at) return std::string(at + e.name.size());
  }
  return url;
}

void ServerList::Shuffle() {
  if (!mutex.try_lock()) return;
  // Weight 0 makes the key 0 whatever the score.
  for (auto& e : entries) e.weight = rand() % 100;
  const double best = bestRate;
  const double timeout = timeoutMs;
  // Each key is computed once and sorted with its index: weight 50 at score 146.41 (7320.5) goes
  // before weight 90 at 33.66 (3029.4).
  std::vector<std::pair<double, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    keys.emplace_back(entries[i].weight * ServerScore(best, timeout, entries[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ServerEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
  mutex.unlock();
}

void ServerList::Lock() { mutex.lock(); }
void ServerList::Unlock() { mutex.unlock(); }
// Under the mutex: several fetches of one list (the pieces of a split
// range) run at once.
void ServerList::UpdateBestRate(double rate) {
  std::lock_guard<Kobrinth::Lock::Mutex> hold(mutex);
  bestRate = std::max(rate, bestRate);
}
void ServerList::SetTimeoutMs(double ms) {
  std::lock_guard<Kobrinth::Lock::Mutex> hold(mutex);
  timeoutMs = ms;
}

ServerList::Position ServerList::SkipExcluded(Position position, const std::set<std::string>& excluded) {
  if (position == entries.end()) return position;
  // Remembered so that the caller still gets an entry when everything from here on is excluded;
  // entries before it are not looked at.
  Position start = position;
  while (position != entries.end() && excluded.count(position->name)) ++position;
  return position == entries.end() ? start : position;
}

size_t ServerList::Size() {
  std::lock_guard<Kobrinth::Lock::Mutex> hold(mutex);
  return entries.size();
}

ServerEntry ServerList::EntryAt(size_t index) {
  std::lock_guard<Kobrinth::Lock::Mutex> hold(mutex);
  // An index past the end gives an entry with an empty name.
  return index < entries.size() ? entries[index] : ServerEntry("");
}

}  // namespace Kobrinth::URL
