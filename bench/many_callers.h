// many_callers.h - what the benchmarks of many callers at once (telnet,
// web) share: their accounts, made in one go before the server starts, the
// descriptors they need, the percentile of their answer times, and whether
// a caller is in a game.
//
// Header only, as loadgen.h: every bench/*.cpp is a program of its own.
#pragma once

#include "loadgen/loadgen.h"
#include "callers/passwords.h"
#include "host/runtime.h"
#include "server/data_dir.h"

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace loadgen {

inline std::string caller_id(int i) { return "Caller " + std::to_string(i); }
inline constexpr const char* CALLER_PASSWORD = "bench password";

// Asks for `wanted` open files; says so when the system gives fewer.
inline void raise_file_limit(rlim_t wanted, const char* program) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted) {
    std::fprintf(stderr, "%s: only %llu file descriptors\n", program, static_cast<unsigned long long>(limit.rlim_cur));
  }
}

// Accounts caller_id(0..count-1) with CALLER_PASSWORD, made in one
// transaction of host.db, all with one Argon2id hash at libsodium's
// minimum cost: at the interactive cost each login keeps one of the
// server's password threads busy for about 80 ms, and a thousand of them
// would be the whole run. full_cost_id, when not empty, gets the password
// at the interactive cost, for one real login.
inline void make_accounts(const std::filesystem::path& data_dir, int count, const std::string& full_cost_id = {}) {
  prepare_data_dir(data_dir.string());
  host::RuntimeOptions options;
  options.data_dir = data_dir;
  options.channels = 1;
  host::Runtime runtime(options);
  char cheap[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0 || crypto_pwhash_str(cheap, CALLER_PASSWORD, std::strlen(CALLER_PASSWORD),
                                             crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) != 0) {
    throw std::runtime_error("cannot hash the password");
  }
  runtime.run_routine(-1, [&] {
    for (int i = 0; i < count; ++i) {
      if (!runtime.create_account(caller_id(i), 1'000'000) || !runtime.set_password_hash(caller_id(i), cheap)) {
        throw std::runtime_error("cannot make account " + caller_id(i));
      }
    }
  });
  if (!full_cost_id.empty() &&
      (!runtime.create_account(full_cost_id, 1000) || !callers::set_password(runtime, full_cost_id, CALLER_PASSWORD))) {
    throw std::runtime_error("cannot make the full-cost account");
  }
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Connected and somewhere in a game (playing, paying, leaving for the menu).
inline bool in_game(const Player& p) {
  using Phase = Player::Phase;
  return p.fd >= 0 && (p.phase() == Phase::Playing || p.phase() == Phase::Leaving || p.phase() == Phase::Starting ||
                       p.phase() == Phase::Paying);
}

}  // namespace loadgen
