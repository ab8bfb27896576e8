// app.js - the Tarnvale web terminal: an 80x25 xterm.js terminal whose keys
// go to the host over a WebSocket and whose screen is what the host sends
// back (UTF-8). When the connection goes, the last screen stays and the
// page calls again by itself, waiting longer after each call that fails
// (1, 2, 4, ... up to 30 seconds) and saying what it is doing; its button
// calls at once. A call the host ended itself (the caller said goodbye, or
// was hung up) is not made again unless the caller asks.
(function () {
  'use strict';

  const COLUMNS = 80;
  const ROWS = 25;
  // The host takes messages of at most 4096 bytes; a paste goes in pieces.
  const MAX_MESSAGE = 1024;
  const FONT = '"Px437 IBM VGA8", monospace';
  // Seconds before each new call after a lost connection.
  const FIRST_WAIT = 1;
  const LONGEST_WAIT = 30;
  // Close codes of a call the host ended on purpose: no new call by itself.
  const ENDED_BY_HOST = 1000;

  // The colours of a VGA text screen.
  const THEME = {
    background: '#000000', foreground: '#aaaaaa', cursor: '#aaaaaa',
    black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
    blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
    brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55', brightYellow: '#ffff55',
    brightBlue: '#5555ff', brightMagenta: '#ff55ff', brightCyan: '#55ffff', brightWhite: '#ffffff',
  };

  const status = document.getElementById('status');
  const statusText = document.getElementById('status-text');
  const reconnect = document.getElementById('reconnect');
  const page = { term: null, socket: null, connected: false, calls: 0, wait: FIRST_WAIT, timer: null };
  window.tarnvale = page;  // for the browser test and the curious

  function showStatus(text, button) {
    statusText.textContent = text;
    reconnect.hidden = !button;
    if (button) reconnect.textContent = button;
    status.hidden = false;
  }

  // The next call in page.wait seconds, counted down on the status line.
  function callAgainLater(term, why) {
    let left = page.wait;
    page.wait = Math.min(page.wait * 2, LONGEST_WAIT);
    const tick = () => {
      if (left <= 0) {
        page.timer = null;
        connect(term);
        return;
      }
      showStatus(`${why}; trying again in ${left} s.`, 'Try now');
      left -= 1;
      page.timer = setTimeout(tick, 1000);
    };
    tick();
  }

  // The largest whole font size at which all 80x25 cells fit the window.
  function fitToWindow(term, fit) {
    for (let size = 48; size >= 6; size -= 1) {
      term.options.fontSize = size;
      const proposed = fit.proposeDimensions();
      if (proposed && proposed.cols >= COLUMNS && proposed.rows >= ROWS) break;
    }
    if (term.cols !== COLUMNS || term.rows !== ROWS) term.resize(COLUMNS, ROWS);
  }

  function socketAddress() {
    const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + window.location.host + '/ws';
  }

  function connect(term) {
    if (page.timer) clearTimeout(page.timer);
    page.timer = null;
    page.calls += 1;
    showStatus(page.calls === 1 ? 'Connecting\u2026' : 'Calling Tarnvale again\u2026', null);
    const socket = new WebSocket(socketAddress());
    socket.binaryType = 'arraybuffer';
    page.socket = socket;
    let opened = false;
    socket.addEventListener('open', () => {
      opened = true;
      page.connected = true;
      page.wait = FIRST_WAIT;
      status.hidden = true;
      // A new call: the last one's screen goes only now.
      if (page.calls > 1) term.reset();
      term.focus();
    });
    socket.addEventListener('message', (event) => {
      if (typeof event.data === 'string') term.write(event.data);
      else term.write(new Uint8Array(event.data));
    });
    socket.addEventListener('close', (event) => {
      if (page.socket !== socket) return;
      page.connected = false;
      if (opened && event.code === ENDED_BY_HOST) {
        showStatus('The call has ended.', 'Call again');
        return;
      }
      // A reason the host gave (all lines busy, the system going down),
      // else what the page can tell.
      const why = event.reason || (opened ? 'The connection to Tarnvale is lost' : 'Tarnvale is not answering');
      callAgainLater(term, why);
    });
  }

  function start() {
    const term = new Terminal({
      cols: COLUMNS,
      rows: ROWS,
      fontFamily: FONT,
      fontSize: 16,
      lineHeight: 1,
      letterSpacing: 0,
      scrollback: 0,
      cursorBlink: true,
      cursorStyle: 'underline',
      theme: THEME,
      allowProposedApi: false,
    });
    const fit = new FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(document.getElementById('terminal'));
    page.term = term;
    fitToWindow(term, fit);
    window.addEventListener('resize', () => fitToWindow(term, fit));

    const encoder = new TextEncoder();
    term.onData((data) => {
      if (!page.socket || page.socket.readyState !== WebSocket.OPEN) return;
      const bytes = encoder.encode(data);
      for (let at = 0; at < bytes.length; at += MAX_MESSAGE) page.socket.send(bytes.subarray(at, at + MAX_MESSAGE));
    });

    reconnect.addEventListener('click', () => {
      if (page.connected) return;
      page.wait = FIRST_WAIT;
      connect(term);
    });
    connect(term);
  }

  // The links to the public pages (standings, winners), where the host
  // serves them: all of them or none, by the host's web_public.
  fetch('winners', { method: 'HEAD' }).then((answer) => {
    if (answer.ok) document.getElementById('links').hidden = false;
  }, () => {});

  // The terminal measures its cells with the font, so the font comes first.
  document.fonts.load('16px ' + FONT).then(start, start);
})();
