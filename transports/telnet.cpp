// telnet.cpp - the telnet transport.
#include "transports/telnet.h"

namespace transports {

TelnetTransport::TelnetTransport(base::EventLoop& loop, Options options, Telnet telnet)
    : StreamTransport(loop, std::move(options)), protocol_(telnet.negotiate), telnet_(telnet) {}

TelnetTransport::~TelnetTransport() { loop().cancel(wait_timer_); }

void TelnetTransport::on_start() {
  if (!telnet_.negotiate) {
    ready();
    return;
  }
  queue_wire(std::exchange(protocol_.output(), {}));
  wait_timer_ = loop().after(telnet_.negotiation_wait, [this] {
    wait_timer_ = 0;
    ready();
  });
}

void TelnetTransport::decode(std::string_view bytes, std::string& data) {
  const bool changed = protocol_.receive(bytes, data);
  if (!protocol_.output().empty()) queue_wire(std::exchange(protocol_.output(), {}));
  if (changed) terminal_changed({protocol_.terminal_type(), protocol_.columns(), protocol_.rows()});
  // A telnet client has settled into character mode once it answered ECHO
  // and SGA; any typed byte ends the wait too.
  if (wait_timer_ != 0 && ((protocol_.answered(TELOPT_ECHO) && protocol_.answered(TELOPT_SGA)) || !data.empty())) {
    loop().cancel(wait_timer_);
    wait_timer_ = 0;
    ready();
  }
}

void TelnetTransport::encode(std::string_view bytes, std::string& wire) {
  protocol_.send(bytes);
  wire.append(protocol_.output());
  protocol_.output().clear();
}

}  // namespace transports
