// The similarity kernels of a float query against stored one-byte vectors (query_kernels8.h):
// both paths against the defining order of operations, on every shape of head and rest.
#include "query_kernels8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace hnsw {
namespace {

uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The definition, written out: eight lanes over the head, combined in pairs, then the rest in
// order; Float8 scaled by the float nearest to 1/127 at the end.
template <typename Element, typename Value>
float definedSimilarity(const float* query, const Element* vector, size_t n, Value value,
                        float finish) {
  const size_t head = n / 8 * 8;
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < head; ++i) lane[i % 8] += query[i] * value(vector[i]);
  float sum =
      ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  for (size_t i = head; i < n; ++i) sum += query[i] * value(vector[i]);
  return sum * finish;
}

float float8Value(signed char b) { return static_cast<float>(b); }
float e4m3Value(E4M3 e) { return static_cast<float>(e); }
// The float nearest to 1/127.
const float kFloat8Scale = static_cast<float>(1.0 / 127.0);

std::vector<float> randomQuery(size_t n, std::mt19937& random) {
  std::normal_distribution<float> normal(0.0f, 0.2f);
  std::vector<float> query(n);
  for (float& value : query) value = normal(random);
  return query;
}

std::vector<signed char> randomFloat8(size_t n, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(-128, 127);
  std::vector<signed char> vector(n);
  for (signed char& b : vector) b = static_cast<signed char>(byte(random));
  return vector;
}

// Every byte but the two NaN patterns.
std::vector<E4M3> randomE4M3(size_t n, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 0xFD);
  std::vector<E4M3> vector(n);
  for (E4M3& e : vector) e = E4M3::fromBits(static_cast<uint8_t>(byte(random)));
  return vector;
}

// Whole heads, heads with every length of rest, the rest alone, and widths of real embeddings.
const size_t kShapes[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 24, 31, 63, 64, 65, 100, 383, 784};

// Checks single and four-way forms of both paths against the definition on every shape.
template <typename Element, typename Draw, typename Value>
void expectDefinedOnEveryShape(SimilarityKernels<Element> (*make)(bool), Draw draw, Value value,
                               float finish) {
  std::mt19937 random(17);
  const SimilarityKernels<Element> paths[] = {make(false), make(true)};
  for (size_t n : kShapes) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::vector<float> query = randomQuery(n, random);
    std::vector<std::vector<Element>> vectors;
    for (int k = 0; k < 4; ++k) vectors.push_back(draw(n, random));
    const Element* pointers[4] = {vectors[0].data(), vectors[1].data(), vectors[2].data(),
                                  vectors[3].data()};
    for (size_t path = 0; path < 2; ++path) {
      SCOPED_TRACE(path == 0 ? "portable" : "fast");
      float four[4];
      paths[path].batch(query.data(), pointers, n, four);
      for (int k = 0; k < 4; ++k) {
        const float expected = definedSimilarity(query.data(), pointers[k], n, value, finish);
        EXPECT_EQ(bitsOf(paths[path].single(query.data(), pointers[k], n)), bitsOf(expected))
            << "vector " << k;
        EXPECT_EQ(bitsOf(four[k]), bitsOf(expected)) << "four-way, vector " << k;
      }
    }
  }
}

TEST(SimilarityKernels, Float8FollowsTheDefinedOrderOnBothPaths) {
  EXPECT_EQ(bitsOf(kFloat8Scale), 0x3C010204u);
  expectDefinedOnEveryShape<signed char>(float8SimilarityKernels, randomFloat8, float8Value,
                                         kFloat8Scale);
}

TEST(SimilarityKernels, E4M3FollowsTheDefinedOrderOnBothPaths) {
  expectDefinedOnEveryShape<E4M3>(e4m3SimilarityKernels, randomE4M3, e4m3Value, 1.0f);
}

TEST(SimilarityKernels, ValuesOfTheStoredElements) {
  // q . v of the element values, where every product and sum is exact.
  const float query[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0.5f};
  const signed char bytes[9] = {127, -128, 0, 1, -1, 2, 3, 4, 100};
  // 127 - 256 + 0 + 4 - 5 + 12 + 21 + 32 + 50 = -15, over 127.
  for (bool fast : {false, true}) {
    EXPECT_EQ(float8SimilarityKernels(fast).single(query, bytes, 9), -15.0f * kFloat8Scale);
  }
  const E4M3 elements[9] = {E4M3(448.0f),         E4M3(-1.0f),  E4M3(0.0f),
                            E4M3::fromBits(0x01), E4M3(0.125f), E4M3::fromBits(0x20),
                            E4M3(-0.5f),          E4M3(2.0f),   E4M3(-448.0f)};
  // 448 - 2 + 0 + 0 (negative zero decodes to +0) + 0.625 + 6 / 1024 - 3.5 + 16 - 224.
  const float expected = 448.0f - 2.0f + 0.625f + 6.0f / 1024.0f - 3.5f + 16.0f - 224.0f;
  for (bool fast : {false, true}) {
    EXPECT_EQ(e4m3SimilarityKernels(fast).single(query, elements, 9), expected);
  }
}

TEST(SimilarityKernels, E4M3ElementsDecodeAsTheTableOnBothPaths) {
  // Every byte in every lane of the head and in the rest: the query picks out one element.
  for (int byte = 0; byte < 256; ++byte) {
    const E4M3 element = E4M3::fromBits(static_cast<uint8_t>(byte));
    const std::vector<E4M3> vector(9, element);
    const float decoded = E4M3::decode(static_cast<uint8_t>(byte));
    for (size_t position = 0; position < 9; ++position) {
      std::vector<float> query(9, 0.0f);
      query[position] = 1.0f;
      for (bool fast : {false, true}) {
        const float value = e4m3SimilarityKernels(fast).single(query.data(), vector.data(), 9);
        if (std::isnan(decoded)) {
          EXPECT_TRUE(std::isnan(value)) << "byte " << byte;
        } else {
          EXPECT_EQ(bitsOf(value), bitsOf(decoded)) << "byte " << byte << " at " << position;
        }
      }
    }
  }
}

TEST(SimilarityKernels, NaNElementGivesNaNInEveryLaneAndTheRest) {
  const std::vector<float> query(20, 0.5f);
  for (size_t position : {size_t{0}, size_t{5}, size_t{7}, size_t{16}, size_t{19}}) {
    std::vector<E4M3> vector(20, E4M3(1.0f));
    vector[position] = E4M3::fromBits(position % 2 == 0 ? 0xFE : 0xFF);
    const E4M3* four[4] = {vector.data(), vector.data(), vector.data(), vector.data()};
    for (bool fast : {false, true}) {
      const SimilarityKernels<E4M3> kernels = e4m3SimilarityKernels(fast);
      EXPECT_TRUE(std::isnan(kernels.single(query.data(), vector.data(), 20))) << position;
      float out[4];
      kernels.batch(query.data(), four, 20, out);
      for (float value : out) EXPECT_TRUE(std::isnan(value)) << position;
    }
  }
}

TEST(SimilarityKernels, FastPathOnlyWhereTheProcessorHasIt) {
#if defined(BRONTEL_PORTABLE_KERNELS) || !defined(__x86_64__)
  EXPECT_FALSE(similarityKernelsCanBeFast());
#else
  EXPECT_EQ(similarityKernelsCanBeFast(), __builtin_cpu_supports("avx2") != 0);
#endif
  // Without it, asking for the fast path gives the portable kernels.
  if (!similarityKernelsCanBeFast()) {
    EXPECT_EQ(float8SimilarityKernels(true).single, float8SimilarityKernels(false).single);
    EXPECT_EQ(e4m3SimilarityKernels(true).batch, e4m3SimilarityKernels(false).batch);
  } else {
    EXPECT_NE(float8SimilarityKernels(true).single, float8SimilarityKernels(false).single);
  }
}

}  // namespace
}  // namespace hnsw
