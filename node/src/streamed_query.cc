#include "streamed_query.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <tuple>

namespace brontel_node {
namespace {

// Result cells (ids and distances) a stream may set aside before it knows the batch's real
// length: the outer array's length on entry may be a sparse array's claim.
constexpr size_t kMaxCells = size_t{1} << 22;

// Rows arrive every few microseconds while the batch is read; a worker that finds none spins
// briefly, then sleeps a little so that it does not take the reading thread's core.
constexpr unsigned kSpins = 64;
constexpr auto kNap = std::chrono::microseconds(20);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

bool StreamedQuery::worthwhile(size_t rows, size_t workers, int k) {
  // A batch query runs rows on one thread up to four rows per thread.
  return workers > 1 && k >= 1 && rows > 4 * workers && rows <= kMaxCells / static_cast<size_t>(k);
}

StreamedQuery::StreamedQuery(std::shared_ptr<Index> index, size_t maxRows, int k, long queryEf,
                             size_t workers)
    : index_(std::move(index)),
      maxRows_(maxRows),
      k_(k),
      queryEf_(queryEf),
      idCells_(maxRows * static_cast<size_t>(k)),
      distanceCells_(maxRows * static_cast<size_t>(k)) {
  // The reading thread needs a core of its own until the batch is read; finish() starts the
  // last worker in its place.
  threads_.reserve(workers);
  startWorkers(workers - 1);
  lastWorkers_ = 1;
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

StreamedQuery::~StreamedQuery() { stop(); }

void StreamedQuery::stop() {
  stopped_.store(true, std::memory_order_release);
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void StreamedQuery::abort() { stop(); }

const float* StreamedQuery::waitFor(size_t row, size_t& columns) const {
  for (unsigned spin = 0;; ++spin) {
    if (stopped_.load(std::memory_order_acquire)) return nullptr;
    const uint32_t ready = __atomic_load_n(&progress_.counters[0], __ATOMIC_ACQUIRE);
    if (row < ready) {
      const float* rows = progress_.rows.load(std::memory_order_acquire);
      if (rows != nullptr) {
        columns = __atomic_load_n(&progress_.counters[1], __ATOMIC_ACQUIRE);
        return rows;
      }
    }
    if (closed_.load(std::memory_order_acquire) && row >= finalRows_) return nullptr;
    if (spin < kSpins) {
      relax();
    } else {
      std::this_thread::sleep_for(kNap);
    }
  }
}

void StreamedQuery::work() {
  const size_t k = static_cast<size_t>(k_);
  while (true) {
    const size_t row = next_.fetch_add(1, std::memory_order_relaxed);
    if (row >= maxRows_) return;
    size_t columns = 0;
    const float* rows = waitFor(row, columns);
    if (rows == nullptr) return;
    try {
      const float* source = rows + row * columns;
      auto [ids, distances] =
          index_->query(std::vector<float>(source, source + columns), k_, queryEf_);
      if (ids.size() != k || distances.size() != k) throw std::runtime_error("short result");
      std::copy(ids.begin(), ids.end(), idCells_.begin() + row * k);
      std::copy(distances.begin(), distances.end(), distanceCells_.begin() + row * k);
    } catch (...) {
      // The ordinary batch query will meet the same failure and report it.
      failed_.store(true, std::memory_order_release);
      stopped_.store(true, std::memory_order_release);
      return;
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
  finalRows_ = rows;
  __atomic_store_n(&progress_.counters[1], static_cast<uint32_t>(columns), __ATOMIC_SEQ_CST);
  progress_.rows.store(batch.data.data(), std::memory_order_release);
  closed_.store(true, std::memory_order_release);
  __atomic_store_n(&progress_.counters[0], static_cast<uint32_t>(rows), __ATOMIC_SEQ_CST);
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

}  // namespace brontel_node
