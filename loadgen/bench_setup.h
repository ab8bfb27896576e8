// bench_setup.h - what the host's load benchmarks share: the callers'
// accounts, a bench's own descriptor limit, its run, and a percentile of
// the figures measured.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

namespace loadgen {

// The user-id of bench caller i: "Caller 0", "Caller 1", ...
std::string caller_id(int i);

// Makes data_dir a fresh data directory with the accounts caller_id(0) to
// caller_id(callers - 1), all with 1,000,000 credits and one Argon2id hash
// of password at libsodium's minimum cost (made once, stored in one
// transaction: at the interactive cost every login would keep a password
// thread of the server busy for tens of milliseconds), and the account
// full_cost_id (when not empty) with the same password at the interactive
// cost, for a bench's figure of what a real login costs. Throws
// std::runtime_error.
void make_accounts(const std::filesystem::path& data_dir, int callers, const std::string& password,
                   const std::string& full_cost_id = {});

// Raises this process's soft open-file limit to wanted (and the hard limit
// when it is lower and the process may); says so on standard error, naming
// the bench, when it cannot.
void raise_file_limit(rlim_t wanted, const char* bench);

// Runs a bench's body: its exit status, or 1 when it threw (the reason on
// standard error, naming the bench).
int run_bench(const char* bench, int (*body)());

// The p-th (0 to 1) percentile of the values, nearest rank; 0 for none.
double percentile(std::vector<double> values, double p);

}  // namespace loadgen
