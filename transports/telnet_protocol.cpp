// telnet_protocol.cpp - libtelnet below a byte stream.
#include "transports/telnet_protocol.h"

#include <libtelnet.h>

#include <new>

namespace transports {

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

constexpr size_t MAX_TERMINAL_TYPE = 40;

}  // namespace

// Nested in TelnetProtocol so that its static callback can reach the private members.
struct TelnetProtocol::Telnet {
  telnet_t* handle = nullptr;
  ~Telnet() {
    if (handle != nullptr) telnet_free(handle);
  }

  // libtelnet calls this synchronously from within telnet_recv, telnet_send and telnet_negotiate,
  // so its effects are in place when those return.
  static void on_event(telnet_t* telnet, telnet_event_t* event, void* user_data) {
    auto* self = static_cast<TelnetProtocol*>(user_data);
    switch (event->type) {
      case TELNET_EV_DATA:
        if (self->data_) self->data_->append(event->data.buffer, event->data.size);
        break;
      case TELNET_EV_SEND: self->output_.append(event->data.buffer, event->data.size); break;
      case TELNET_EV_WILL:
        // The client agrees to report its terminal type, so the name is asked for now; the
        // agreement then falls through to be recorded as an answer.
        if (event->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(telnet);
        [[fallthrough]];
      case TELNET_EV_WONT:
      case TELNET_EV_DO:
      case TELNET_EV_DONT:
        // A refusal counts as an answer too. ECHO (1) sets bit value 2 and SGA (3) sets 8, so both
        // give 10. The bound keeps the shift within the 64-bit mask.
        if (event->neg.telopt < 64) self->answered_ |= uint64_t{1} << event->neg.telopt;
        break;
      case TELNET_EV_TTYPE:
        if (event->ttype.cmd == TELNET_TTYPE_IS && event->ttype.name != nullptr) {
          std::string name;
          // The limit counts kept characters only; spaces, control and non-ASCII bytes are
          // skipped.
          for (const char* p = event->ttype.name; *p != '\0' && name.size() < MAX_TERMINAL_TYPE; ++p) {
            if (*p > 0x20 && *p < 0x7F) name += *p;
          }
          self->terminal_type_ = name;
          self->changed_ = true;
        }
        break;
      case TELNET_EV_SUBNEGOTIATION:
        if (event->sub.telopt == TELNET_TELOPT_NAWS && event->sub.size == 4) {
          auto b = reinterpret_cast<const unsigned char*>(event->sub.buffer);
          // Each size is two bytes, high byte first: 0, 80, 0, 24 gives 80 columns and 24 rows.
          self->columns_ = b[0] << 8 | b[1];
          self->rows_ = b[2] << 8 | b[3];
          self->changed_ = true;
        }
        break;
      default:
        // Warnings and errors of a malformed sequence: libtelnet has already
        // dropped it and goes on with the data; nothing else is of use here.
        break;
    }
  }
};

TelnetProtocol::TelnetProtocol(bool negotiate) : telnet_(std::make_unique<Telnet>()) {
  // libtelnet keeps this pointer for its callbacks, so the object must stay at its address.
  telnet_->handle = telnet_init(TELOPTS, &Telnet::on_event, 0, this);
  if (telnet_->handle == nullptr) throw std::bad_alloc();
  if (negotiate) {
    telnet_negotiate(telnet_->handle, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_->handle, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_->handle, TELNET_DO, TELNET_TELOPT_TTYPE);
    telnet_negotiate(telnet_->handle, TELNET_DO, TELNET_TELOPT_NAWS);
  }
}

// Defined here because unique_ptr needs the complete Telnet type to delete it.
TelnetProtocol::~TelnetProtocol() = default;

bool TelnetProtocol::receive(std::string_view bytes, std::string& data) {
  changed_ = false;
  // Lent for this call only; cleared below so that no later event writes to the caller's string.
  data_ = &data;
  if (!bytes.empty()) telnet_recv(telnet_->handle, bytes.data(), bytes.size());
  data_ = nullptr;
  return changed_;
}

void TelnetProtocol::send(std::string_view bytes) {
  if (!bytes.empty()) telnet_send(telnet_->handle, bytes.data(), bytes.size());
}

}  // namespace transports
