// tiny_module.h - a module of the tests' own for exercising the host
// runtime: each routine of its block runs a hook that a test sets.
#pragma once

#include "host/host.h"

#include <functional>

namespace tiny {

struct Hooks {
  std::function<void()> startup;  // after registering; may open files
  std::function<int()> input;     // default: 1
  std::function<int()> injected;  // default: host_default_injection, 1
  std::function<void()> hangup;
  std::function<void()> nightly;
  std::function<void(const char*)> delete_account;
};

// The hooks of the running test; reset() before each.
Hooks& hooks();
void reset();

// The start-up entry: registers the block as "Tiny", runs hooks().startup.
void init();
// What host_register_module returned.
int number();

}  // namespace tiny
