// loadgen.h - the pieces of a loopback load generator for `tarnvale serve`,
// shared by the telnet benchmark and the server's crash test: starting and
// killing the server process, a minimal telnet client that answers the
// host's terminal detection as a code page 437 ANSI terminal would, and the
// texts of the module's message file that mark the end of an answer.
//
// Header only: every bench/*.cpp is a program of its own, and the crash
// test includes this too. Everything here talks to 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loadgen {

using Clock = std::chrono::steady_clock;

// ---- the server process ----------------------------------------------------

// A port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A non-blocking socket connecting to 127.0.0.1:port; -1 when the kernel
// refuses at once.
inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// `tarnvale serve` as a child process, its output in a log file. The
// destructor ends it (SIGTERM, then SIGKILL) if it still runs.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts program with args; true once port accepts within timeout.
  bool start(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log,
             uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int null = ::open("/dev/null", O_RDONLY);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (null >= 0) ::dup2(null, 0);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      std::string prog = program;
      argv.push_back(prog.data());
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      _exit(127);
    }
    Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (port_open(port)) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGKILL: the process gets no chance to save or close anything.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }

  // SIGTERM, then SIGKILL after the grace time. Returns the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    Clock::time_point deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
      if (!running()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_hard();
    return status_;
  }

  pid_t pid() const { return pid_; }

  // The process's resident set size in kB from /proc; 0 when unknown.
  long rss_kb() const {
    if (pid_ <= 0) return 0;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// ---- message texts -----------------------------------------------------------

// The bytes a message of the message file puts on an ANSI caller's screen
// (line feeds as CR LF, as the host sends them); nullopt when the file has
// no such message. Reads the one-line form `message N = "TEXT"` and the
// block form `message N {` ... `}`; the plain forms are skipped.
inline std::optional<std::string> message_text(const std::filesystem::path& mcv, int number) {
  std::ifstream in(mcv);
  std::string line;
  const std::string one_line = "message " + std::to_string(number) + " = ";
  const std::string block = "message " + std::to_string(number) + " {";
  auto unescape = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c != '\\' || i + 1 == text.size()) {
        out += c;
        continue;
      }
      char e = text[++i];
      switch (e) {
        case 'e': out += '\x1b'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'x':
          if (i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
          }
          break;
        default: out += e; break;
      }
    }
    return out;
  };
  auto terminal_form = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n' || c == '\r') {
        out += "\r\n";
      } else {
        out += c;
      }
    }
    return out;
  };
  while (std::getline(in, line)) {
    if (line.rfind(one_line, 0) == 0) {
      std::string_view rest = std::string_view(line).substr(one_line.size());
      if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
        return terminal_form(unescape(rest.substr(1, rest.size() - 2)));
      }
      return std::nullopt;
    }
    if (line.rfind(block, 0) == 0) {
      std::string text;
      bool first = true;
      while (std::getline(in, line) && line != "}") {
        if (!first) text += '\n';
        text += line;
        first = false;
      }
      return terminal_form(unescape(text));
    }
  }
  return std::nullopt;
}

// The last line of a text (after its last line end), or the whole text:
// what stays on the screen as the prompt, and what marks the end of an
// answer even when the first lines of the message arrive separately.
inline std::string last_line(const std::string& text) {
  size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// The first line of a text that is not empty (ignoring escape sequences'
// share of it), or the whole text: a notice's recognisable start.
inline std::string first_line(const std::string& text) {
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find("\r\n", from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    bool visible = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        while (i < line.size() && !((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= 'a' && line[i] <= 'z'))) ++i;
        continue;
      }
      visible = true;
    }
    if (visible) return line;
    from = end + 2;
  }
  return text;
}

// ---- the telnet client -------------------------------------------------------

// A caller's side of a telnet connection without the socket: the bytes
// read go in, the data (IAC removed) collects in text(), and what the
// terminal answers waits in replies(). It accepts the host's ECHO and SGA,
// offers a terminal type ("ANSI") and a window size of 80x24, refuses every
// other option, and answers a cursor position request (ESC [ 6 n) as a
// code page 437 ANSI terminal: the first report at row 1 column 1, later
// ones three columns on, as the three bytes of the UTF-8 probe the host
// sends in between show as three characters on such a terminal.
class TelnetClient {
 public:
  static constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
  static constexpr uint8_t ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31;

  explicit TelnetClient(bool answer_cursor = true) : answer_cursor_(answer_cursor) {}

  void receive(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) take(static_cast<uint8_t>(data[i]));
    if (answer_cursor_) answer_cursor_requests();
  }

  // Data received and not yet forgotten.
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }
  // Forgets the text up to and including `end` bytes.
  void forget(size_t end) {
    text_.erase(0, end);
    scanned_ = scanned_ > end ? scanned_ - end : 0;
  }
  std::string& replies() { return replies_; }
  int cursor_reports() const { return reports_; }

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };

  void take(uint8_t b) {
    switch (state_) {
      case State::Data:
        if (b == IAC) {
          state_ = State::Iac;
        } else {
          text_ += static_cast<char>(b);
        }
        break;
      case State::Iac:
        if (b == IAC) {
          text_ += static_cast<char>(b);
          state_ = State::Data;
        } else if (b == DO || b == DONT || b == WILL || b == WONT) {
          command_ = b;
          state_ = State::Option;
        } else if (b == SB) {
          sub_.clear();
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // NOP, GA and friends
        }
        break;
      case State::Option:
        negotiate(command_, b);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == IAC) {
          state_ = State::SubIac;
        } else if (sub_.size() < 64) {
          sub_ += static_cast<char>(b);
        }
        break;
      case State::SubIac:
        if (b == SE) {
          subnegotiation();
          state_ = State::Data;
        } else {
          if (sub_.size() < 64) sub_ += static_cast<char>(b);
          state_ = State::Sub;
        }
        break;
    }
  }

  void reply(uint8_t command, uint8_t option) {
    replies_ += static_cast<char>(IAC);
    replies_ += static_cast<char>(command);
    replies_ += static_cast<char>(option);
  }

  void negotiate(uint8_t command, uint8_t option) {
    if (command == DO) {
      if (option == TTYPE || option == NAWS || option == SGA) {
        reply(WILL, option);
        if (option == NAWS) {
          const char size[] = {'\xff', '\xfa', 31, 0, 80, 0, 24, '\xff', '\xf0'};
          replies_.append(size, sizeof size);
        }
      } else {
        reply(WONT, option);
      }
    } else if (command == WILL) {
      reply(option == ECHO || option == SGA ? DO : DONT, option);
    }
    // DONT and WONT need no answer: nothing of ours was on.
  }

  void subnegotiation() {
    if (sub_.size() >= 2 && static_cast<uint8_t>(sub_[0]) == TTYPE && sub_[1] == 1) {  // SEND
      replies_ += "\xff\xfa\x18";
      replies_ += '\0';  // IS
      replies_ += "ANSI\xff\xf0";
    }
  }

  void answer_cursor_requests() {
    static constexpr std::string_view request = "\x1b[6n";
    size_t from = scanned_ >= request.size() ? scanned_ - (request.size() - 1) : 0;
    size_t at;
    while ((at = text_.find(request, from)) != std::string::npos) {
      replies_ += "\x1b[1;" + std::to_string(1 + 3 * reports_) + "R";
      ++reports_;
      from = at + request.size();
    }
    scanned_ = text_.size();
  }

  bool answer_cursor_;
  State state_ = State::Data;
  uint8_t command_ = 0;
  std::string sub_;
  std::string text_;
  std::string replies_;
  size_t scanned_ = 0;
  int reports_ = 0;
};


// ---- a caller that plays --------------------------------------------------------

// What a caller waits for: the host's dialogue up to the module, then the
// module's prompts. Markers are the exact bytes the host sends (see
// message_text); each ends an answer.
struct Dialogue {
  struct Step {
    std::string expect;  // shown by the host
    std::string send;    // then typed (without the line end)
  };
  std::vector<Step> login;    // from connecting to the module's main menu
  std::string menu_prompt;    // the module's main-menu prompt
  std::string play_prompt;    // the play prompt: the end of every play command's answer
  std::string pay_question;   // the payment question's last line
  std::string win_text;       // the first line of the win notice
  std::string poor_text;      // the first line of "you cannot pay"
  std::string resign_question;  // the question after Q, its last line
  std::string resigned_text;    // the first line of "you gave up"
};

// One caller's visit, over and over: log in, enter the module, P (paying
// when asked), `moves` play commands, X back to the menu (or, now and then,
// Q and Y to resign, so that the next game is paid for again), P again, ...
// Every line waits for the answer's end marker before the next is typed,
// after a think time. The owner moves bytes between the socket and the
// player (Driver below) and is told of saves it can rely on.
class Player {
 public:
  enum class Phase { Offline, Login, Menu, Starting, Paying, Playing, Leaving, Resigning, Confirming };

  struct Options {
    std::string user_id;
    std::string password;
    int moves_per_visit = 10;
    int resign_percent = 0;  // of the visits that end by resigning
    std::chrono::milliseconds think_min{50}, think_max{150};
    std::chrono::milliseconds answer_timeout{10000};
    uint32_t seed = 1;
  };

  Player(const Dialogue& dialogue, Options options) : dialogue_(&dialogue), options_(std::move(options)) {
    random_ = options_.seed * 2654435761u + 1;
  }

  // --- the owner's side ------------------------------------------------
  int fd = -1;
  TelnetClient telnet;
  std::string out;  // bytes for the socket

  Phase phase() const { return phase_; }
  const Options& options() const { return options_; }
  // A save that the player knows was made: it left the game (X) and got the
  // menu back, or won. The owner may read the stored record now.
  std::function<void(Player&)> on_saved;
  // The host showed the marker of login step `step` (0: the user-id prompt).
  std::function<void(Player&, size_t step)> on_login_step;
  // A save was asked for and its confirmation has not arrived yet.
  bool save_in_flight() const { return save_in_flight_; }
  int paid_games() const { return paid_; }

  // The connection is up: start the host's dialogue.
  void connected(Clock::time_point now) {
    phase_ = Phase::Login;
    login_step_ = 0;
    telnet = TelnetClient();
    out.clear();
    expect_by_ = now + options_.answer_timeout;
    waiting_ = true;
    send_at_ = {};
    save_in_flight_ = false;  // the owner has judged the one before the break
  }
  // The connection is gone (server killed): nothing is in flight any more
  // but a save asked for stays unconfirmed.
  void disconnected() {
    phase_ = Phase::Offline;
    fd = -1;
    send_at_ = {};
  }

  // New bytes from the socket. Returns an error text when the dialogue went
  // wrong, empty otherwise. Latencies of play commands go to `latencies`.
  std::string received(const char* data, size_t size, Clock::time_point now, std::vector<double>* latencies) {
    telnet.receive(data, size);
    out += telnet.replies();
    telnet.replies().clear();
    return advance(now, latencies);
  }

  // Timers: a think time that ended, an answer that is late.
  std::string tick(Clock::time_point now) {
    if (phase_ == Phase::Offline) return {};
    if (send_at_ != Clock::time_point{} && now >= send_at_) {
      send_at_ = {};
      out += pending_line_ + "\r\n";
      sent_at_ = now;
      expect_by_ = now + options_.answer_timeout;
      waiting_ = true;
    }
    if (waiting_ && now > expect_by_) {
      waiting_ = false;
      return "no answer within " + std::to_string(options_.answer_timeout.count()) + " ms in phase " +
             std::to_string(static_cast<int>(phase_)) + " after \"" + pending_line_ + "\"; last text: " +
             printable(telnet.text().substr(telnet.text().size() > 300 ? telnet.text().size() - 300 : 0));
    }
    return {};
  }

  Clock::time_point next_timer() const {
    if (send_at_ != Clock::time_point{}) return send_at_;
    return waiting_ ? expect_by_ : Clock::time_point::max();
  }

  static std::string printable(const std::string& text) {
    std::string s;
    for (unsigned char c : text) {
      if (c == 0x1b) {
        s += "\\e";
      } else if (c == '\r') {
        s += "\\r";
      } else if (c == '\n') {
        s += "\\n";
      } else if (c < 0x20 || c >= 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        s += hex;
      } else {
        s += static_cast<char>(c);
      }
    }
    return s;
  }

 private:
  uint32_t next_random() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return random_;
  }

  // Types `line` after a think time.
  void type_later(std::string line, Clock::time_point now) {
    pending_line_ = std::move(line);
    auto span = (options_.think_max - options_.think_min).count();
    auto think = options_.think_min + std::chrono::milliseconds(span > 0 ? next_random() % (span + 1) : 0);
    send_at_ = now + think;
    waiting_ = false;
  }

  // Where a marker ends in the text, or npos.
  size_t found(const std::string& marker) const {
    if (marker.empty()) return std::string::npos;
    size_t at = telnet.text().find(marker);
    return at == std::string::npos ? at : at + marker.size();
  }

  std::string play_command() {
    static const char* const fixed[] = {"R", "A", "U"};
    uint32_t r = next_random() % 100;
    char a = static_cast<char>('0' + next_random() % 10), b = static_cast<char>('0' + next_random() % 10);
    if (r < 10) return fixed[0];
    if (r < 15) return fixed[1];
    if (r < 25) return fixed[2];
    if (r < 65) return std::string{a, ' ', b};
    if (r < 75) return std::string{a, ' ', 'T'};
    if (r < 85) return std::string{'T', ' ', b};
    return std::string{a, ' ', 'A'};
  }

  std::string advance(Clock::time_point now, std::vector<double>* latencies) {
    for (;;) {
      if (phase_ == Phase::Login) {
        if (login_step_ >= dialogue_->login.size()) {
          phase_ = Phase::Menu;
          continue;
        }
        size_t end = found(dialogue_->login[login_step_].expect);
        if (end == std::string::npos) return {};
        telnet.forget(end);
        if (on_login_step) on_login_step(*this, login_step_);
        type_later(dialogue_->login[login_step_].send, now);
        ++login_step_;
        if (login_step_ == dialogue_->login.size()) phase_ = Phase::Menu;
        return {};
      }
      if (send_at_ != Clock::time_point{}) return {};  // a line is about to be typed
      switch (phase_) {
        case Phase::Menu: {
          size_t end = found(dialogue_->menu_prompt);
          if (end == std::string::npos) return {};
          telnet.forget(end);
          start_visit(now);
          return {};
        }
        case Phase::Starting:
        case Phase::Paying: {
          size_t play = found(dialogue_->play_prompt), pay = found(dialogue_->pay_question);
          size_t poor = found(dialogue_->poor_text);
          if (poor != std::string::npos) return "the module says the caller cannot pay";
          if (pay != std::string::npos && (play == std::string::npos || pay < play) && phase_ == Phase::Starting) {
            telnet.forget(pay);
            phase_ = Phase::Paying;
            save_in_flight_ = true;  // paying saves the paid deal
            type_later("Y", now);
            return {};
          }
          if (play == std::string::npos) return {};
          telnet.forget(play);
          if (phase_ == Phase::Paying) {
            ++paid_;
            confirm_save();
          }
          phase_ = Phase::Playing;
          next_play_command(now);
          return {};
        }
        case Phase::Playing: {
          size_t end = found(dialogue_->play_prompt);
          if (end == std::string::npos) return {};
          if (latencies != nullptr && measure_) {
            latencies->push_back(std::chrono::duration<double, std::milli>(now - sent_at_).count());
          }
          bool won = found(dialogue_->win_text) != std::string::npos;
          telnet.forget(end);
          waiting_ = false;
          if (won) {
            // The win is saved before its notice; the caller is at the menu.
            confirm_save();
            start_visit(now);
            return {};
          }
          next_play_command(now);
          return {};
        }
        case Phase::Resigning: {
          size_t end = found(dialogue_->resign_question);
          if (end == std::string::npos) return {};
          telnet.forget(end);
          phase_ = Phase::Confirming;
          save_in_flight_ = true;
          type_later("Y", now);
          return {};
        }
        case Phase::Confirming: {
          size_t end = found(dialogue_->resigned_text);
          if (end == std::string::npos) return {};
          telnet.forget(end);
          waiting_ = false;
          // Resigning saved the new deal; the caller is at the menu.
          confirm_save();
          start_visit(now);
          return {};
        }
        case Phase::Leaving: {
          size_t end = found(dialogue_->menu_prompt);
          if (end == std::string::npos) return {};
          telnet.forget(end);
          waiting_ = false;
          confirm_save();
          start_visit(now);
          return {};
        }
        default:
          return {};
      }
    }
  }

  // At the menu: start or resume a game with a fresh number of moves.
  void start_visit(Clock::time_point now) {
    moves_left_ = options_.moves_per_visit;
    phase_ = Phase::Starting;
    type_later("P", now);
  }

  void next_play_command(Clock::time_point now) {
    if (moves_left_-- > 0) {
      measure_ = true;
      type_later(play_command(), now);
    } else if (static_cast<int>(next_random() % 100) < options_.resign_percent) {
      measure_ = false;
      phase_ = Phase::Resigning;
      type_later("Q", now);
    } else {
      measure_ = false;
      phase_ = Phase::Leaving;
      save_in_flight_ = true;
      type_later("X", now);
    }
  }

  void confirm_save() {
    save_in_flight_ = false;
    if (on_saved) on_saved(*this);
  }

  const Dialogue* dialogue_;
  Options options_;
  Phase phase_ = Phase::Offline;
  size_t login_step_ = 0;
  int moves_left_ = 0;
  int paid_ = 0;
  bool save_in_flight_ = false;
  bool measure_ = false;
  bool waiting_ = false;
  std::string pending_line_;
  Clock::time_point send_at_{}, sent_at_{}, expect_by_{};
  uint32_t random_;
};

// The dialogue of the telnet host and the Tarnvale module for one caller
// with an account: the host's login, its menu key P, then the module's
// prompts as the data directory's message file words them. Throws when the
// message file lacks one of them.
inline Dialogue tarnvale_dialogue(const std::filesystem::path& mcv, const std::string& user_id,
                                  const std::string& password) {
  auto message = [&](int number) {
    std::optional<std::string> text = message_text(mcv, number);
    if (!text || text->empty()) throw std::runtime_error(mcv.string() + ": no message " + std::to_string(number));
    return *text;
  };
  // A marker stops before the message's first conversion: what the module
  // puts there varies.
  auto fixed_part = [](std::string text) { return text.substr(0, text.find('%')); };
  Dialogue d;
  d.login = {{"User-id: ", user_id}, {"Password: ", password}, {"Your choice: ", "P"}};
  d.menu_prompt = fixed_part(last_line(message(32)));
  d.play_prompt = fixed_part(last_line(message(41)));
  d.pay_question = fixed_part(last_line(message(35)));
  d.win_text = fixed_part(first_line(message(51)));
  d.poor_text = fixed_part(first_line(message(37)));
  d.resign_question = fixed_part(last_line(message(53)));
  d.resigned_text = fixed_part(first_line(message(55)));
  for (const std::string* marker : {&d.menu_prompt, &d.play_prompt, &d.pay_question, &d.win_text, &d.poor_text,
                                    &d.resign_question, &d.resigned_text}) {
    if (marker->empty()) throw std::runtime_error(mcv.string() + ": a prompt begins with a conversion");
  }
  return d;
}

// ---- the event loop ---------------------------------------------------------------

// Moves bytes between players and their sockets with epoll, one thread,
// and runs their timers. Errors (a dialogue gone wrong, a late answer, a
// connection lost while the server should be up) go to on_error.
class Driver {
 public:
  explicit Driver(uint16_t port) : port_(port), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
  }
  ~Driver() {
    drop_all();
    ::close(epoll_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  std::function<void(Player&, const std::string&)> on_error;
  std::vector<double>* latencies = nullptr;  // play commands' answer times, ms

  void add(Player& player) { players_.push_back(&player); }
  const std::vector<Player*>& players() const { return players_; }

  // Connects every player that is offline.
  void connect_all() {
    for (Player* p : players_) {
      if (p->fd < 0) connect(*p);
    }
  }

  // Closes every connection (after the server was killed).
  void drop_all() {
    for (Player* p : players_) {
      if (p->fd >= 0) {
        ::close(p->fd);
        p->disconnected();
      }
    }
  }

  size_t connected() const {
    size_t n = 0;
    for (const Player* p : players_) n += p->fd >= 0;
    return n;
  }

  // Runs until `until` or until stop() returns true (checked every few ms).
  void run(Clock::time_point until, const std::function<bool()>& stop = {}) {
    epoll_event events[256];
    Clock::time_point next_scan = Clock::now();
    while (Clock::now() < until) {
      int n = ::epoll_wait(epoll_, events, 256, 1);
      Clock::time_point now = Clock::now();
      for (int i = 0; i < n; ++i) {
        Player& p = *static_cast<Player*>(events[i].data.ptr);
        if (p.fd < 0) continue;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) read_from(p, now);
        if (p.fd >= 0) write_to(p);
      }
      if (now >= next_scan) {
        for (Player* p : players_) {
          if (p->fd < 0) continue;
          std::string error = p->tick(now);
          if (!error.empty()) fail(*p, error);
          if (p->fd >= 0 && !p->out.empty()) write_to(*p);
        }
        next_scan = now + std::chrono::milliseconds(1);
        if (stop && stop()) return;
      }
    }
  }

 private:
  void connect(Player& p) {
    int fd = connect_loopback(port_);
    if (fd < 0) {
      fail(p, "cannot connect");
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &p;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      fail(p, "epoll_ctl failed");
      return;
    }
    p.fd = fd;
    p.connected(Clock::now());
  }

  void read_from(Player& p, Clock::time_point now) {
    char buffer[16384];
    for (;;) {
      ssize_t got = ::recv(p.fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        std::string error = p.received(buffer, static_cast<size_t>(got), now, latencies);
        if (!error.empty()) {
          fail(p, error);
          return;
        }
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0 && errno == EINTR) continue;
      fail(p, got == 0 ? "the server closed the connection" : std::string("recv: ") + std::strerror(errno));
      return;
    }
  }

  void write_to(Player& p) {
    while (!p.out.empty()) {
      ssize_t sent = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        p.out.erase(0, static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (sent < 0 && errno == EINTR) continue;
      fail(p, std::string("send: ") + std::strerror(errno));
      return;
    }
  }

  void fail(Player& p, const std::string& error) {
    if (p.fd >= 0) {
      ::close(p.fd);
      p.disconnected();
    }
    if (on_error) on_error(p, error);
  }

  uint16_t port_;
  int epoll_;
  std::vector<Player*> players_;
};

}  // namespace loadgen
