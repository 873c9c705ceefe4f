// StreamedQuery: a batch query that starts on rows while the host thread is still reading later
// rows of the same batch (the binding's reader of a JavaScript array), so that reading and
// searching overlap.
//
// Its results are exactly those of Index::query on the whole batch: a batch query answers each
// row on its own with the same k and ef, and so does this, through the index's stepped
// single-vector query (stepped_queries.h). Rows are prepared (checked, converted, placed by
// locality) as they arrive; each window of rows is then searched in the order of their
// locality, so that threads search nearby parts of the graph at the same time and share caches.
//
// It never reports a failure of its own: a row that fails, a batch that is not one uniform
// matrix, an abort (any other call into the index while the batch is being read) all make
// finish() return false, and the caller then runs the ordinary batch query, which gives the
// result or the error in its own words and order. Workers only read the index, and the caller
// aborts the stream before anything else touches it, so the index never changes under a search.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "index.h"
#include "ndarray.h"
#include "row_progress.h"
#include "stepped_queries.h"

namespace brontel {

class StreamedQuery {
 public:
  // Whether a batch of `rows` rows is worth streaming with `workers` workers and k results a row,
  // on an index whose prepared rows take `rowBytes` bytes.
  static bool worthwhile(size_t rows, size_t workers, int k, size_t rowBytes);

  // Starts workers - 1 threads (as many as can be started) on a batch of at most `maxRows` rows,
  // taking rows as they are published to progress(); the last one starts in finish(). `steps` is
  // `index` itself.
  StreamedQuery(std::shared_ptr<Index> index, SteppedQueries& steps, size_t maxRows, int k,
                long queryEf, size_t workers);
  // Aborts and joins, and keeps the prepared rows' memory for the next batch (scratch_memory.h).
  ~StreamedQuery();
  StreamedQuery(const StreamedQuery&) = delete;
  StreamedQuery& operator=(const StreamedQuery&) = delete;

  // Where the reader publishes rows.
  RowProgress& progress() { return progress_; }

  // Stops taking rows, waits for the work running and discards every result.
  void abort();

  // `batch` is the whole batch as read (its rows are those published, and more). Does what is
  // left and returns true with every row's results in ids() and distances(), or false when the
  // stream failed or was aborted.
  bool finish(const NDArray<float, 2>& batch);

  NDArray<size_t, 2>& ids() { return ids_; }
  NDArray<float, 2>& distances() { return distances_; }

 private:
  // The rows of one window are prepared, then searched in the order of their locality.
  struct Window {
    std::atomic<size_t> prepared{0};
    std::atomic<bool> orderClaimed{false};
    std::atomic<bool> ready{false};
    std::atomic<size_t> nextSearch{0};
    size_t size = 0;
    std::vector<uint32_t> order;
  };

  void startWorkers(size_t count);
  void work();
  // Each takes one task if one is available and does it; false when none was.
  bool prepareNext();
  bool searchNext();
  // Orders window `w` for searching once all its rows are prepared and its length is known.
  void orderIfComplete(size_t w);
  bool done() const;
  void fail();
  void stop();

  std::shared_ptr<Index> index_;
  SteppedQueries& steps_;
  const size_t maxRows_;
  const int k_;
  const long queryEf_;
  const size_t rowBytes_;
  const size_t windowRows_;
  const size_t windowCount_;
  const std::vector<uint32_t> pivots_;
  RowProgress progress_;
  size_t storedCapacity_ = 0;  // set before stored_, which is taken with it
  std::unique_ptr<unsigned char[]> stored_;
  std::vector<uint32_t> locality_;
  std::vector<size_t> idCells_;
  std::vector<float> distanceCells_;
  std::unique_ptr<Window[]> windows_;
  std::atomic<size_t> nextPrepare_{0};
  std::atomic<size_t> firstOpen_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> closed_{false};
  std::atomic<size_t> finalRows_{0};
  size_t lastWorkers_ = 0;
  std::vector<std::thread> threads_;
  NDArray<size_t, 2> ids_;
  NDArray<float, 2> distances_;
};

}  // namespace brontel

// The binding names it in its own namespace.
namespace brontel_node {
using brontel::StreamedQuery;
}  // namespace brontel_node
