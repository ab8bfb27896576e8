// wait.h - a test's bounded wait: something is moved along (a socket read,
// a server step, a short sleep) until what the test waits for holds.
//
//   ASSERT_TRUE(tv::wait_until([&] { return seen.find("Welcome") != npos; },
//                              [&] { pump(20ms); }, 15s));
#pragma once

#include <chrono>

namespace tv {

// Checks done() and calls step() in turn until done() holds or the limit
// has passed; whether done() held at the last check.
template <class Done, class Step>
bool wait_until(Done done, Step step, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    step();
  }
  return done();
}

}  // namespace tv
