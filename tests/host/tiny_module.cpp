// tiny_module.cpp - the tests' module: a block whose routines run hooks.
#include "tests/host/tiny_module.h"

namespace tiny {
namespace {

// Each routine in the block looks up its hook in g_hooks at call time and falls back to a default
// when that hook is empty, so a test can set or reset hooks after init() without registering the
// block again.
Hooks g_hooks;
int g_number = 0;

int input_routine() { return g_hooks.input ? g_hooks.input() : 1; }
int injected_routine() {
  if (g_hooks.injected) return g_hooks.injected();
  host_default_injection();
  return 1;
}
void hangup_routine() {
  if (g_hooks.hangup) g_hooks.hangup();
}
void nightly_routine() {
  if (g_hooks.nightly) g_hooks.nightly();
}
void delete_routine(const char* user_id) {
  if (g_hooks.delete_account) g_hooks.delete_account(user_id);
}

ModuleBlock g_block = {"Tiny",  nullptr,        input_routine,   host_default_status, injected_routine,
                       nullptr, hangup_routine, nightly_routine, delete_routine,      nullptr};

}  // namespace

Hooks& hooks() { return g_hooks; }
void reset() { g_hooks = {}; }
int number() { return g_number; }

// The number is stored before the startup hook runs, so that hook can already read number().
void init() {
  g_number = host_register_module(&g_block);
  if (g_hooks.startup) g_hooks.startup();
}

}  // namespace tiny
