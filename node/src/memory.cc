// Native memory accounting: how much memory each Index keeps alive outside the JavaScript heap,
// reported to the garbage collector.
//
// The collector sees only the small JavaScript object of an Index, not its graph (at least the
// 65,536 update mutexes, 2.5 MiB, plus the records of its whole capacity). Without being told,
// it lets dropped indexes pile up: a loop creating, saving and loading small indexes grew to
// gigabytes before a collection freed them. Each wrapper therefore reports an estimate of its
// index's memory, updates it after every call that can change the capacity, and takes it back
// when it is finalised.
#include <cstdint>
#include <mutex>

#include "index_wrapper.h"

namespace {

// Update mutex stripes every graph holds, whatever its size.
constexpr uint64_t kUpdateStripes = 65536;

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// Bytes held by `index`: the fixed part of a graph and, per element of capacity, its record
// (neighbour list header and ids, vector, label) and the per-element arrays beside it. Upper-level
// lists and the id map add a few percent that the estimate leaves out.
uint64_t estimatedBytes(const Index& index) {
  const uint64_t storedDimensions = static_cast<uint64_t>(index.getNumDimensions()) +
                                    (index.getSpace() == SpaceType::InnerProduct ? 1 : 0);
  const uint64_t elementBytes = index.getStorageDataType() == StorageDataType::Float32 ? 4 : 1;
  const uint64_t recordBytes = 4 + 8 * static_cast<uint64_t>(index.getM()) +
                               storedDimensions * elementBytes + sizeof(uint64_t);
  const uint64_t perElement =
      recordBytes + sizeof(char*) + sizeof(int) + sizeof(std::mutex) + sizeof(uint16_t);
  const uint64_t fixed = kUpdateStripes * sizeof(std::mutex);
  const uint64_t elements = saturatingProduct(index.getMaxElements(), perElement);
  return elements > UINT64_MAX - fixed ? UINT64_MAX : fixed + elements;
}

}  // namespace

void IndexWrapper::ReportNativeMemory(napi_env env) noexcept {
  if (!index) return;
  int64_t bytes;
  try {
    const uint64_t estimate = estimatedBytes(*index);
    bytes =
        estimate > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(estimate);
  } catch (...) {
    return;
  }
  int64_t total = 0;
  // A failed report changes nothing; the amount reported stays what it was.
  if (napi_adjust_external_memory(env, bytes - reportedBytes, &total) == napi_ok) {
    reportedBytes = bytes;
  }
}

void IndexWrapper::Finalize(Napi::BasicEnv env) {
  int64_t total = 0;
  if (reportedBytes != 0) napi_adjust_external_memory(env, -reportedBytes, &total);
  reportedBytes = 0;
}
