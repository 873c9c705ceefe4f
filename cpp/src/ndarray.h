// A dense row-major array that owns its elements.
//
// Element (r, c) of a two-dimensional array is data[r * strides[0] + c]; strides[0] equals the
// column count and strides[1] is 1. Batches of vectors, distances and ids travel in this form.
#pragma once

#include <array>
#include <vector>

template <typename T, int dims>
struct NDArray {
  std::vector<T> data;
  std::array<int, dims> shape{};
  std::array<int, dims> strides{};

  NDArray() = default;
  NDArray(std::vector<T> values, std::array<int, dims> shape, std::array<int, dims> strides)
      : data(std::move(values)), shape(shape), strides(strides) {}
};
