// StreamedQuery: a batch query that starts searching rows while the JavaScript thread is still
// reading later rows of the same batch, so that reading and searching overlap.
//
// Its results are exactly those of Index::query on the whole batch: a batch query searches each
// row on its own with the same k and ef, and so does every worker here, through the index's
// single-vector query. It never reports a failure of its own: a row that fails, a batch that is
// not one uniform matrix, an abort (any other call into the index while the batch is being read)
// all make finish() return false, and the caller then runs the ordinary batch query, which gives
// the result or the error in its own words and order.
//
// Workers only read the index, and the caller aborts the stream before anything else touches
// it, so the index is never changed under a search.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "fast_convert.h"
#include "index.h"
#include "ndarray.h"

namespace brontel_node {

class StreamedQuery {
 public:
  // Whether a batch of `rows` rows is worth streaming with `workers` workers and k results a row.
  static bool worthwhile(size_t rows, size_t workers, int k);

  // Starts `workers` threads (as many as can be started) searching rows of a batch of at most
  // `maxRows` rows as they are published to progress().
  StreamedQuery(std::shared_ptr<Index> index, size_t maxRows, int k, long queryEf, size_t workers);
  // Aborts and joins.
  ~StreamedQuery();
  StreamedQuery(const StreamedQuery&) = delete;
  StreamedQuery& operator=(const StreamedQuery&) = delete;

  // Where the reader publishes rows.
  RowProgress& progress() { return progress_; }

  // Stops taking rows, waits for the searches running and discards every result.
  void abort();

  // `batch` is the whole batch as read (its rows are those published, and more). Searches what
  // is left and returns true with every row's results in ids() and distances(), or false when
  // the stream failed or was aborted.
  bool finish(const NDArray<float, 2>& batch);

  NDArray<size_t, 2>& ids() { return ids_; }
  NDArray<float, 2>& distances() { return distances_; }

 private:
  void startWorkers(size_t count);
  void work();
  // Waits until row `row` is published and returns the rows' buffer and row length, or null
  // when the row will never come (the stream stopped, or the batch is shorter).
  const float* waitFor(size_t row, size_t& columns) const;
  void stop();

  std::shared_ptr<Index> index_;
  const size_t maxRows_;
  const int k_;
  const long queryEf_;
  RowProgress progress_;
  std::vector<size_t> idCells_;
  std::vector<float> distanceCells_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> closed_{false};
  size_t finalRows_ = 0;
  size_t lastWorkers_ = 0;
  std::vector<std::thread> threads_;
  NDArray<size_t, 2> ids_;
  NDArray<float, 2> distances_;
};

}  // namespace brontel_node
