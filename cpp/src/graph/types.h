// Basic types of the graph engine.
#pragma once

#include <cstddef>
#include <unordered_map>

namespace hnsw {

// Internal element number: dense from 0 in insertion order, never reused.
using tableint = unsigned int;
// The caller's 64-bit id of an element.
using labeltype = size_t;
// Label -> internal id.
using LabelMap = std::unordered_map<labeltype, tableint>;

// Entry point of a graph that holds no element yet.
constexpr tableint kNoEntryPoint = 0xFFFFFFFF;

}  // namespace hnsw
