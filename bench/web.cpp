// web.cpp - load on the web terminal: `tarnvale serve --web` on free
// loopback ports with a fresh data directory and 1024 lines, the page
// fetched as a browser fetches it, then 1000 WebSocket callers (Boost.Beast
// clients on one thread) that open /ws with the page's Origin, answer the
// terminal detection, log in, enter Tarnvale, pay for a game and type play
// commands with a think time of 0.5 to 1.5 s, leaving for the menu and
// coming back every 20 commands, as the telnet benchmark's callers do.
// Each answers the host's terminal probe as the page's terminal does: an
// ANSI terminal speaking UTF-8, so the host sends them what it sends a
// browser.
//
// Measured once every caller is playing, over a fixed window:
//   web_callers          callers on a WebSocket and in the module at the end
//   web_cmd_p99_ms       typed line to the end of its answer (the play prompt)
//   web_cmd_p50_ms
//   web_errors           late answers, broken dialogues, lost connections,
//                        callers that never reached the game (whole run)
//   web_page_bytes       the page's files as a browser gets them (gzip)
//   web_page_plain_bytes the same, for a browser that takes no gzip
// The run stops by itself within about 90 s.
#include "loadgen/loadgen.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"
#include "testkit/web_client.h"
#include "web/page_files.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using loadgen::Clock;

constexpr int CALLERS = 1000;
constexpr int LINES = 1024;
constexpr auto RAMP_LIMIT = 40s;
constexpr auto WINDOW = 20s;
const char* const PASSWORD = "bench password";

using webtest::loopback;

// Bytes of the page's files over HTTP, each fetched as a browser would
// (with or without Accept-Encoding: gzip); -1 when a fetch failed.
long page_bytes(uint16_t port, bool gzip) {
  long total = 0;
  std::map<std::string, std::string> headers;
  if (gzip) headers["Accept-Encoding"] = "gzip, deflate, br";
  for (const web::PageFile& file : web::page_files()) {
    const auto response = webtest::http_request(port, http::verb::get, std::string(file.path), headers);
    if (!response || response->result() != http::status::ok) return -1;
    total += static_cast<long>(response->body().size());
  }
  return total;
}

// The players' WebSockets on one io_context: what arrives goes to the
// player, what the player types goes out as a message, and every
// millisecond each player's timers are looked at.
class WebDriver {
 public:
  explicit WebDriver(uint16_t port) : port_(port), origin_("http://127.0.0.1:" + std::to_string(port)) {}

  std::function<void(loadgen::Player&, const std::string&)> on_error;
  std::vector<double>* latencies = nullptr;

  void add(loadgen::Player& player) { connections_.push_back(std::make_unique<Connection>(*this, player)); }

  void connect_all() {
    for (auto& c : connections_) {
      if (!c->started) c->connect();
    }
  }

  void run(Clock::time_point until, const std::function<bool()>& stop = {}) {
    while (Clock::now() < until) {
      io_.restart();
      io_.run_for(1ms);
      Clock::time_point now = Clock::now();
      for (auto& c : connections_) c->tick(now);
      if (stop && stop()) return;
    }
  }

  void drop_all() {
    for (auto& c : connections_) {
      c->failed = true;  // what the closing cancels is no error
      c->drop();
    }
    io_.restart();
    io_.run_for(100ms);
  }

 private:
  struct Connection {
    Connection(WebDriver& d, loadgen::Player& p) : driver(d), player(p), ws(d.io_) {}

    void connect() {
      started = true;
      ws.set_option(websocket::stream_base::decorator(
          [origin = driver.origin_](websocket::request_type& request) { request.set(http::field::origin, origin); }));
      beast::get_lowest_layer(ws).expires_after(10s);
      beast::get_lowest_layer(ws).async_connect(loopback(driver.port_), [this](beast::error_code ec) {
        if (ec) return fail("cannot connect: " + ec.message());
        ws.async_handshake("127.0.0.1:" + std::to_string(driver.port_), "/ws", [this](beast::error_code shaken) {
          if (shaken) return fail("handshake: " + shaken.message());
          beast::get_lowest_layer(ws).expires_never();
          ws.binary(true);
          player.fd = beast::get_lowest_layer(ws).socket().native_handle();
          player.connected(Clock::now());
          read();
        });
      });
    }

    void read() {
      ws.async_read(buffer, [this](beast::error_code ec, size_t) {
        if (ec) return fail("the server closed the connection: " + ec.message());
        std::string bytes = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // The page's terminal answers a cursor position request; its cursor
        // does not move for the host's UTF-8 probe (a character of no width).
        static constexpr std::string_view REQUEST = "\x1b[6n";
        for (size_t at; (at = bytes.find(REQUEST)) != std::string::npos;) {
          bytes.erase(at, REQUEST.size());
          player.out += "\x1b[1;1R";
        }
        std::string error = player.received(bytes.data(), bytes.size(), Clock::now(), driver.latencies);
        if (!error.empty()) return fail(error);
        flush();
        read();
      });
    }

    void tick(Clock::time_point now) {
      if (player.fd < 0) return;
      std::string error = player.tick(now);
      if (!error.empty()) return fail(error);
      flush();
    }

    void flush() {
      if (writing || player.fd < 0 || player.out.empty()) return;
      writing = true;
      sending = std::move(player.out);
      player.out.clear();
      ws.async_write(net::buffer(sending), [this](beast::error_code ec, size_t) {
        writing = false;
        if (ec) return fail("send: " + ec.message());
        flush();
      });
    }

    void drop() {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      if (player.fd >= 0) player.disconnected();
    }

    void fail(const std::string& error) {
      if (failed) return;
      failed = true;
      drop();
      if (driver.on_error) driver.on_error(player, error);
    }

    WebDriver& driver;
    loadgen::Player& player;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::string sending;
    bool started = false, writing = false, failed = false;
  };

  net::io_context io_{1};
  uint16_t port_;
  std::string origin_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

int run() {
  loadgen::raise_file_limit(2 * LINES + 256, "bench_web");
  tv::TempDir root_dir("tarnvale-bench-web");
  const fs::path root = root_dir.path();
  fs::path data = root / "var";
  loadgen::make_accounts(data, CALLERS, PASSWORD);
  // The callers all come from 127.0.0.1: no cap of calls per address here.
  std::ofstream(data / "tarnvale.toml") << "connections_per_address = " << LINES << "\n";

  uint16_t telnet_port = loadgen::free_loopback_port();
  uint16_t web_port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  std::vector<std::string> args{"serve",
                                "--listen",
                                "127.0.0.1:" + std::to_string(telnet_port),
                                "--web",
                                "127.0.0.1:" + std::to_string(web_port),
                                "--data-dir",
                                data.string(),
                                "--lines",
                                std::to_string(LINES)};
  if (!server.start(tv::tarnvale_program().string(), args, root / "serve.log", web_port)) {
    std::fprintf(stderr, "bench_web: the server did not start; see %s\n", (root / "serve.log").c_str());
    root_dir.keep();
    return 1;
  }
  long gzipped = page_bytes(web_port, true);
  long plain = page_bytes(web_port, false);

  const fs::path mcv = data / "quarnell.mcv";
  std::vector<loadgen::Dialogue> dialogues;
  dialogues.reserve(CALLERS);
  for (int i = 0; i < CALLERS; ++i)
    dialogues.push_back(loadgen::tarnvale_dialogue(mcv, loadgen::caller_id(i), PASSWORD));
  std::vector<std::unique_ptr<loadgen::Player>> players;
  for (int i = 0; i < CALLERS; ++i) {
    loadgen::Player::Options options;
    options.user_id = loadgen::caller_id(i);
    options.password = PASSWORD;
    options.moves_per_visit = 20;
    options.think_min = 500ms;
    options.think_max = 1500ms;
    options.answer_timeout = 10s;
    options.utf8 = true;
    options.seed = 5000 + static_cast<uint32_t>(i);
    players.push_back(std::make_unique<loadgen::Player>(dialogues[i], options));
  }

  WebDriver driver(web_port);
  int errors = 0;
  driver.on_error = [&](loadgen::Player& p, const std::string& error) {
    if (++errors <= 5) std::fprintf(stderr, "bench_web: %s: %s\n", p.options().user_id.c_str(), error.c_str());
  };
  std::vector<double> latencies;
  driver.latencies = &latencies;

  // Callers arrive 50 at a time, every 50 ms, and play while the rest come.
  Clock::time_point start = Clock::now();
  for (size_t i = 0; i < players.size(); ++i) {
    driver.add(*players[i]);
    if ((i + 1) % 50 == 0 || i + 1 == players.size()) {
      driver.connect_all();
      driver.run(Clock::now() + 50ms);
    }
  }
  auto playing = [&] {
    return static_cast<int>(
        std::count_if(players.begin(), players.end(), [](auto& p) { return p->fd >= 0 && p->in_game(); }));
  };
  driver.run(start + RAMP_LIMIT, [&] { return playing() == CALLERS; });
  double ramp_s = std::chrono::duration<double>(Clock::now() - start).count();

  latencies.clear();
  Clock::time_point window_start = Clock::now();
  driver.run(window_start + WINDOW);
  double window_s = std::chrono::duration<double>(Clock::now() - window_start).count();
  int callers = playing();
  errors += CALLERS - callers;

  driver.drop_all();
  int status = server.stop();

  std::printf("# %d web callers in %.1f s; %zu play commands in the %.1f s window; server exit status %d\n", callers,
              ramp_s, latencies.size(), window_s, status);
  std::printf("BENCH web_callers %d callers\n", callers);
  std::printf("BENCH web_cmd_p99_ms %.2f ms\n", loadgen::percentile(latencies, 0.99));
  std::printf("BENCH web_cmd_p50_ms %.2f ms\n", loadgen::percentile(latencies, 0.50));
  std::printf("BENCH web_errors %d errors\n", errors);
  std::printf("BENCH web_page_bytes %ld bytes\n", gzipped);
  std::printf("BENCH web_page_plain_bytes %ld bytes\n", plain);
  std::fflush(stdout);

  if (errors != 0) {
    root_dir.keep();
    std::fprintf(stderr, "bench_web: data and server log kept in %s\n", root.c_str());
  }
  return 0;
}

}  // namespace

int main() { return loadgen::run_bench("bench_web", run); }
