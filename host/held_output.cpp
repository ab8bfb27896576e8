// held_output.cpp - a caller's output waiting for its commits.
#include "host/held_output.h"

namespace host {

void HeldOutput::add(std::string_view bytes, uint64_t commit) {
  if (bytes.empty()) return;
  bytes_ += bytes.size();
  // Behind a run that waits for the same commit or a later one, bytes wait
  // no longer by joining it.
  if (!runs_.empty() && commit <= runs_.back().commit) {
    runs_.back().bytes += bytes;
    return;
  }
  runs_.push_back({commit, std::string(bytes)});
}

std::string HeldOutput::release(uint64_t durable) {
  std::string out;
  size_t free = 0;
  while (free < runs_.size() && runs_[free].commit <= durable) out += runs_[free++].bytes;
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(free));
  bytes_ -= out.size();
  return out;
}

std::string HeldOutput::release_all() {
  std::string out;
  for (Run& run : runs_) out += run.bytes;
  runs_.clear();
  bytes_ = 0;
  return out;
}

}  // namespace host
