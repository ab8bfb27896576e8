// bench_setup.cpp - the accounts, descriptor limit and percentile the
// host's load benchmarks share.
#include "loadgen/bench_setup.h"

#include "callers/passwords.h"
#include "host/runtime.h"
#include "server/data_dir.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace loadgen {

// Readies a load benchmark and guards its run. make_accounts fills the data directory through a
// host runtime of its own, which is destroyed when it returns; the names it gives the accounts
// come from caller_id, so a bench that logs in with caller_id finds them. Failures there are
// thrown, and run_bench turns them into exit status 1, while raise_file_limit only warns and lets
// the bench go on with fewer descriptors.
std::string caller_id(int i) { return "Caller " + std::to_string(i); }

void make_accounts(const std::filesystem::path& data_dir, int callers, const std::string& password,
                   const std::string& full_cost_id) {
  prepare_data_dir(data_dir.string());
  host::RuntimeOptions options;
  options.data_dir = data_dir;
  options.channels = 1;
  host::Runtime runtime(options);
  char cheap[crypto_pwhash_STRBYTES];
  // sodium_init must come before hashing; it returns 1 when the library is already initialised, so
  // only a negative result is a failure.
  if (sodium_init() < 0 || crypto_pwhash_str(cheap, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                                             crypto_pwhash_MEMLIMIT_MIN) != 0) {
    throw std::runtime_error("cannot hash the password");
  }
  runtime.run_routine(-1, [&] {
    for (int i = 0; i < callers; ++i) {
      if (!runtime.create_account(caller_id(i), 1'000'000) || !runtime.set_password_hash(caller_id(i), cheap))
        throw std::runtime_error("cannot make account " + caller_id(i));
    }
  });
  if (!full_cost_id.empty() &&
      (!runtime.create_account(full_cost_id, 1000) || !callers::set_password(runtime, full_cost_id, password)))
    throw std::runtime_error("cannot make the full-cost account");
}

void raise_file_limit(rlim_t wanted, const char* bench) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  if (limit.rlim_max < wanted) {
    // A privileged bench raises the hard limit too; the servers it starts
    // inherit it and raise their own soft limit to it.
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  // With 10000 wanted and a hard limit of 4096 that could not be raised, the soft limit becomes
  // 4096 and the message reports it.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted)
    std::fprintf(stderr, "%s: only %llu file descriptors\n", bench, static_cast<unsigned long long>(limit.rlim_cur));
}

int run_bench(const char* bench, int (*body)()) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", bench, e.what());
    return 1;
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Adding 0.5 before the cast rounds to the nearest index: ten values at p = 0.95 give 9.05, so
  // index 9, the largest.
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace loadgen
