// loadgen.h - the load generator for `tarnvale serve`: simulated callers on
// loopback sockets, used by the telnet benchmark and the server's crash
// test. Everything here talks to 127.0.0.1 only.
//
//   bench_setup.h     the benches' accounts, descriptor limit, percentiles
//   loopback.h        free ports and connections to 127.0.0.1
//   server_process.h  the server as a child process
//   telnet_client.h   a caller's telnet (libtelnet) and terminal answers
//   dialogue.h        the prompts to wait for, from the message file
//   player.h          one caller's visits
//   driver.h          many callers on one epoll thread
#pragma once

#include "loadgen/bench_setup.h"
#include "loadgen/dialogue.h"
#include "loadgen/driver.h"
#include "loadgen/loopback.h"
#include "loadgen/player.h"
#include "loadgen/scripted_caller.h"
#include "loadgen/server_process.h"
#include "loadgen/telnet_client.h"
