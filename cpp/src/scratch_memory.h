// Scratch memory of large batch queries, kept from one call for the next.
//
// A streamed batch of 10,000 rows of 784 floats reads its rows into 31 MB and prepares them in as
// much again. Allocated afresh for every call, those pages are faulted in on every call, and once
// the allocator has seen a larger block freed (a batch added from arrays, say) it maps them anew
// each time: such calls ran at two thirds of the speed of calls over memory kept. One block of
// each kind is kept for the whole process, up to kMostKeptBytes each; a block is only ever held by
// one caller, and a larger one replaces a smaller.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace brontel {

// The most bytes kept in one block: a batch of 20,000 rows of 784 floats.
constexpr size_t kMostKeptBytes = size_t{64} << 20;

// Uninitialised bytes, at least `bytes` of them (their count in `capacity`): the kept block when
// it is large enough, else a new one. Throws std::bad_alloc.
std::unique_ptr<unsigned char[]> takeScratchBytes(size_t bytes, size_t& capacity);
// Keeps `block` of `capacity` bytes for a later call when it is the larger and within
// kMostKeptBytes; else frees it.
void keepScratchBytes(std::unique_ptr<unsigned char[]> block, size_t capacity);

// The kept vector of floats when it holds at least `count` elements, shrunk to `count` (its
// elements then hold whatever the last user left); else an empty vector, which the caller sizes.
std::vector<float> takeScratchFloats(size_t count);
// Keeps `floats` for a later call, on the terms of keepScratchBytes.
void keepScratchFloats(std::vector<float> floats);

}  // namespace brontel
