// transport.h - one way in for a caller: the bytes between the host and a
// caller's terminal, whatever carries them (a telnet socket, a door's
// standard I/O or inherited socket, the console; SSH and WebSocket later).
//
// A Transport knows nothing of lines, prompts or code pages: it hands the
// caller's typed bytes (its own protocol already taken off: no telnet IAC,
// no SSH or WebSocket framing) to its TransportListener, and sends the
// bytes the caller's Screen made. Everything above it (the line editor,
// the host's dialogue, the Screen) is the same for every transport.
//
// Threading. Every call into a Transport and every callback to its
// listener happens on the event loop's thread (base/event_loop.h). A
// transport that reads its file descriptors itself (telnet, door, console)
// registers them with the loop. A transport whose protocol library runs on
// a thread of its own (libssh, libwebsockets, Beast) derives from
// ThreadedTransport (transports/threaded.h): its protocol thread calls the
// thread-safe deliver_* functions, which queue what happened and write to
// the loop's wake descriptor; the loop thread then drains the queue into
// the listener. Output goes the other way through a bounded queue that the
// protocol thread takes from (take_output) and that counts as queued until
// taken, so back-pressure works the same for every transport.
//
// Output is never written synchronously and never blocks: send() queues,
// and queued_output() says how much still waits. The caller above stops
// reading a caller whose output piles up and hangs up one that does not
// read at all (ServeConfig::max_pending_output).
//
// A transport that already knows who the caller is (SSH authenticates
// during its own protocol) says so in traits().authenticated_user: the
// dialogue then skips its login and goes to the host menu for that account
// (or to sign-up for the user-id "new").
#pragma once

#include "base/address.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace transports {

// What a transport knows of the caller's terminal; empty or 0 when unknown.
struct TerminalInfo {
  std::string type;  // "xterm-256color", "ANSI", ... (telnet TTYPE, SSH pty request, the browser)
  int columns = 0;
  int rows = 0;
};

// What a transport is and does for the layers above it; fixed for its life.
struct TransportTraits {
  // For logs: "telnet", "door", "console", "ssh", "web".
  std::string kind;
  // The host echoes what is typed (telnet with WILL ECHO, SSH, door, the
  // web terminal). false where the terminal echoes by itself (a console in
  // cooked mode).
  bool host_echo = true;
  // Without host echo: the terminal shows each typed line and its line end
  // by itself (a console in cooked mode with echo on), so the caller's
  // screen changes without the host sending anything.
  bool terminal_echo = false;
  // The host may ask the terminal what it is (ESC [ 6 n and the UTF-8
  // probe). false where the settings come from elsewhere (a drop file, the
  // command line).
  bool probe_terminal = true;
  // Where the host does not probe: what the terminal shows, ANSI (and its
  // line characters), and UTF-8 rather than code page 437 (SSH: from the
  // pty's terminal type).
  bool ansi = true;
  bool utf8 = false;
  // A user-id the transport authenticated (SSH): the dialogue skips its
  // login. "new" asks for sign-up.
  std::optional<std::string> authenticated_user;
};

// The caller side of a transport: the events of one connection, each on
// the loop thread.
class TransportListener {
 public:
  virtual ~TransportListener() = default;
  // Bytes the caller typed, in order.
  virtual void transport_input(std::string_view bytes) = 0;
  // The transport finished its own opening (telnet answers or their time
  // limit, the SSH channel with its pty): the host may start talking.
  // Called once, before or after input; a transport without an opening
  // calls it from start().
  virtual void transport_ready() = 0;
  // The terminal's type or size became known or changed (telnet TTYPE and
  // NAWS, an SSH window-change, the browser's resize).
  virtual void transport_terminal(const TerminalInfo& terminal) = 0;
  // The connection is gone (the caller hung up, an error, or close()
  // finished). Nothing follows it; the transport may be destroyed then.
  virtual void transport_closed() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;

  virtual const TransportTraits& traits() const = 0;
  // The peer's address, or the name that stands for it ("door", "console").
  virtual const base::PeerAddress& peer() const = 0;
  // What is known of the terminal so far.
  virtual const TerminalInfo& terminal() const = 0;

  // Starts reading; events go to listener, which must outlive the
  // transport's connection (until transport_closed or destruction).
  virtual void start(TransportListener& listener) = 0;

  // Queues bytes for the caller's terminal, as they are to arrive there.
  virtual void send(std::string_view bytes) = 0;
  // Bytes queued and not yet taken by the connection.
  virtual size_t queued_output() const = 0;
  // While paused no input is read (the kernel's buffers push back on the
  // caller); a hang-up is still noticed.
  virtual void pause_input(bool paused) = 0;

  // Ends the connection: queued output has until flush_by to go out, then
  // the connection is closed and transport_closed is called.
  virtual void close(std::chrono::steady_clock::time_point flush_by) = 0;
  virtual bool closed() const = 0;
};

}  // namespace transports
