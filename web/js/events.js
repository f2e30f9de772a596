// The event log: logins and every change made to resellers and tenants,
// newest first. A reseller sees only its own.
import { button, fill, formatTime, h, select } from './dom.js';

export class EventsView {
  constructor(ctx) {
    this.ctx = ctx;
    this.refreshTimer = null;
  }

  async render(root) {
    this.amount = select('amount', [['50', 'last 50'], ['200', 'last 200'], ['1000', 'last 1000']], '50');
    this.amount.addEventListener('change', () => this.reload());
    this.table = h('table', { class: 'list', id: 'events' });
    fill(root, h('h2', {}, 'Event log'),
      h('div', { class: 'toolbar' }, this.amount, button('Refresh', () => this.reload())),
      this.table);
    await this.reload();
  }

  async reload() {
    const events = await this.ctx.conn.call('events', { amount: Number(this.amount.value) });
    const head = h('tr', {}, ['Time', 'User', 'Event', 'From', 'Details'].map((t) => h('th', {}, t)));
    const rows = events.map((e) => h('tr', { dataset: { event: e.event } },
      h('td', {}, formatTime(e.timestamp)), h('td', {}, e.username || (e.user ? '(removed user)' : '')),
      h('td', {}, e.event), h('td', {}, e.remote_address), h('td', {}, details(e.data))));
    if (!rows.length) rows.push(h('tr', {}, h('td', { colspan: 5, class: 'hint' }, 'No events.')));
    fill(this.table, h('thead', {}, head), h('tbody', {}, rows));
  }

  // Changes are logged as they are notified; a moment later the log has them.
  onNotification() {
    clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => this.reload().catch(() => {}), 500);
  }
}

function details(data) {
  if (!data) return '';
  return Object.entries(data).filter(([key]) => key !== 'uuid').map(([key, value]) => `${key}: ${value}`).join(', ');
}
