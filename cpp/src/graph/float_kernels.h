// Distance kernels over 32-bit float vectors: squared Euclidean distance and one minus the dot
// product, each in five variants that differ in the order of their floating-point additions.
//
// The order of additions is part of each kernel's contract, so a kernel gives bit-identical
// results on every call, thread and build: the SSE path (x86-64) and the portable path (forced by
// BRONTEL_PORTABLE_KERNELS) perform the same additions in the same order, and the library is
// compiled without contraction of a*b+c into fused multiply-adds.
//
// Let t[i] be (a[i]-b[i])^2 or a[i]*b[i]. A 4-lane accumulator A starts at 0; "a group of 4 at i"
// adds t[i+j] to lane j; "a block of 16 at i" adds the groups at i, i+4, i+8, i+12 in that order;
// the horizontal sum is ((A0+A1)+A2)+A3; a sequential sum starts at 0 and adds the terms in
// increasing position.
//
// Vectors need no alignment. The kernels are pure functions, safe to call from any thread.
#pragma once

#include <cstddef>

#include "graph/space.h"

namespace hnsw {

// The five kernel shapes, chosen from the dimension count alone by chooseFloatKernel.
enum class FloatKernel {
  kBlocks16,          // n a multiple of 16: blocks of 16, horizontal sum
  kGroups4,           // n a multiple of 4: groups of 4 (inner product: blocks of 16 first)
  kBlocks16Residual,  // n > 16: blocks of 16 over the leading multiple of 16, then the rest
  kGroups4Residual,   // n > 4: the groups kernel over the leading multiple of 4, then the rest
  kPlain,             // n < 4: one sequential sum
};

// First rule that applies: n % 16 == 0 (n = 0 included), n % 4 == 0, n > 16, n > 4, otherwise.
FloatKernel chooseFloatKernel(size_t n);

// The kernel of a shape: squared Euclidean distance S, or one minus the dot product 1 - P. A
// residual shape sums the positions past the head sequentially into R and returns R + H
// (Euclidean, H the head kernel's distance) or (H + R) - 1 (inner product, H = 1 - head sum and
// R = 1 - rest sum). Any value outside the enumeration stands for kPlain.
DistanceFunction<float, float> euclideanKernel(FloatKernel kernel);
DistanceFunction<float, float> innerProductKernel(FloatKernel kernel);

// Distances from one query to four vectors at once: distances[i] is bit-identical to
// kernel(query, vectors[i], n). The four sums run interleaved so that the processor overlaps
// their additions; each one keeps its own order of additions.
using FloatBatchKernel = BatchDistanceFunction<float, float>;

// The register widths of the four-way forms: 128 bits (SSE, or the portable path), 256 bits (AVX,
// two vectors to a register) and 512 bits (AVX-512 with VBMI, four vectors to a register). Every
// width gives the same bits.
enum class FloatRegisters { k128, k256, k512 };

// True when this build has the forms of `registers` and the processor runs them (k128 always).
bool floatRegistersRun(FloatRegisters registers);

// The four-way form of one of the kernels above, or nullptr for any other function, in the widest
// registers up to `widest` that run here.
FloatBatchKernel batchKernelFor(DistanceFunction<float, float> kernel,
                                FloatRegisters widest = FloatRegisters::k512);

// The four-way form with an abandon bound, for the Euclidean kernels only (nullptr for any other
// function): distances[i] is bit-identical to kernel(query, vectors[i], n) whenever that is below
// `bound`, and otherwise some value that is not below `bound` either. A sum is abandoned once its
// partial sum reaches the bound: its terms are never negative and rounding is monotonic, so no
// later term can bring it back. The sums are checked every kBoundCheckTerms terms (eight cache
// lines: often enough to save reading, rarely enough to cost little), and the rest of an abandoned
// vector is not read.
constexpr size_t kBoundCheckTerms = 128;
using FloatBoundedBatchKernel = BoundedBatchDistanceFunction<float, float>;
FloatBoundedBatchKernel boundedBatchKernelFor(DistanceFunction<float, float> kernel,
                                              FloatRegisters widest = FloatRegisters::k512);

// True when this build uses the SSE instructions rather than the portable path.
bool floatKernelsUseSse();

}  // namespace hnsw
