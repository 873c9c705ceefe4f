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

#include "index_wrapper.h"

void IndexWrapper::ReportNativeMemory(napi_env env) noexcept {
  if (!index) return;
  int64_t bytes;
  try {
    const uint64_t estimate = index->memoryBytes();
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
