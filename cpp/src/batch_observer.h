// BatchObserver: a view into a batch insertion while it runs, through which another thread
// follows it row by row and can pause or stop it between rows (Index::addItems with an observer).
//
// Every worker of the batch calls beforeRow() before it touches the index for a row, and
// afterRow() once that row is stored or has failed. Between rows a worker does not touch the
// index, so while every worker waits in beforeRow() nothing of the batch uses the index. The
// calls come from the batch's workers concurrently; an observer synchronises itself.
#pragma once

namespace brontel {

class BatchObserver {
 public:
  virtual ~BatchObserver() = default;

  // A worker is about to insert a row. May block: the worker waits, and the whole batch pauses
  // once every worker waits. May throw: the batch then stops as at a row that failed (rows
  // inserted stay, rows already being inserted finish, and the exception reaches the caller of
  // addItems once every worker has stopped); afterRow() is not called for that row.
  virtual void beforeRow() = 0;

  // The row whose beforeRow() returned has been stored, or has failed.
  virtual void afterRow() noexcept = 0;
};

// Brackets one row: beforeRow() on construction and afterRow() on destruction, when there is an
// observer.
class ObservedRow {
 public:
  explicit ObservedRow(BatchObserver* observer) : observer_(observer) {
    if (observer_ != nullptr) observer_->beforeRow();
  }
  ~ObservedRow() {
    if (observer_ != nullptr) observer_->afterRow();
  }
  ObservedRow(const ObservedRow&) = delete;
  ObservedRow& operator=(const ObservedRow&) = delete;

 private:
  BatchObserver* observer_;
};

}  // namespace brontel
