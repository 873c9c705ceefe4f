// The interface of a typed index, as the binding sees it.
//
// One implementation exists, TypedIndex<dist_t, data_t, scalefactor>, instantiated once per
// storage type. Operations call each other through this interface (addItem calls addItems,
// getVectors calls getVector), so the slot order below is part of the contract.
//
// Threading: calls are made one at a time from the host thread. Batch operations spread their rows
// over short-lived workers and return only when every worker has finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "enums.h"
#include "graph/types.h"
#include "ndarray.h"
#include "streams.h"

class Index {
 public:
  virtual ~Index() = default;
  virtual void setEF(size_t ef) = 0;
  virtual int getEF() const = 0;
  virtual SpaceType getSpace() const = 0;
  virtual std::string getSpaceName() const = 0;
  virtual StorageDataType getStorageDataType() const = 0;
  virtual std::string getStorageDataTypeName() const = 0;
  virtual int getNumDimensions() const = 0;
  virtual void setNumThreads(int numThreads) = 0;
  virtual int getNumThreads() = 0;
  virtual void saveIndex(const std::string& path) = 0;
  virtual void saveIndex(std::shared_ptr<OutputStream> stream) = 0;
  virtual void loadIndex(const std::string& path, bool searchOnly) = 0;
  virtual void loadIndex(std::shared_ptr<InputStream> stream, bool searchOnly) = 0;
  virtual float getDistance(std::vector<float> a, std::vector<float> b) = 0;
  virtual size_t addItem(std::vector<float> vector, std::optional<size_t> id) = 0;
  virtual std::vector<size_t> addItems(std::vector<std::vector<float>> vectors,
                                       std::vector<size_t> ids, int numThreads) = 0;
  virtual std::vector<size_t> addItems(NDArray<float, 2> vectors, std::vector<size_t> ids,
                                       int numThreads) = 0;
  virtual std::vector<float> getVector(size_t id) = 0;
  virtual NDArray<float, 2> getVectors(std::vector<size_t> ids) = 0;
  virtual std::vector<size_t> getIDs() const = 0;
  virtual size_t getIDsCount() const = 0;
  virtual const hnsw::LabelMap& getIDsMap() const = 0;
  virtual std::tuple<std::vector<size_t>, std::vector<float>> query(std::vector<float> vector,
                                                                    int k, long queryEf) = 0;
  virtual std::tuple<NDArray<size_t, 2>, NDArray<float, 2>> query(
      std::vector<std::vector<float>> vectors, int k, int numThreads, long queryEf) = 0;
  virtual std::tuple<NDArray<size_t, 2>, NDArray<float, 2>> query(NDArray<float, 2> vectors, int k,
                                                                  int numThreads,
                                                                  long queryEf) = 0;
  virtual void markDeleted(size_t id) = 0;
  virtual void unmarkDeleted(size_t id) = 0;
  virtual void resizeIndex(size_t newSize) = 0;
  virtual size_t getMaxElements() const = 0;
  virtual size_t getNumElements() const = 0;
  virtual size_t getEfConstruction() const = 0;
  virtual size_t getM() const = 0;
  // An estimate of the native memory this index holds: a fixed part plus the store's bytes per
  // element times the capacity, saturating at UINT64_MAX.
  virtual uint64_t memoryBytes() const = 0;
};
