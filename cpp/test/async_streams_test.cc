/*
 * Runs scripted calls on a borrowed or counting stream and on a MemoryInputStream over the same
 * bytes, and expects equal outcomes. Streams keep a position, so each script runs in order on one
 * pair of streams, and a difference left by one call can surface in a later one. The last test
 * puts both wrappers together under a real index load and compares the bytes saved before and
 * after.
 */
#include "async_streams.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "index_factory.h"
#include "typed_index_fixtures.h"

namespace brontel {
namespace {

// What one call on a stream gave: its result, the bytes read and the error text, if any.
struct Outcome {
  // Stays 0 when the call throws, so a failed call compares by its error text.
  long long value = 0;
  std::string bytes;
  std::string error;
  bool operator==(const Outcome& other) const {
    return value == other.value && bytes == other.bytes && error == other.error;
  }
};

// Lets a failed EXPECT_EQ print both outcomes in readable form.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.value << " '" << outcome.bytes << "' " << outcome.error;
}

struct Call {
  enum Kind { kRead, kSetPosition, kAdvance, kPeek, kPosition, kExhausted, kLength } kind;
  long long argument = 0;
};

// Turns an exception into part of the outcome, so two streams that refuse a call must do so with
// the same words.
Outcome apply(InputStream& stream, const Call& call) {
  Outcome outcome;
  try {
    switch (call.kind) {
      case Call::kRead: {
        // Only the buffer size is clamped. A count of -3 still reaches read; unclamped, the string
        // itself would throw and the stream would never be tested.
        std::string buffer(call.argument > 0 ? call.argument : 0, '\0');
        outcome.value = stream.read(buffer.data(), call.argument);
        if (outcome.value > 0) outcome.bytes = buffer.substr(0, outcome.value);
        break;
      }
      case Call::kSetPosition:
        outcome.value = stream.setPosition(call.argument);
        break;
      case Call::kAdvance:
        outcome.value = stream.advanceBy(call.argument);
        break;
      case Call::kPeek:
        outcome.value = stream.peek();
        break;
      case Call::kPosition:
        outcome.value = stream.getPosition();
        break;
      case Call::kExhausted:
        outcome.value = stream.isExhausted();
        break;
      case Call::kLength:
        // Folds two answers into one number: a seekable stream of 12 bytes gives 1012. The inputs
        // here are far shorter than 1000 bytes, so the two cannot be confused.
        outcome.value = stream.getTotalLength() + (stream.isSeekable() ? 1000 : 0);
        break;
    }
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  return outcome;
}

TEST(AsyncStreams, BorrowedStreamBehavesAsAMemoryStreamOverACopy) {
  using C = Call;
  // Covers empty input, a read past the end (5 asked with 1 left in "abc") and the position
  // limits: of 12 bytes, 12 is the end, 13 one past it and -1 before the start.
  const std::vector<std::pair<std::string, std::vector<Call>>> cases = {
      {"", {{C::kLength}, {C::kPeek}, {C::kRead, 4}, {C::kExhausted}, {C::kSetPosition, 1}}},
      {"abc", {{C::kPeek}, {C::kRead, 2}, {C::kPeek}, {C::kRead, 5}, {C::kExhausted}}},
      {"BRONabcdefgh",
       {{C::kPeek},
        {C::kRead, 4},
        {C::kPeek},
        {C::kPosition},
        {C::kRead, -3},
        {C::kRead, 0},
        {C::kSetPosition, 12},
        {C::kExhausted},
        {C::kPeek},
        {C::kSetPosition, 13},
        {C::kSetPosition, -1},
        {C::kPosition},
        {C::kAdvance, -5},
        {C::kRead, 100},
        {C::kAdvance, 1},
        {C::kLength}}},
  };
  for (const auto& [bytes, calls] : cases) {
    SCOPED_TRACE("'" + bytes + "'");
    MemoryInputStream memory(bytes);
    // Points into the case's own string, which outlives the stream.
    BorrowedInputStream borrowed(bytes.data(), bytes.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(apply(borrowed, calls[i]), apply(memory, calls[i]));
    }
  }
}

TEST(AsyncStreams, CountingStreamPassesEverythingThroughAndCountsReads) {
  const std::string bytes = "BRONabcdefghijkl";
  std::vector<uint64_t> seen;
  // The callback receives the running total, not the size of each read.
  CountingInputStream counting(std::make_shared<MemoryInputStream>(bytes),
                               [&](uint64_t total) { seen.push_back(total); });
  MemoryInputStream memory(bytes);
  using C = Call;
  // The position goes to 4, 6 and 9, then jumps to 15 of 16 bytes, so the first read of 8 gets one
  // byte and the second none. The totals are therefore 4, 4 + 3 = 7 and 7 + 1 = 8.
  const std::vector<Call> calls = {
      {C::kLength},  {C::kPeek},    {C::kRead, 4},  {C::kAdvance, 2},
      {C::kRead, 0}, {C::kRead, 3}, {C::kPosition}, {C::kSetPosition, 15},
      {C::kRead, 8}, {C::kRead, 8}, {C::kExhausted}};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(apply(counting, calls[i]), apply(memory, calls[i]));
  }
  // Bytes read, not skipped; reads that returned nothing are not reported.
  EXPECT_EQ(seen, (std::vector<uint64_t>{4, 7, 8}));
}

TEST(AsyncStreams, AnIndexLoadsFromBorrowedBytes) {
  auto index = fixtures::makeIndex(StorageDataType::E4M3, SpaceType::InnerProduct, 6);
  index->addItems(fixtures::randomVectors(200, 6, 3), {}, 1);
  auto saved = std::make_shared<MemoryOutputStream>();
  index->saveIndex(saved);
  // Must stay alive while the index loads, because the borrowed stream reads from this string.
  const std::string bytes = saved->takeContents();
  uint64_t last = 0;
  auto stream = std::make_shared<CountingInputStream>(
      std::make_shared<BorrowedInputStream>(bytes.data(), bytes.size()),
      [&](uint64_t total) { last = total; });
  std::unique_ptr<Index> loaded = loadIndexFromStream(stream);
  auto again = std::make_shared<MemoryOutputStream>();
  loaded->saveIndex(again);
  // Equal bytes cover the header, with its largest norm, as well as the graph.
  EXPECT_EQ(again->takeContents(), bytes);
  // Every byte is read; the loader reads a few of them twice (it walks the lists' sizes first).
  EXPECT_GE(last, bytes.size());
  // A loader that went through the whole input twice would reach this bound and fail.
  EXPECT_LT(last, bytes.size() * 2);
}

}  // namespace
}  // namespace brontel
