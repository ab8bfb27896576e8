// app.js - the Tarnvale web terminal: an 80x25 xterm.js terminal whose keys
// go to the host over a WebSocket and whose screen is what the host sends
// back (UTF-8). When the connection goes, the page says so and offers to
// call again.
(function () {
  'use strict';

  const COLUMNS = 80;
  const ROWS = 25;
  // The host takes messages of at most 4096 bytes; a paste goes in pieces.
  const MAX_MESSAGE = 1024;
  const FONT = '"Px437 IBM VGA8", monospace';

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
  const page = { term: null, socket: null, connected: false, calls: 0 };
  window.tarnvale = page;  // for the browser test and the curious

  function showStatus(text, offerReconnect) {
    statusText.textContent = text;
    reconnect.hidden = !offerReconnect;
    status.hidden = false;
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
    page.calls += 1;
    showStatus('Connecting\u2026', false);
    const socket = new WebSocket(socketAddress());
    socket.binaryType = 'arraybuffer';
    page.socket = socket;
    socket.addEventListener('open', () => {
      page.connected = true;
      status.hidden = true;
      term.focus();
    });
    socket.addEventListener('message', (event) => {
      if (typeof event.data === 'string') term.write(event.data);
      else term.write(new Uint8Array(event.data));
    });
    socket.addEventListener('close', () => {
      if (page.socket !== socket) return;
      page.connected = false;
      showStatus('The connection to Tarnvale is lost.', true);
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
      term.reset();
      connect(term);
    });
    connect(term);
  }

  // The terminal measures its cells with the font, so the font comes first.
  document.fonts.load('16px ' + FONT).then(start, start);
})();
