// The interface of a typed index, as the binding sees it.
//
// One implementation exists, TypedIndex<dist_t, data_t, scalefactor> (typed_index.h),
// instantiated once per storage type; index_factory.h makes and loads them. Operations call each
// other through this interface (addItem calls addItems, which calls addRows; the batch query
// calls searchRows; getVector and getVectors call readVectors), so the slot order below is part
// of the contract.
//
// Vectors cross this interface as floats, numDimensions to a vector; batches are row-major
// NDArrays (row r, column c at data[r * columns + c]), vectors of rows, or rows in memory the
// caller lends for the call (the entry points at the end). The index converts them
// into its storage type (normalising them for Cosine) and hands floats back decoded from it, so a
// vector read back or measured carries the storage type's precision. Ids are the caller's
// labels: any size_t, unique within one index.
//
// Errors are exceptions derived from std::exception, thrown with the texts quoted below ("..."
// ends a quotation cut short). Arguments are refused before anything changes; where a call can
// fail part-way, its contract says what is left. errors.h defines the three index-specific
// classes (IndexFullError, IndexCannotBeShrunkError, RecallError).
//
// Threading: calls are made one at a time from the host thread. Batch operations spread their rows
// over short-lived workers and return only when every worker has finished; while they run, those
// workers may call getMaxElements() and getNumElements(), which are safe beside insertions.
//
// Ownership: arguments taken by value are the index's to consume; results are new values the
// caller owns, except getIDsMap(), which refers into the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "enums.h"
#include "graph/label_filter.h"
#include "graph/types.h"
#include "ndarray.h"
#include "streams.h"

namespace brontel {
class BatchObserver;
}  // namespace brontel

// The refusals of a batch's shape quoted below, for callers that gather rows themselves before
// handing them over (the binding's typed-array reader), so that each text exists once. Defined in
// typed_index.cc.
//   "All vectors must be of the same size, but received vectors of size: A and B."
std::invalid_argument unequalRowSizesError(long long firstSize, size_t otherSize);
//   "The provided vector(s) have C dimensions, but this index expects vectors with N dimensions."
std::domain_error addColumnCountError(long long columns, int numDimensions);
//   "Query vectors expected to share dimensionality with index."
std::runtime_error queryColumnCountError();

// How a search orders the elements it finds.
//   kDistance  by the space's distance: what every search but the one that asks otherwise does.
//   kCosine    Cosine indexes only: by one minus the cosine of the query and each vector as
//              stored, 1 - q.v / |v|, in the walk and the distances returned. With Float8 and E4M3
//              storage, whose rounding leaves stored norms well below 1, that is a different order
//              from kDistance's, and q is the query normalised in float, never rounded into one
//              byte; with the other storage types, whose stored norms are 1 to their precision, the
//              search is kDistance's.
enum class SearchRanking { kDistance, kCosine };

class Index {
 public:
  virtual ~Index() = default;

  // The default search breadth, used by queries whose queryEf is below 1 (a query's breadth is
  // never below its k). Any value is kept; a new or loaded index starts at 10. getEF() returns it
  // narrowed to int.
  virtual void setEF(size_t ef) = 0;
  virtual int getEF() const = 0;

  // The distance space, and its name as toString(SpaceType) gives it ("Euclidean",
  // "InnerProduct", "Cosine").
  virtual SpaceType getSpace() const = 0;
  virtual std::string getSpaceName() const = 0;
  // The storage type, and its name as toString(StorageDataType) gives it ("Float32", "Float8",
  // "E4M3", "Float16", "BFloat16").
  virtual StorageDataType getStorageDataType() const = 0;
  virtual std::string getStorageDataTypeName() const = 0;
  // The caller's dimension count (without the inner-product transform's extra dimension).
  virtual int getNumDimensions() const = 0;

  // The worker count batch calls use when theirs is zero or less; a value of zero or less here
  // stands for the hardware concurrency. Starts at the hardware concurrency.
  virtual void setNumThreads(int numThreads) = 0;
  virtual int getNumThreads() = 0;

  // Writes the index header (metadata.h), then the graph body, to `path` or `stream`; the data
  // loads again through index_factory.h. The file is replaced whole or left as it was
  // (saveToFile in streams.h, whose errors it throws: "Failed to open file for writing (errno N):
  // <path>", the write errors with the path and the system's error text appended, and failures to
  // flush, sync, close or rename). A failed save to a stream may have written part of the data.
  virtual void saveIndex(const std::string& path) = 0;
  virtual void saveIndex(std::shared_ptr<OutputStream> stream) = 0;

  // Loading into an existing index is not offered: both throw std::runtime_error "Not
  // implemented.". Indexes are loaded by the functions of index_factory.h.
  virtual void loadIndex(const std::string& path, bool searchOnly) = 0;
  virtual void loadIndex(std::shared_ptr<InputStream> stream, bool searchOnly) = 0;

  // The distance of `a` and `b` in the index's space, both measured as queries are: converted
  // into the storage type (normalised for Cosine) and, with the inner-product transform, 0 in its
  // extra dimension, so the result is 1 - a.b. Changes nothing.
  // Throws std::runtime_error "Index has N dimensions, but received vectors of size: A and B." and
  // std::domain_error for values the storage type cannot hold.
  virtual float getDistance(std::vector<float> a, std::vector<float> b) = 0;

  // Adds `vector` under `id`, or under the next automatic id when there is none; returns the id.
  // As addItems with one row and the default thread count.
  virtual size_t addItem(std::vector<float> vector, std::optional<size_t> id) = 0;

  // Adds the rows of `vectors`, row r under ids[r], or under automatic ids when `ids` is empty
  // (row r gets start + r, from a counter that starts at 0, or at the element count of a loaded
  // index, ignores caller ids and advances by the row count of every such batch; see addRows);
  // returns the id of every row. An id already present gets the row's vector in place of its own
  // and, if it was marked deleted, is restored. The capacity first grows, if needed, to the
  // element count plus the row count. `numThreads` of zero or less means the default thread count
  // (setNumThreads); batches of four rows or fewer per worker run on the calling thread.
  //
  // Refused before any change: a column count other than numDimensions (std::domain_error "The
  // provided vector(s) have C dimensions, but this index expects vectors with N dimensions."; an
  // empty vector of rows has 0), rows of unequal length (std::invalid_argument "All vectors must
  // be of the same size, but received vectors of size: A and B."), an array whose shape promises
  // more values than it holds (std::invalid_argument "An array of shape R by C cannot hold only N
  // values."), and an id count other than the row count (std::runtime_error "R vectors were
  // provided, but I IDs were provided. ..."). A row whose values the storage type cannot hold
  // (std::domain_error) stops the batch: rows inserted before it stay, each complete, and the
  // error is rethrown after every worker has stopped. The graph's allocation failures
  // (std::runtime_error "Not enough memory...") pass through the same way, and a search-only
  // index refuses with a std::runtime_error.
  virtual std::vector<size_t> addItems(std::vector<std::vector<float>> vectors,
                                       std::vector<size_t> ids, int numThreads) = 0;
  virtual std::vector<size_t> addItems(NDArray<float, 2> vectors, std::vector<size_t> ids,
                                       int numThreads) = 0;
  // The same, telling `observer` (batch_observer.h) of every row before and after it is inserted;
  // a null observer is told nothing. An exception the observer throws stops the batch as a row
  // that fails does, and is rethrown.
  virtual std::vector<size_t> addItems(NDArray<float, 2> vectors, std::vector<size_t> ids,
                                       int numThreads, brontel::BatchObserver* observer) = 0;
  // The same over `rows` x `columns` floats at `data`, which the caller keeps alive and unchanged
  // until this returns: the matrix form's checks in its order, errors and results.
  virtual std::vector<size_t> addItems(const float* data, size_t rows, int columns,
                                       std::vector<size_t> ids, int numThreads,
                                       brontel::BatchObserver* observer) = 0;

  // The stored vector of `id`, decoded into floats (numDimensions of them; for Cosine the
  // normalised direction). Throws std::runtime_error "Label N not found in index." for an id that
  // is absent or marked deleted, and "getDataByLabel is not supported in search only mode" for an
  // index loaded search-only.
  virtual std::vector<float> getVector(size_t id) = 0;
  // getVector of every id, as the rows of an ids.size() x numDimensions array; the first failing
  // id throws getVector's error. More ids than INT_MAX are refused first (std::length_error).
  virtual NDArray<float, 2> getVectors(std::vector<size_t> ids) = 0;

  // Every id in the index, marked deleted or not, in no particular order, and their count.
  virtual std::vector<size_t> getIDs() const = 0;
  virtual size_t getIDsCount() const = 0;
  // The index's own map from id to internal element; valid as long as the index, and changed by
  // insertions, which must not overlap its use.
  virtual const hnsw::LabelMap& getIDsMap() const = 0;

  // The k elements nearest to `vector` that are not marked deleted, nearest first (ties in the
  // search's order, NaN distances last): their ids and distances. `queryEf` of 1 or more is this
  // call's search breadth, else the index's ef. Checked in this order: a queryEf of 1 or more
  // below k (std::runtime_error "queryEf must be equal to or greater than the requested number
  // of neighbors"), a size other than numDimensions (std::runtime_error "Query vector expected to
  // share dimensionality with index."), a negative k (std::invalid_argument "Cannot return K
  // neighbors: k must be from 0 to 2147483647 ..."), a k beyond the live elements (RecallError
  // "Fewer than expected results were retrieved; only found F of K requested neighbors. ..."), all
  // before anything k-sized is allocated. A search that finds fewer than k throws the same
  // RecallError. Values the storage type cannot hold: std::domain_error.
  virtual std::tuple<std::vector<size_t>, std::vector<float>> query(std::vector<float> vector,
                                                                    int k, long queryEf) = 0;

  // The single-vector query of every row, each row's k results in one row of the two
  // rows x k arrays (ids, distances). Rows run on up to `numThreads` workers (as in addItems),
  // grouped by locality on indexes larger than the caches; the results do not depend on either.
  // Checked first, in this order: rows of unequal length (the vector-of-rows form, as in
  // addItems), queryEf as above, a column count other than numDimensions (std::runtime_error
  // "Query vectors expected to share dimensionality with index."; an empty vector of rows has 0),
  // the array's shape (as in addItems), a negative k (as above, even without rows), a k beyond
  // the live elements when there is a row (RecallError), and rows x k beyond INT_MAX
  // (std::length_error "cannot create std::vector larger than max_size()"). A row that fails
  // afterwards stops the batch and its error is rethrown once every worker has stopped.
  virtual std::tuple<NDArray<size_t, 2>, NDArray<float, 2>> query(
      std::vector<std::vector<float>> vectors, int k, int numThreads, long queryEf) = 0;
  virtual std::tuple<NDArray<size_t, 2>, NDArray<float, 2>> query(NDArray<float, 2> vectors, int k,
                                                                  int numThreads, long queryEf) = 0;

  // Marks `id` deleted: queries no longer return it and getVector refuses it, but it keeps its
  // place in the graph, the element count and getIDs(). unmarkDeleted undoes it. Throws
  // std::runtime_error "Label not found" for an absent id, "The requested to delete element is
  // already deleted" / "The requested to undelete element is not deleted" for a mark already in
  // that state, and "markDelete is not supported in search only mode" (markDelete only) for a
  // search-only index.
  virtual void markDeleted(size_t id) = 0;
  virtual void unmarkDeleted(size_t id) = 0;

  // Sets the capacity to exactly `newSize` elements. Below the element count:
  // IndexCannotBeShrunkError "Cannot resize to N elements, as this index already contains M
  // elements.". A capacity above 4294967295, or whose memory the machine cannot have, throws
  // std::runtime_error ("A maximum size of ..." / "Not enough memory..."), leaving the old
  // capacity. Search-only indexes refuse ("resizeIndex is not supported in search only mode").
  virtual void resizeIndex(size_t newSize) = 0;

  // The capacity, and the number of stored elements (marked deleted or not). Both are safe to
  // call from batch workers while other workers insert.
  virtual size_t getMaxElements() const = 0;
  virtual size_t getNumElements() const = 0;
  // The construction breadth (raised to at least M when the index was made) and M.
  virtual size_t getEfConstruction() const = 0;
  virtual size_t getM() const = 0;

  // An estimate of the native memory this index holds: a fixed part plus the store's bytes per
  // element times the records allocated (after loading, those of the stored elements; after
  // growth by insertion, up to half as many again as the capacity), plus, for Cosine with Float8
  // or E4M3 storage, the table of stored norms (4 bytes an element), saturating at UINT64_MAX.
  virtual uint64_t memoryBytes() const = 0;

  // Batches over memory the caller lends: `rows` rows of numDimensions floats, row r, column c at
  // data[r * numDimensions + c]. Nothing is copied first; workers read the rows while the call
  // runs, so every buffer must stay valid and unchanged until it returns. Results go straight to
  // the caller's buffers, each sized as its parameter says.

  // Adds the rows as addItems does and writes the id of row r to assignedIds[r] (rows entries).
  // With `ids`, row r is stored under ids[r]; an idCount other than rows is refused first, with
  // addItems' std::runtime_error. Without (`ids` null, idCount ignored), the rows take the
  // automatic ids start .. start + rows - 1 in row order, whatever the thread count: the batch
  // reserves them all from the counter once it has room, so one that fails part-way has used
  // them all. Otherwise as addItems: capacity growth, present ids replaced, workers, and what a
  // failing row leaves (with several workers, rows after the failing one may be stored too).
  virtual void addRows(const float* data, size_t rows, const size_t* ids, size_t idCount,
                       int numThreads, size_t* assignedIds) = 0;
  // The same, telling `observer` of every row as addItems with an observer does.
  virtual void addRows(const float* data, size_t rows, const size_t* ids, size_t idCount,
                       int numThreads, size_t* assignedIds, brontel::BatchObserver* observer) = 0;

  // Searches every row as the batch query does and writes row r's k ids and distances, nearest
  // first, to ids[r * k .. r * k + k) and distances[r * k .. r * k + k) (rows x k entries each).
  // Makes the checks of checkSearchRows first, before anything is written. A row that fails
  // afterwards stops the batch as in the batch query; what the result buffers then hold is
  // unspecified.
  virtual void searchRows(const float* data, size_t rows, int k, int numThreads, long queryEf,
                          size_t* ids, float* distances) = 0;
  // The refusals searchRows makes before searching, alone, so that a caller can make them before
  // it allocates rows x k results. In this order: a queryEf of 1 or more below k (as query), a
  // negative k (std::length_error "cannot create std::vector larger than max_size()"), and, when
  // there is a row, a k beyond the live elements (RecallError). Changes nothing.
  virtual void checkSearchRows(size_t rows, int k, long queryEf) const = 0;

  // The stored vectors of ids[0 .. count), decoded as getVector decodes them, written to
  // out[i * numDimensions ..] (count x numDimensions floats). Every id is looked up before
  // anything is written: the first one getVector would refuse throws getVector's error and `out`
  // is left as it was.
  virtual void readVectors(const size_t* ids, size_t count, float* out) = 0;

  // searchRows restricted by `filter` (graph/label_filter.h; null allows every element, making
  // this searchRows with its RecallError): row r's k nearest among the elements not marked deleted
  // that the filter allows. Never the RecallError: a row that finds only n < k writes its n
  // results first, then kNoNeighbor ids and +infinity distances; found[r] (rows entries, or null)
  // receives n. With numThreads 1 the rows run on the calling thread, else filter->allows is
  // called from several workers at once; what it throws stops the batch and is rethrown. Makes
  // the checks of checkSearchRows(rows, k, queryEf, filter) first.
  virtual void searchRows(const float* data, size_t rows, int k, int numThreads, long queryEf,
                          const hnsw::LabelFilter* filter, size_t* ids, float* distances,
                          size_t* found) = 0;
  // checkSearchRows for the filtered form: the same refusals, but no RecallError when `filter` is
  // not null.
  virtual void checkSearchRows(size_t rows, int k, long queryEf,
                               const hnsw::LabelFilter* filter) const = 0;
  // The filtered searchRows ranking by `ranking` (kDistance makes it that very search). Makes the
  // check of checkRanking first.
  virtual void searchRows(const float* data, size_t rows, int k, int numThreads, long queryEf,
                          const hnsw::LabelFilter* filter, SearchRanking ranking, size_t* ids,
                          float* distances, size_t* found) = 0;
  // Refuses a ranking this index cannot give: kCosine on a space other than Cosine throws
  // std::invalid_argument "A cosine ranking needs a Cosine index, but this index is <space>.".
  // Changes nothing.
  virtual void checkRanking(SearchRanking ranking) const = 0;
  // The locality of a query of numDimensions floats, as a batch search sorts its rows by: the
  // position of the nearest of a few elements spread over the index, below 16; 0 for every query
  // of an index that fits the caches. Searches of equal locality share the caches when run side
  // by side. May run on several threads at once, beside searches.
  virtual uint32_t queryLocality(const float* vector) const = 0;
  // The id a filtered search writes past the results of a row that found fewer than k.
  static constexpr size_t kNoNeighbor = SIZE_MAX;
};
