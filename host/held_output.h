// held_output.h - the one queue for "what a caller is told goes out once it
// is on disk": a caller's output in order, each run waiting for the commit
// it answers to be durable.
//
// The Runtime says what waits (OutputSink::write_held) and when commits are
// durable (OutputSink::released, from Runtime::release_durable_output, the
// one point of the loop's turn where answers are let go). A sink keeps what
// waits here, at the end of its path to the caller: a caller's Screen keeps
// the bytes for the transport, so that everything it is given, held or not,
// is followed (cursor, shadow, optimiser) in the order it was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class HeldOutput {
 public:
  // Puts bytes behind everything held; they wait for `commit` (0: for
  // nothing but what is held before them).
  void add(std::string_view bytes, uint64_t commit);
  // Takes from the front every run free to go now that the commits up to
  // `durable` are durable, in order; the rest stays.
  std::string release(uint64_t durable);
  // Takes everything (a call that ends).
  std::string release_all();

  bool empty() const { return runs_.empty(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Run {
    uint64_t commit;  // 0: waits only for the runs before it
    std::string bytes;
  };
  // Few at a time (most often one answer); a vector costs an idle caller
  // no allocation.
  std::vector<Run> runs_;
  size_t bytes_ = 0;
};

}  // namespace host
