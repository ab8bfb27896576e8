// player.h - one simulated caller's visits: the host's dialogue, then
// Tarnvale's menu and play commands, each line typed after a think time
// once the answer to the one before is complete.
//
// The caller reads its terminal's screen (libvterm), not the bytes: a host
// that sends only what changed on the screen leaves out a prompt that is
// there already. An answer is complete when the terminal waits for input
// again: bytes have come since the line was typed, and the text left of the
// cursor ends with the prompt that the phase expects (the typed echo is
// gone from the prompt's row).
#pragma once

#include "loadgen/dialogue.h"
#include "loadgen/loopback.h"
#include "loadgen/telnet_client.h"
#include "testkit/screen.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace loadgen {

// One caller's visit, over and over: log in, enter the module, P (paying
// when asked), `moves` play commands, X back to the menu (or, now and then,
// Q and Y to resign, so that the next game is paid for again), P again, ...
// Every line waits for the answer's prompt before the next is typed,
// after a think time. The owner moves bytes between the socket and the
// player (Driver below) and is told of saves it can rely on.
class Player {
 public:
  enum class Phase { Offline, Login, Menu, Starting, Paying, Playing, Leaving, Resigning, Confirming, Idle };

  struct Options {
    std::string user_id;
    std::string password;
    int moves_per_visit = 10;
    int resign_percent = 0;  // of the visits that end by resigning
    std::chrono::milliseconds think_min{50}, think_max{150};
    std::chrono::milliseconds answer_timeout{10000};
    uint32_t seed = 1;
    // Logs in, reaches Tarnvale's menu and then only stays on the line.
    bool stay_idle = false;
    // The host sends UTF-8 (SSH, web) rather than code page 437.
    bool utf8 = false;
    // Stays at the user-id prompt without logging in.
    bool stay_at_user_id = false;
    // The loopback address the caller calls from (127.0.X.Y); empty for
    // 127.0.0.1.
    std::string source_address;
  };

  Player(const Dialogue& dialogue, Options options) : dialogue_(&dialogue), options_(std::move(options)) {
    random_ = options_.seed * 2654435761u + 1;
  }

  // --- the owner's side ------------------------------------------------
  int fd = -1;
  TelnetClient telnet;
  std::string out;  // bytes for the socket

  Phase phase() const { return phase_; }
  // Somewhere in a game: playing, paying, starting or leaving for the menu.
  bool in_game() const {
    return phase_ == Phase::Playing || phase_ == Phase::Leaving || phase_ == Phase::Starting || phase_ == Phase::Paying;
  }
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
    screen_ = std::make_unique<tv::Screen>();
    answered_ = false;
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
    std::string& text = telnet.text();
    if (options_.utf8) screen_->feed_utf8(text);
    else screen_->feed(text);
    // The telnet client answers the host's cursor position requests.
    screen_->take_replies();
    // What came last, kept for the error texts only.
    tail_ += text;
    if (tail_.size() > 300) tail_.erase(0, tail_.size() - 300);
    telnet.forget(text.size());
    answered_ = true;
    return advance(now, latencies);
  }

  // Timers: a think time that ended, an answer that is late.
  std::string tick(Clock::time_point now) {
    if (phase_ == Phase::Offline) return {};
    if (send_at_ != Clock::time_point{} && now >= send_at_) {
      send_at_ = {};
      telnet.type(pending_line_ + "\r\n");
      out += telnet.replies();
      telnet.replies().clear();
      answered_ = false;
      sent_at_ = now;
      expect_by_ = now + options_.answer_timeout;
      waiting_ = true;
    }
    if (waiting_ && now > expect_by_) {
      waiting_ = false;
      return "no answer within " + std::to_string(options_.answer_timeout.count()) + " ms in phase " +
             std::to_string(static_cast<int>(phase_)) + " after \"" + pending_line_ + "\"; cursor row: \"" +
             screen_->row_text(screen_->cursor_row()) + "\"; last bytes: " + printable(tail_);
    }
    return {};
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

  // Whether the terminal waits for input after `prompt`: an answer has
  // come since the last line was typed, and the text left of the cursor on
  // its row ends with the prompt.
  bool at_prompt(const std::string& prompt) const {
    if (!answered_ || prompt.empty()) return false;
    const int column = screen_->cursor_column();
    if (column <= 1) return false;
    const std::string before = screen_->row_text(screen_->cursor_row(), 1, column - 1);
    return before.size() >= prompt.size() && before.compare(before.size() - prompt.size(), prompt.size(), prompt) == 0;
  }
  bool shows(const std::string& text) const { return screen_->shows(text); }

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
    if (phase_ == Phase::Login) {
      if (login_step_ >= dialogue_->login.size()) {
        phase_ = Phase::Menu;
      } else {
        if (!at_prompt(dialogue_->login[login_step_].expect)) return {};
        if (on_login_step) on_login_step(*this, login_step_);
        if (login_step_ == 0 && options_.stay_at_user_id) {
          waiting_ = false;
          phase_ = Phase::Idle;
          return {};
        }
        type_later(dialogue_->login[login_step_].send, now);
        ++login_step_;
        if (login_step_ == dialogue_->login.size()) phase_ = Phase::Menu;
        return {};
      }
    }
    if (send_at_ != Clock::time_point{}) return {};  // a line is about to be typed
    switch (phase_) {
      case Phase::Menu:
        if (!at_prompt(dialogue_->menu_prompt)) return {};
        if (options_.stay_idle) {
          waiting_ = false;
          phase_ = Phase::Idle;
          return {};
        }
        start_visit(now);
        return {};
      case Phase::Starting:
      case Phase::Paying:
        if (phase_ == Phase::Starting && at_prompt(dialogue_->pay_question)) {
          record(now, latencies);  // the answer to P
          phase_ = Phase::Paying;
          save_in_flight_ = true;  // paying saves the paid deal
          type_later("Y", now);
          return {};
        }
        if (at_prompt(dialogue_->menu_prompt)) {
          if (shows(dialogue_->poor_text)) return "the module says the caller cannot pay";
          if (phase_ == Phase::Starting && shows(dialogue_->win_text)) {
            // Automatic play at the start won the game kept on the board:
            // the win is saved before its notice, and the caller is at the
            // menu again.
            record(now, latencies);
            confirm_save();
            start_visit(now);
            return {};
          }
          return "back at the menu without a game";
        }
        if (!at_prompt(dialogue_->play_prompt)) return {};
        if (phase_ == Phase::Starting) record(now, latencies);  // P went on with a game
        if (phase_ == Phase::Paying) {
          ++paid_;
          confirm_save();
        }
        phase_ = Phase::Playing;
        next_play_command(now);
        return {};
      case Phase::Playing:
        if (at_prompt(dialogue_->play_prompt)) {
          record(now, latencies);
          waiting_ = false;
          next_play_command(now);
          return {};
        }
        if (!at_prompt(dialogue_->menu_prompt)) return {};
        record(now, latencies);
        waiting_ = false;
        if (!shows(dialogue_->win_text)) return "back at the menu during play";
        // The win is saved before its notice; the caller is at the menu.
        confirm_save();
        start_visit(now);
        return {};
      case Phase::Resigning:
        if (!at_prompt(dialogue_->resign_question)) return {};
        phase_ = Phase::Confirming;
        save_in_flight_ = true;
        type_later("Y", now);
        return {};
      case Phase::Confirming:
        if (!at_prompt(dialogue_->menu_prompt) || !shows(dialogue_->resigned_text)) return {};
        waiting_ = false;
        // Resigning saved the new deal; the caller is at the menu.
        confirm_save();
        start_visit(now);
        return {};
      case Phase::Leaving:
        if (!at_prompt(dialogue_->menu_prompt)) return {};
        record(now, latencies);  // the answer to X
        waiting_ = false;
        confirm_save();
        start_visit(now);
        return {};
      default: return {};
    }
  }

  // The time from the line typed to its answer's end, for a timed command
  // (play commands, P and X); once per command.
  void record(Clock::time_point now, std::vector<double>* latencies) {
    if (latencies != nullptr && measure_) {
      latencies->push_back(std::chrono::duration<double, std::milli>(now - sent_at_).count());
    }
    measure_ = false;
  }

  // At the menu: start or resume a game with a fresh number of moves.
  void start_visit(Clock::time_point now) {
    measure_ = true;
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
      measure_ = true;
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
  std::unique_ptr<tv::Screen> screen_ = std::make_unique<tv::Screen>();
  bool answered_ = false;  // bytes came since the last line was typed
  std::string tail_;
};

}  // namespace loadgen
