#include "graph/float_kernels.h"

#if defined(__SSE__) && !defined(BRONTEL_PORTABLE_KERNELS)
#define BRONTEL_SSE_KERNELS 1
#include <xmmintrin.h>
#endif

namespace hnsw {
namespace {

// One 4-lane accumulator with the three operations the kernels need. Both implementations add
// lane by lane in the same order, so they round identically.
#if BRONTEL_SSE_KERNELS
class Lanes {
 public:
  void addSquaredDifferences(const float* a, const float* b) {
    __m128 difference = _mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
    sum_ = _mm_add_ps(sum_, _mm_mul_ps(difference, difference));
  }
  void addProducts(const float* a, const float* b) {
    sum_ = _mm_add_ps(sum_, _mm_mul_ps(_mm_loadu_ps(a), _mm_loadu_ps(b)));
  }
  float horizontalSum() const {
    alignas(16) float lane[4];
    _mm_store_ps(lane, sum_);
    return ((lane[0] + lane[1]) + lane[2]) + lane[3];
  }

 private:
  __m128 sum_ = _mm_setzero_ps();
};
#else
class Lanes {
 public:
  void addSquaredDifferences(const float* a, const float* b) {
    for (int j = 0; j < 4; ++j) {
      float difference = a[j] - b[j];
      float square = difference * difference;
      lane_[j] = lane_[j] + square;
    }
  }
  void addProducts(const float* a, const float* b) {
    for (int j = 0; j < 4; ++j) {
      float product = a[j] * b[j];
      lane_[j] = lane_[j] + product;
    }
  }
  float horizontalSum() const { return ((lane_[0] + lane_[1]) + lane_[2]) + lane_[3]; }

 private:
  float lane_[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};
#endif

constexpr size_t kBlock = 16;
constexpr size_t kGroup = 4;

float sequentialSquaredDifferences(const float* a, const float* b, size_t count) {
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    float difference = a[i] - b[i];
    float square = difference * difference;
    sum = sum + square;
  }
  return sum;
}

float sequentialProducts(const float* a, const float* b, size_t count) {
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    float product = a[i] * b[i];
    sum = sum + product;
  }
  return sum;
}

// Four accumulators fed in lockstep: the same additions as four single kernels, interleaved.
// Written out one by one so that the compiler keeps all four in registers.
template <bool kSquares>
struct FourLanes {
  FourLanes(const float* query, const float* const* vectors)
      : query(query), v0(vectors[0]), v1(vectors[1]), v2(vectors[2]), v3(vectors[3]) {}

  static void add(Lanes& lanes, const float* a, const float* b) {
    if (kSquares) {
      lanes.addSquaredDifferences(a, b);
    } else {
      lanes.addProducts(a, b);
    }
  }
  void addGroup(size_t i) {
    add(l0, query + i, v0 + i);
    add(l1, query + i, v1 + i);
    add(l2, query + i, v2 + i);
    add(l3, query + i, v3 + i);
  }
  void addBlock(size_t i) {
    addGroup(i);
    addGroup(i + 4);
    addGroup(i + 8);
    addGroup(i + 12);
  }
  void sums(float* out) const {
    out[0] = l0.horizontalSum();
    out[1] = l1.horizontalSum();
    out[2] = l2.horizontalSum();
    out[3] = l3.horizontalSum();
  }

  const float* query;
  const float* v0;
  const float* v1;
  const float* v2;
  const float* v3;
  Lanes l0, l1, l2, l3;
};

// Sums of the leading part of n, as each shape defines it: blocks of 16 only, groups of 4
// only, or (inner-product groups) whole blocks of 16 followed by groups of 4.
enum class Head { kBlocks, kGroups, kBlocksThenGroups };

template <bool kSquares, Head kHead>
void headSums(const float* query, const float* const* vectors, size_t end, float* sums) {
  FourLanes<kSquares> four(query, vectors);
  size_t i = 0;
  if (kHead != Head::kGroups) {
    for (; i + kBlock <= end; i += kBlock) four.addBlock(i);
  }
  if (kHead != Head::kBlocks) {
    for (; i + kGroup <= end; i += kGroup) four.addGroup(i);
  }
  four.sums(sums);
}

void euclideanBlocks16Batch(const float* query, const float* const* vectors, size_t n,
                            float* distances) {
  headSums<true, Head::kBlocks>(query, vectors, n - n % kBlock, distances);
}

void euclideanGroups4Batch(const float* query, const float* const* vectors, size_t n,
                           float* distances) {
  headSums<true, Head::kGroups>(query, vectors, n - n % kGroup, distances);
}

void euclideanBlocks16ResidualBatch(const float* query, const float* const* vectors, size_t n,
                                    float* distances) {
  const size_t head = n - n % kBlock;
  float blocked[4];
  headSums<true, Head::kBlocks>(query, vectors, head, blocked);
  for (int k = 0; k < 4; ++k) {
    float rest = sequentialSquaredDifferences(query + head, vectors[k] + head, n - head);
    distances[k] = rest + blocked[k];
  }
}

void euclideanGroups4ResidualBatch(const float* query, const float* const* vectors, size_t n,
                                   float* distances) {
  const size_t head = n - n % kGroup;
  float grouped[4];
  headSums<true, Head::kGroups>(query, vectors, head, grouped);
  for (int k = 0; k < 4; ++k) {
    float rest = sequentialSquaredDifferences(query + head, vectors[k] + head, n - head);
    distances[k] = rest + grouped[k];
  }
}

void euclideanPlainBatch(const float* query, const float* const* vectors, size_t n,
                         float* distances) {
  for (int k = 0; k < 4; ++k) distances[k] = sequentialSquaredDifferences(query, vectors[k], n);
}

void innerProductBlocks16Batch(const float* query, const float* const* vectors, size_t n,
                               float* distances) {
  float sums[4];
  headSums<false, Head::kBlocks>(query, vectors, n - n % kBlock, sums);
  for (int k = 0; k < 4; ++k) distances[k] = 1.0f - sums[k];
}

void innerProductGroups4Batch(const float* query, const float* const* vectors, size_t n,
                              float* distances) {
  float sums[4];
  headSums<false, Head::kBlocksThenGroups>(query, vectors, n - n % kGroup, sums);
  for (int k = 0; k < 4; ++k) distances[k] = 1.0f - sums[k];
}

void innerProductBlocks16ResidualBatch(const float* query, const float* const* vectors, size_t n,
                                       float* distances) {
  const size_t head = n - n % kBlock;
  float sums[4];
  headSums<false, Head::kBlocks>(query, vectors, head, sums);
  for (int k = 0; k < 4; ++k) {
    float blocked = 1.0f - sums[k];
    float rest = 1.0f - sequentialProducts(query + head, vectors[k] + head, n - head);
    distances[k] = (blocked + rest) - 1.0f;
  }
}

void innerProductGroups4ResidualBatch(const float* query, const float* const* vectors, size_t n,
                                      float* distances) {
  const size_t head = n - n % kGroup;
  float sums[4];
  headSums<false, Head::kBlocksThenGroups>(query, vectors, head, sums);
  for (int k = 0; k < 4; ++k) {
    float grouped = 1.0f - sums[k];
    float rest = 1.0f - sequentialProducts(query + head, vectors[k] + head, n - head);
    distances[k] = (grouped + rest) - 1.0f;
  }
}

void innerProductPlainBatch(const float* query, const float* const* vectors, size_t n,
                            float* distances) {
  for (int k = 0; k < 4; ++k) distances[k] = 1.0f - sequentialProducts(query, vectors[k], n);
}

}  // namespace

FloatBatchKernel batchKernelFor(DistanceFunction<float, float> kernel) {
  struct Pair {
    DistanceFunction<float, float> single;
    FloatBatchKernel batch;
  };
  static const Pair kPairs[] = {
      {euclideanBlocks16, euclideanBlocks16Batch},
      {euclideanGroups4, euclideanGroups4Batch},
      {euclideanBlocks16Residual, euclideanBlocks16ResidualBatch},
      {euclideanGroups4Residual, euclideanGroups4ResidualBatch},
      {euclideanPlain, euclideanPlainBatch},
      {innerProductBlocks16, innerProductBlocks16Batch},
      {innerProductGroups4, innerProductGroups4Batch},
      {innerProductBlocks16Residual, innerProductBlocks16ResidualBatch},
      {innerProductGroups4Residual, innerProductGroups4ResidualBatch},
      {innerProductPlain, innerProductPlainBatch},
  };
  for (const Pair& pair : kPairs) {
    if (pair.single == kernel) return pair.batch;
  }
  return nullptr;
}

FloatKernel chooseFloatKernel(size_t n) {
  if (n % kBlock == 0) return FloatKernel::kBlocks16;
  if (n % kGroup == 0) return FloatKernel::kGroups4;
  if (n > kBlock) return FloatKernel::kBlocks16Residual;
  if (n > kGroup) return FloatKernel::kGroups4Residual;
  return FloatKernel::kPlain;
}

float euclideanBlocks16(const float* a, const float* b, size_t n) {
  Lanes lanes;
  const size_t end = n - n % kBlock;
  for (size_t i = 0; i < end; i += kBlock) {
    lanes.addSquaredDifferences(a + i, b + i);
    lanes.addSquaredDifferences(a + i + 4, b + i + 4);
    lanes.addSquaredDifferences(a + i + 8, b + i + 8);
    lanes.addSquaredDifferences(a + i + 12, b + i + 12);
  }
  return lanes.horizontalSum();
}

float euclideanGroups4(const float* a, const float* b, size_t n) {
  Lanes lanes;
  const size_t end = n - n % kGroup;
  for (size_t i = 0; i < end; i += kGroup) lanes.addSquaredDifferences(a + i, b + i);
  return lanes.horizontalSum();
}

float euclideanBlocks16Residual(const float* a, const float* b, size_t n) {
  const size_t head = n - n % kBlock;
  float blocked = euclideanBlocks16(a, b, head);
  float rest = sequentialSquaredDifferences(a + head, b + head, n - head);
  return rest + blocked;
}

float euclideanGroups4Residual(const float* a, const float* b, size_t n) {
  const size_t head = n - n % kGroup;
  float grouped = euclideanGroups4(a, b, head);
  float rest = sequentialSquaredDifferences(a + head, b + head, n - head);
  return rest + grouped;
}

float euclideanPlain(const float* a, const float* b, size_t n) {
  return sequentialSquaredDifferences(a, b, n);
}

float innerProductBlocks16(const float* a, const float* b, size_t n) {
  Lanes lanes;
  const size_t end = n - n % kBlock;
  for (size_t i = 0; i < end; i += kBlock) {
    lanes.addProducts(a + i, b + i);
    lanes.addProducts(a + i + 4, b + i + 4);
    lanes.addProducts(a + i + 8, b + i + 8);
    lanes.addProducts(a + i + 12, b + i + 12);
  }
  return 1.0f - lanes.horizontalSum();
}

float innerProductGroups4(const float* a, const float* b, size_t n) {
  Lanes lanes;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    lanes.addProducts(a + i, b + i);
    lanes.addProducts(a + i + 4, b + i + 4);
    lanes.addProducts(a + i + 8, b + i + 8);
    lanes.addProducts(a + i + 12, b + i + 12);
  }
  const size_t end = n - n % kGroup;
  for (; i < end; i += kGroup) lanes.addProducts(a + i, b + i);
  return 1.0f - lanes.horizontalSum();
}

float innerProductBlocks16Residual(const float* a, const float* b, size_t n) {
  const size_t head = n - n % kBlock;
  float blocked = innerProductBlocks16(a, b, head);
  float rest = 1.0f - sequentialProducts(a + head, b + head, n - head);
  return (blocked + rest) - 1.0f;
}

float innerProductGroups4Residual(const float* a, const float* b, size_t n) {
  const size_t head = n - n % kGroup;
  float grouped = innerProductGroups4(a, b, head);
  float rest = 1.0f - sequentialProducts(a + head, b + head, n - head);
  return (grouped + rest) - 1.0f;
}

float innerProductPlain(const float* a, const float* b, size_t n) {
  return 1.0f - sequentialProducts(a, b, n);
}

DistanceFunction<float, float> euclideanKernel(FloatKernel kernel) {
  switch (kernel) {
    case FloatKernel::kBlocks16:
      return euclideanBlocks16;
    case FloatKernel::kGroups4:
      return euclideanGroups4;
    case FloatKernel::kBlocks16Residual:
      return euclideanBlocks16Residual;
    case FloatKernel::kGroups4Residual:
      return euclideanGroups4Residual;
    case FloatKernel::kPlain:
      break;
  }
  return euclideanPlain;
}

DistanceFunction<float, float> innerProductKernel(FloatKernel kernel) {
  switch (kernel) {
    case FloatKernel::kBlocks16:
      return innerProductBlocks16;
    case FloatKernel::kGroups4:
      return innerProductGroups4;
    case FloatKernel::kBlocks16Residual:
      return innerProductBlocks16Residual;
    case FloatKernel::kGroups4Residual:
      return innerProductGroups4Residual;
    case FloatKernel::kPlain:
      break;
  }
  return innerProductPlain;
}

bool floatKernelsUseSse() {
#if BRONTEL_SSE_KERNELS
  return true;
#else
  return false;
#endif
}

}  // namespace hnsw
