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

}  // namespace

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
