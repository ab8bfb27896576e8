// telnet_client.cpp - the simulated caller's telnet, on libtelnet.
#include "loadgen/telnet_client.h"

#include <libtelnet.h>

#include <new>

namespace loadgen {

namespace {

// We agree to ECHO and SGA from the host, and offer TTYPE and NAWS.
const telnet_telopt_t TELOPTS[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

}  // namespace

// Connects libtelnet's callbacks to the client that owns them. Bytes given to receive() come back
// as events: plain data joins text_, while negotiation answers and typed lines join replies_,
// which the caller of this class has to send. Once the data is in, text_ is searched for cursor
// requests, whose answers take the same way out.
struct TelnetClient::Telnet {
  telnet_t* handle = nullptr;
  TelnetClient* owner = nullptr;
  ~Telnet() {
    // The handle is still null if telnet_init failed and the constructor threw.
    if (handle != nullptr) telnet_free(handle);
  }
  static void on_event(telnet_t* telnet, telnet_event_t* event, void* user_data) {
    auto* self = static_cast<Telnet*>(user_data);
    TelnetClient& c = *self->owner;
    switch (event->type) {
      case TELNET_EV_DATA: c.text_.append(event->data.buffer, event->data.size); break;
      case TELNET_EV_SEND: c.replies_.append(event->data.buffer, event->data.size); break;
      case TELNET_EV_DO:
        if (event->neg.telopt == TELNET_TELOPT_NAWS) {
          // Width and height, each as two bytes with the high byte first: 0, 80 is 80 columns and
          // 0, 24 is 24 rows.
          const char size[] = {0, 80, 0, 24};
          telnet_subnegotiation(telnet, TELNET_TELOPT_NAWS, size, sizeof size);
        }
        break;
      case TELNET_EV_TTYPE:
        if (event->ttype.cmd == TELNET_TTYPE_SEND) telnet_ttype_is(telnet, "ANSI");
        break;
      default: break;
    }
  }
};

TelnetClient::TelnetClient(bool answer_cursor) : telnet_(std::make_unique<Telnet>()), answer_cursor_(answer_cursor) {
  telnet_->owner = this;
  telnet_->handle = telnet_init(TELOPTS, &Telnet::on_event, 0, telnet_.get());
  if (telnet_->handle == nullptr) throw std::bad_alloc();
}

TelnetClient::~TelnetClient() = default;

TelnetClient::TelnetClient(TelnetClient&& other) noexcept
    : telnet_(std::move(other.telnet_)),
      answer_cursor_(other.answer_cursor_),
      text_(std::move(other.text_)),
      replies_(std::move(other.replies_)),
      scanned_(other.scanned_),
      reports_(other.reports_) {
  // libtelnet keeps the address of the Telnet object, which a move leaves in place on the heap;
  // only its way back to the client has to change.
  if (telnet_) telnet_->owner = this;
}

TelnetClient& TelnetClient::operator=(TelnetClient&& other) noexcept {
  if (this == &other) return *this;
  telnet_ = std::move(other.telnet_);
  if (telnet_) telnet_->owner = this;
  answer_cursor_ = other.answer_cursor_;
  text_ = std::move(other.text_);
  replies_ = std::move(other.replies_);
  scanned_ = other.scanned_;
  reports_ = other.reports_;
  return *this;
}

void TelnetClient::receive(const char* data, size_t size) {
  telnet_recv(telnet_->handle, data, size);
  if (answer_cursor_) answer_cursor_requests();
}

void TelnetClient::type(std::string_view text) { telnet_send(telnet_->handle, text.data(), text.size()); }

void TelnetClient::answer_cursor_requests() {
  static constexpr std::string_view request = "\x1b[6n";
  // Steps back three bytes, one less than a request, to catch one split between reads. If 10 bytes
  // were scanned and the last three are ESC [ 6, the search restarts at 7 and matches once the n
  // arrives. A request already answered cannot fit in those three bytes, so it is not answered
  // twice.
  size_t from = scanned_ >= request.size() ? scanned_ - (request.size() - 1) : 0;
  size_t at;
  while ((at = text_.find(request, from)) != std::string::npos) {
    // The column goes 1, 4, 7 as reports_ counts up from 0.
    type("\x1b[1;" + std::to_string(1 + 3 * reports_) + "R");
    ++reports_;
    from = at + request.size();
  }
  scanned_ = text_.size();
}

}  // namespace loadgen
