#include "streamed_query.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "parallel_for.h"
#include "scratch_memory.h"

namespace brontel {
namespace {

// Result cells (ids and distances) a stream may set aside before it knows the batch's real
// length: the outer array's length on entry may be a sparse array's claim.
constexpr size_t kMaxCells = size_t{1} << 22;
// Prepared rows (stored queries) it may hold.
constexpr size_t kMaxPreparedBytes = size_t{1} << 29;
// Rows searched in locality order at a time: a window is searched only once all its rows are
// read, so it is a small part of the batch, but large enough that many of its rows share a
// pivot.
constexpr size_t kMinWindow = 512;
constexpr size_t kMaxWindow = size_t{1} << 20;
constexpr size_t kWindowsPerBatch = 3;

// Rows arrive every few microseconds while the batch is read; a worker that finds nothing to do
// spins briefly, then sleeps a little so that it does not take the reading thread's core.
constexpr unsigned kSpins = 64;
constexpr auto kNap = std::chrono::microseconds(20);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

size_t windowRowsFor(size_t rows) {
  return std::min(kMaxWindow, std::max(kMinWindow, rows / kWindowsPerBatch));
}

}  // namespace

bool StreamedQuery::worthwhile(size_t rows, size_t workers, int k, size_t rowBytes) {
  // A batch query with this few rows per worker runs them on the calling thread.
  return workers > 1 && k >= 1 && rows > kRowsPerWorkerOnCallingThread * workers &&
         rows <= kMaxCells / static_cast<size_t>(k) &&
         rows <= kMaxPreparedBytes / std::max<size_t>(rowBytes, 1);
}

StreamedQuery::StreamedQuery(std::shared_ptr<Index> index, SteppedQueries& steps, size_t maxRows,
                             int k, long queryEf, size_t workers)
    : index_(std::move(index)),
      steps_(steps),
      maxRows_(maxRows),
      k_(k),
      queryEf_(queryEf),
      rowBytes_(steps.preparedQueryBytes()),
      windowRows_(windowRowsFor(maxRows)),
      windowCount_((maxRows + windowRows_ - 1) / windowRows_),
      pivots_(steps.localityPivots(kLocalityPivots)),
      // Not cleared: rows are written before they are read, and pages never written (rows a
      // sparse batch only claims) cost nothing.
      stored_(takeScratchBytes(maxRows * rowBytes_, storedCapacity_)),
      locality_(maxRows),
      idCells_(maxRows * static_cast<size_t>(k)),
      distanceCells_(maxRows * static_cast<size_t>(k)),
      windows_(std::make_unique<Window[]>(windowCount_)) {
  // The reading thread needs a core of its own until the batch is read; finish() starts the
  // last worker in its place.
  threads_.reserve(workers);
  startWorkers(workers - 1);
  lastWorkers_ = 1;
}

StreamedQuery::~StreamedQuery() {
  stop();
  keepScratchBytes(std::move(stored_), storedCapacity_);
}

void StreamedQuery::startWorkers(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      return;  // The workers started are enough; with none, finish() declines.
    }
  }
}

void StreamedQuery::stop() {
  stopped_.store(true);
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void StreamedQuery::abort() { stop(); }

void StreamedQuery::fail() {
  // The ordinary batch query will meet the same failure and report it.
  failed_.store(true);
  stopped_.store(true);
}

bool StreamedQuery::prepareNext() {
  const size_t ready = __atomic_load_n(&progress_.counters[0], __ATOMIC_ACQUIRE);
  const float* rows = progress_.rows.load(std::memory_order_acquire);
  const size_t columns = __atomic_load_n(&progress_.counters[1], __ATOMIC_ACQUIRE);
  if (rows == nullptr) return false;
  size_t row = nextPrepare_.load();
  do {
    if (row >= ready) return false;
  } while (!nextPrepare_.compare_exchange_weak(row, row + 1));
  try {
    locality_[row] = steps_.prepareQuery(rows + row * columns, columns, k_, queryEf_,
                                         stored_.get() + row * rowBytes_, pivots_);
  } catch (...) {
    fail();
    return false;
  }
  const size_t w = row / windowRows_;
  windows_[w].prepared.fetch_add(1);
  orderIfComplete(w);
  return true;
}

void StreamedQuery::orderIfComplete(size_t w) {
  Window& window = windows_[w];
  const size_t begin = w * windowRows_;
  size_t size = windowRows_;
  if (window.prepared.load() < windowRows_) {
    // Only the last window may be shorter, and its length is known once the batch is read.
    if (!closed_.load()) return;
    const size_t rows = finalRows_.load();
    size = rows > begin ? std::min(windowRows_, rows - begin) : 0;
  }
  if (size == 0 || window.prepared.load() != size || window.orderClaimed.exchange(true)) return;
  window.order.resize(size);
  for (size_t i = 0; i < size; ++i) window.order[i] = static_cast<uint32_t>(begin + i);
  if (!pivots_.empty()) {
    std::stable_sort(window.order.begin(), window.order.end(),
                     [&](uint32_t a, uint32_t b) { return locality_[a] < locality_[b]; });
  }
  window.size = size;
  window.ready.store(true, std::memory_order_release);
}

bool StreamedQuery::searchNext() {
  const size_t count = static_cast<size_t>(k_);
  for (size_t w = firstOpen_.load(); w < windowCount_; ++w) {
    Window& window = windows_[w];
    if (!window.ready.load(std::memory_order_acquire)) continue;
    const size_t i = window.nextSearch.fetch_add(1);
    if (i >= window.size) {
      size_t expected = w;
      firstOpen_.compare_exchange_strong(expected, w + 1);
      continue;
    }
    const size_t row = window.order[i];
    try {
      steps_.completeQuery(stored_.get() + row * rowBytes_, k_, queryEf_,
                           idCells_.data() + row * count, distanceCells_.data() + row * count);
    } catch (...) {
      fail();
      return false;
    }
    return true;
  }
  return false;
}

bool StreamedQuery::done() const {
  if (!closed_.load()) return false;
  const size_t needed = (finalRows_.load() + windowRows_ - 1) / windowRows_;
  return firstOpen_.load() >= needed;
}

void StreamedQuery::work() {
  unsigned idle = 0;
  while (!stopped_.load(std::memory_order_acquire)) {
    if (searchNext() || prepareNext()) {
      idle = 0;
      continue;
    }
    if (done()) return;
    if (idle++ < kSpins) {
      relax();
    } else {
      std::this_thread::sleep_for(kNap);
    }
  }
}

bool StreamedQuery::finish(const NDArray<float, 2>& batch) {
  const size_t rows = static_cast<size_t>(batch.shape[0]);
  const size_t columns = static_cast<size_t>(batch.shape[1]);
  const uint32_t published = __atomic_load_n(&progress_.counters[0], __ATOMIC_ACQUIRE);
  const bool consistent =
      published == 0 || __atomic_load_n(&progress_.counters[1], __ATOMIC_ACQUIRE) == columns;
  if (threads_.empty() || stopped_.load() || rows > maxRows_ || !consistent) {
    stop();
    return false;
  }
  // Rows published from an earlier buffer stay readable there; the rest come from the batch.
  __atomic_store_n(&progress_.counters[1], static_cast<uint32_t>(columns), __ATOMIC_SEQ_CST);
  progress_.rows.store(batch.data.data(), std::memory_order_release);
  finalRows_.store(rows);
  closed_.store(true);
  __atomic_store_n(&progress_.counters[0], static_cast<uint32_t>(rows), __ATOMIC_SEQ_CST);
  // The last window, if all its rows were prepared before its length was known, is ordered
  // here; otherwise by the worker preparing its last row. (Both read what the other wrote
  // before: the counts and the closing are sequentially consistent.)
  if (rows > 0) orderIfComplete((rows - 1) / windowRows_);
  startWorkers(lastWorkers_);
  for (std::thread& thread : threads_) thread.join();
  if (failed_.load()) return false;

  const size_t cells = rows * static_cast<size_t>(k_);
  idCells_.resize(cells);
  distanceCells_.resize(cells);
  const int shapeRows = static_cast<int>(rows);
  ids_ = NDArray<size_t, 2>(std::move(idCells_), {shapeRows, k_}, {k_, 1});
  distances_ = NDArray<float, 2>(std::move(distanceCells_), {shapeRows, k_}, {k_, 1});
  return true;
}

}  // namespace brontel
