// The daemon's WebSocket protocol: one JSON object per message. Requests
// carry an action and a message_id; replies echo the message_id with a
// status ("success", "pending", "rejected" or "error"); notifications carry
// an event and data and no message_id. The first message of a connection
// is {"version": ...}.

// How long a request may wait for its reply before the console gives up on
// it. Long work is never waited for: it answers "pending" at once.
const REPLY_TIMEOUT_MS = 60000;

// A refused or failed request, with the text to show the operator.
export class RequestError extends Error {
  constructor(text, status) {
    super(text);
    this.status = status;
  }
}

export class Connection {
  constructor(url) {
    this.url = url;
    this.socket = null;
    this.version = '';
    this.nextMessageId = 1;
    this.waiting = new Map();  // message_id -> {resolve, reject, timer}
    this.handlers = { notification: [], close: [] };
  }

  // Opens the socket; resolves once the daemon has sent its version.
  open() {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(this.url);
      let greeted = false;
      socket.onmessage = (message) => {
        const payload = parse(message.data);
        if (!payload) return;
        if (!greeted && 'version' in payload) {
          greeted = true;
          this.version = payload.version;
          resolve();
          return;
        }
        this.dispatch(payload);
      };
      socket.onclose = () => {
        if (this.socket === socket) this.socket = null;
        this.failWaiting('The connection to the daemon was lost.');
        if (greeted) this.emit('close');
        else reject(new RequestError(`Cannot reach the daemon at ${this.url}.`, 'closed'));
      };
      this.socket = socket;
    });
  }

  get isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  close() {
    if (this.socket) this.socket.close();
  }

  // handler(event, data) for every notification; handler() when an open
  // connection closes.
  on(kind, handler) {
    this.handlers[kind].push(handler);
  }

  // Sends a request without waiting for a reply (for actions that have
  // none, such as "logout"). Returns its message_id.
  send(action, params = {}) {
    if (!this.isOpen) throw new RequestError('Not connected to the daemon.', 'closed');
    const messageId = this.nextMessageId++;
    this.socket.send(JSON.stringify({ ...params, action, message_id: messageId }));
    return messageId;
  }

  // Sends a request and resolves with its reply object, whatever its status.
  // The promise's messageId names the request for forget().
  ask(action, params = {}) {
    const messageId = this.send(action, params);
    const reply = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(messageId);
        reject(new RequestError(`The daemon did not answer "${action}".`, 'timeout'));
      }, REPLY_TIMEOUT_MS);
      this.waiting.set(messageId, { resolve, reject, timer });
    });
    reply.messageId = messageId;
    return reply;
  }

  // Sends a request and resolves with its data when it succeeded or is
  // pending; a refusal or an error rejects with a RequestError whose text
  // is the daemon's own, or `refusedText` for a bare refusal.
  async call(action, params = {}, refusedText = 'Refused: your account may not do this.') {
    const reply = await this.ask(action, params);
    if (reply.status === 'error') throw new RequestError(reply.message || 'The daemon reported an error.', 'error');
    if (reply.status === 'rejected') throw new RequestError(refusedText, 'rejected');
    return reply.data;
  }

  // Forgets a request whose reply will come some other way (or not at all).
  forget(messageId) {
    const waiter = this.waiting.get(messageId);
    if (!waiter) return;
    clearTimeout(waiter.timer);
    this.waiting.delete(messageId);
  }

  dispatch(payload) {
    if ('message_id' in payload && 'status' in payload) {
      const waiter = this.waiting.get(payload.message_id);
      if (!waiter) return;
      this.forget(payload.message_id);
      waiter.resolve(payload);
    } else if ('event' in payload) {
      this.emit('notification', payload.event, payload);
    }
  }

  emit(kind, ...args) {
    for (const handler of this.handlers[kind]) handler(...args);
  }

  failWaiting(text) {
    for (const [messageId, waiter] of this.waiting) {
      clearTimeout(waiter.timer);
      waiter.reject(new RequestError(text, 'closed'));
      this.waiting.delete(messageId);
    }
  }
}

function parse(text) {
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' ? value : null;
  } catch {
    return null;
  }
}

// The daemon's address: the page's own host at /ws (where the front site
// forwards it), unless the page's "ws" query parameter names another.
export function daemonURL(location) {
  const override = new URLSearchParams(location.search).get('ws');
  if (override) return override;
  if (location.protocol === 'https:') return `wss://${location.host}/ws`;
  if (location.protocol === 'http:') return `ws://${location.host}/ws`;
  return 'ws://127.0.0.1:8080/';
}
