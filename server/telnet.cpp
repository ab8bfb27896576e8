// telnet.cpp - the telnet codec: libtelnet below, a line editor above.
#include "server/telnet.h"

#include "host/cp437.h"

#include <libtelnet.h>

namespace server {

namespace {

// What we agree to when the client asks: we echo and suppress go-ahead; the
// client may send its terminal type and window size.
const telnet_telopt_t TELOPTS[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

constexpr size_t MAX_NEGOTIATION_EVENTS = 8;
constexpr size_t MAX_TERMINAL_TYPE = 40;
constexpr size_t MAX_ESCAPE_PARAMS = 16;

// A cursor position report's parameters "row;column", both 1..9999.
bool parse_cursor_report(const std::string& params, int& row, int& column) {
  size_t semi = params.find(';');
  if (semi == std::string::npos || semi == 0 || semi + 1 >= params.size()) return false;
  int values[2] = {0, 0};
  std::string_view parts[2] = {std::string_view(params).substr(0, semi), std::string_view(params).substr(semi + 1)};
  for (int i = 0; i < 2; ++i) {
    if (parts[i].size() > 4) return false;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return false;
      values[i] = values[i] * 10 + (c - '0');
    }
  }
  row = values[0];
  column = values[1];
  return true;
}

}  // namespace

struct TelnetCodec::Telnet {
  telnet_t* handle = nullptr;
  ~Telnet() {
    if (handle != nullptr) telnet_free(handle);
  }

  static void on_event(telnet_t* telnet, telnet_event_t* event, void* user_data) {
    auto* codec = static_cast<TelnetCodec*>(user_data);
    switch (event->type) {
      case TELNET_EV_DATA:
        codec->input_.append(event->data.buffer, event->data.size);
        codec->data_received_ += event->data.size;
        break;
      case TELNET_EV_SEND:
        codec->output_.append(event->data.buffer, event->data.size);
        break;
      case TELNET_EV_WILL:
        if (event->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(telnet);
        [[fallthrough]];
      case TELNET_EV_WONT:
      case TELNET_EV_DO:
      case TELNET_EV_DONT:
        if (event->neg.telopt < 64) codec->answered_ |= uint64_t{1} << event->neg.telopt;
        break;
      case TELNET_EV_TTYPE:
        if (event->ttype.cmd == TELNET_TTYPE_IS && event->ttype.name != nullptr) {
          std::string name;
          for (const char* p = event->ttype.name; *p != '\0' && name.size() < MAX_TERMINAL_TYPE; ++p) {
            if (*p > 0x20 && *p < 0x7F) name += *p;
          }
          codec->terminal_type_ = name;
          codec->queue_negotiation_event({TelnetEvent::Kind::TerminalType, name});
        }
        break;
      case TELNET_EV_SUBNEGOTIATION:
        if (event->sub.telopt == TELNET_TELOPT_NAWS && event->sub.size == 4) {
          auto b = reinterpret_cast<const unsigned char*>(event->sub.buffer);
          TelnetEvent size;
          size.kind = TelnetEvent::Kind::WindowSize;
          size.column = b[0] << 8 | b[1];
          size.row = b[2] << 8 | b[3];
          codec->queue_negotiation_event(std::move(size));
        }
        break;
      default:
        // Warnings and errors of a malformed sequence: libtelnet has already
        // dropped it and goes on with the data; nothing else is of use here.
        break;
    }
  }
};

TelnetCodec::TelnetCodec(TelnetOptions options)
    : telnet_(std::make_unique<Telnet>()), echo_(options.echo), encoding_(options.encoding) {
  telnet_->handle = telnet_init(TELOPTS, &Telnet::on_event, 0, this);
  if (telnet_->handle == nullptr) throw std::bad_alloc();
  if (options.negotiate) {
    telnet_negotiate(telnet_->handle, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_->handle, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_->handle, TELNET_DO, TELNET_TELOPT_TTYPE);
    telnet_negotiate(telnet_->handle, TELNET_DO, TELNET_TELOPT_NAWS);
  }
}

TelnetCodec::~TelnetCodec() = default;

void TelnetCodec::receive(std::string_view bytes) {
  if (input_pos_ > 0) {
    input_.erase(0, input_pos_);
    input_pos_ = 0;
  }
  if (!bytes.empty()) telnet_recv(telnet_->handle, bytes.data(), bytes.size());
}

void TelnetCodec::queue_negotiation_event(TelnetEvent event) {
  if (negotiation_events_.size() >= MAX_NEGOTIATION_EVENTS) negotiation_events_.pop_front();
  negotiation_events_.push_back(std::move(event));
}

std::optional<TelnetEvent> TelnetCodec::next_event() {
  if (!negotiation_events_.empty()) {
    TelnetEvent event = std::move(negotiation_events_.front());
    negotiation_events_.pop_front();
    return event;
  }
  while (input_pos_ < input_.size()) {
    auto byte = static_cast<uint8_t>(input_[input_pos_++]);
    if (auto event = take_char(byte)) return event;
  }
  input_.clear();
  input_pos_ = 0;
  return std::nullopt;
}

void TelnetCodec::send_text(std::string_view cp437) {
  if (encoding_ == Encoding::Utf8) {
    send_raw(host::cp437_to_utf8(cp437));
  } else {
    send_raw(cp437);
  }
}

void TelnetCodec::send_raw(std::string_view bytes) {
  if (!bytes.empty()) telnet_send(telnet_->handle, bytes.data(), bytes.size());
}

std::optional<TelnetEvent> TelnetCodec::take_char(uint8_t byte) {
  if (escape_ != Escape::None) return take_escape(byte);
  if (after_cr_) {
    after_cr_ = false;
    if (byte == '\n' || byte == '\0') return std::nullopt;
  }
  if (utf8_remaining_ > 0) {
    if ((byte & 0xC0) == 0x80) {
      utf8_char_ = utf8_char_ << 6 | (byte & 0x3F);
      if (--utf8_remaining_ > 0) return std::nullopt;
      std::optional<uint8_t> mapped = host::unicode_to_cp437(utf8_char_);
      // Characters that map onto control codes (the glyphs of 0x01-0x1F
      // and 0x7F) are not taken as typed characters.
      if (mapped && *mapped >= 0x20 && *mapped != 0x7F) return accept_char(*mapped);
      return std::nullopt;
    }
    utf8_remaining_ = 0;  // broken sequence: dropped; this byte starts afresh
  }

  switch (byte) {
    case '\r':
      after_cr_ = true;
      [[fallthrough]];
    case '\n': {
      if (echo_ != EchoMode::Off) send_raw("\r\n");
      TelnetEvent event{TelnetEvent::Kind::Line, std::move(line_)};
      line_.clear();
      return event;
    }
    case 0x08:
    case 0x7F:
      if (!line_.empty()) {
        line_.pop_back();
        if (echo_ == EchoMode::On) send_raw("\b \b");
      }
      return std::nullopt;
    case 0x1B:
      escape_ = Escape::AfterEsc;
      escape_params_.clear();
      return std::nullopt;
    default:
      break;
  }
  if (byte < 0x20) return std::nullopt;
  if (encoding_ == Encoding::Utf8 && byte >= 0x80) {
    if (byte >= 0xC2 && byte <= 0xDF) {
      utf8_char_ = byte & 0x1F;
      utf8_remaining_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      utf8_char_ = byte & 0x0F;
      utf8_remaining_ = 2;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      utf8_char_ = byte & 0x07;
      utf8_remaining_ = 3;
    }
    return std::nullopt;  // other bytes are not UTF-8 lead bytes
  }
  return accept_char(byte);
}

// Escape sequences from the terminal: function and cursor keys, and the
// answers to our own requests. A control character aborts a sequence and is
// then taken as typed (a lone ESC followed by Enter still ends the line).
std::optional<TelnetEvent> TelnetCodec::take_escape(uint8_t byte) {
  if (byte < 0x20 && byte != 0x1B) {
    escape_ = Escape::None;
    return take_char(byte);
  }
  switch (escape_) {
    case Escape::AfterEsc:
      if (byte == '[') {
        escape_ = Escape::Csi;
      } else if (byte == 'O') {
        escape_ = Escape::Ss3;
      } else if (byte != 0x1B) {
        escape_ = Escape::None;  // ESC and a character (a meta key): both dropped
      }
      return std::nullopt;
    case Escape::Csi:
      if (byte >= 0x20 && byte <= 0x3F) {
        if (escape_params_.size() < MAX_ESCAPE_PARAMS) escape_params_ += static_cast<char>(byte);
        return std::nullopt;
      }
      escape_ = Escape::None;
      if (byte == 'R') {
        TelnetEvent report;
        report.kind = TelnetEvent::Kind::CursorReport;
        if (parse_cursor_report(escape_params_, report.row, report.column)) return report;
      }
      return std::nullopt;
    default:
      escape_ = Escape::None;  // the key of an SS3 sequence
      return std::nullopt;
  }
}

std::optional<TelnetEvent> TelnetCodec::accept_char(uint8_t cp437) {
  if (line_.size() >= MAX_LINE_LENGTH) return std::nullopt;
  line_ += static_cast<char>(cp437);
  if (echo_ == EchoMode::On) send_text(std::string_view(line_).substr(line_.size() - 1));
  return std::nullopt;
}

}  // namespace server
