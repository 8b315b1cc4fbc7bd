/*
 * Routes storage questions to the registered implementation, or to a stateless local one that
 * calls every range present and refuses to mark anything remote.
 */
#include "archive/StorageQuery.h"

#include <atomic>

namespace Kobrinth::Vexpak {
namespace {

// Without streaming every file is a plain local file.
class LocalStorage final : public StorageQuery {
 public:
  bool IsRangeLocal(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override { return true; }
  bool IsStreamedWritable(Kobrinth::File::StreamRecord*) override { return false; }
  bool MarkRangeRemote(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override { return false; }
};

LocalStorage g_local;
std::atomic<StorageQuery*> g_query{nullptr};

}  // namespace

// The release store pairs with the acquire load in GetStorageQuery, so a thread that sees the
// pointer also sees the object's construction.
void RegisterStorageQuery(StorageQuery* query) { g_query.store(query, std::memory_order_release); }

StorageQuery& GetStorageQuery() {
  StorageQuery* q = g_query.load(std::memory_order_acquire);
  return q ? *q : g_local;
}

bool IsRangeLocal(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) {
  if (!stream || size == 0) return true;
  return GetStorageQuery().IsRangeLocal(stream, offset, size);
}

}  // namespace Kobrinth::Vexpak
