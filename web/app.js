// The operator console of kx-server: logs in over the daemon's WebSocket,
// keeps the session across reloads and lost connections, shows one view at
// a time and the daemon's notifications as they come.
import { Activity } from './js/activity.js';
import { CapacityView } from './js/capacity.js';
import { PlansView, ResellersView, SettingsView } from './js/admin.js';
import { Connection, RequestError, daemonURL } from './js/connection.js';
import { DidView } from './js/did.js';
import { button, fill, h } from './js/dom.js';
import { EventsView } from './js/events.js';
import { SnapshotsView } from './js/snapshots.js';
import { TenantForm, TenantsView } from './js/tenants.js';

// The session survives a reload of this tab, and no longer.
const SESSION_KEY = 'kx-console-session';
const RECONNECT_MS = 2000;
const CONFIRM_SECONDS = 15;

const VIEWS = {
  tenants: { title: 'Tenants', View: TenantsView, nav: true },
  'tenant-form': { View: TenantForm },
  snapshots: { View: SnapshotsView },
  resellers: { title: 'Resellers', View: ResellersView, nav: true, ownersOnly: true },
  plans: { title: 'Plans', View: PlansView, nav: true, ownersOnly: true },
  settings: { title: 'Settings', View: SettingsView, nav: true, ownersOnly: true },
  did: { title: 'DID routing', View: DidView, nav: true },
  capacity: { title: 'Capacity', View: CapacityView, nav: true },
  events: { title: 'Event log', View: EventsView, nav: true },
};

const $ = (id) => document.getElementById(id);

class Console {
  constructor() {
    this.conn = new Connection(daemonURL(window.location));
    this.user = null;  // {id, username, isSystemOwner} while logged in
    this.shared = { plans: [], resellers: [], apps: {}, images: {}, services: [] };
    this.tenantNames = new Map();
    this.view = null;
    this.viewName = 'tenants';
    this.confirmation = null;  // resolves with the next confirmation request
    this.activity = new Activity($('activity'), (uuid) => this.tenantNames.get(uuid) ?? 'a tenant');
    this.activity.onChange(() => this.view?.onActivity?.());
  }

  async start() {
    this.conn.on('notification', (event, payload) => this.onNotification(event, payload));
    this.conn.on('close', () => this.onConnectionLost());
    $('login-form').addEventListener('submit', (e) => { e.preventDefault(); this.login(); });
    $('logout').addEventListener('click', () => this.logout());
    $('clear-finished').addEventListener('click', () => this.activity.clearFinished());
    await this.connect();
    await this.resumeOrLogin();
  }

  // Opens the connection, trying again until the daemon answers.
  async connect() {
    for (;;) {
      this.setLink('connecting…', 'down');
      try {
        await this.conn.open();
        this.setLink(`connected, daemon ${this.conn.version}`, 'up');
        return;
      } catch (error) {
        this.setLink(`${error.message} Trying again…`, 'down');
        await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS));
      }
    }
  }

  async resumeOrLogin() {
    const session = sessionStorage.getItem(SESSION_KEY);
    if (!session) return this.showLogin();
    let reply;
    try {
      reply = await this.conn.ask('authenticate', { session_id: session });
    } catch (error) {
      return this.showLogin(error.message);
    }
    if (reply.status === 'success') return this.enter(reply.data);
    sessionStorage.removeItem(SESSION_KEY);
    this.showLogin('Your session has ended. Please log in again.');
  }

  showLogin(message = '') {
    this.user = null;
    $('workspace').hidden = true;
    $('nav').hidden = true;
    $('who').hidden = true;
    $('login-view').hidden = false;
    $('login-error').textContent = message;
    $('login-username').focus();
  }

  async login() {
    const username = $('login-username').value;
    const password = $('login-password').value;
    $('login-error').textContent = '';
    let reply;
    try {
      reply = await this.conn.ask('authenticate', { username, password });
    } catch (error) {
      $('login-error').textContent = error.message;
      return;
    }
    if (reply.status === 'rejected') $('login-error').textContent = 'Wrong user name or password.';
    else if (reply.status === 'error') $('login-error').textContent = reply.message;
    else {
      $('login-password').value = '';
      await this.enter(reply.data);
    }
  }

  // Logged in (or resumed): learn who we are and what the forms offer.
  async enter(login) {
    sessionStorage.setItem(SESSION_KEY, login.session_id);
    try {
      const profile = await this.conn.call('profile');
      this.user = { id: profile.uuid, username: profile.username, isSystemOwner: Boolean(login.is_system_owner) };
      await this.loadShared();
    } catch (error) {
      return this.showLogin(error.message);
    }
    $('login-view').hidden = true;
    $('user-name').textContent = `${this.user.username} (${this.user.isSystemOwner ? 'system owner' : 'reseller'})`;
    $('who').hidden = false;
    this.renderNav();
    $('workspace').hidden = false;
    // Once per page load, not again with each resumption after a lost
    // connection.
    if (login.notify_whitelist_unconfigured && !this.reminded) {
      this.whitelistReminder();
      this.reminded = true;
    }
    // A view reached from a tenant's row needs that tenant: show the list.
    await this.show(VIEWS[this.viewName].nav ? this.viewName : 'tenants');
  }

  logout() {
    // The daemon does not answer a logout.
    try { this.conn.send('logout'); } catch { /* gone already: the session ends on its own */ }
    sessionStorage.removeItem(SESSION_KEY);
    this.activity.entries = [];
    this.activity.render();
    this.view = null;
    this.viewName = 'tenants';
    fill($('view'));
    this.showLogin();
  }

  // What every form needs: plans, applications, images, the host's
  // services, and for system owners the resellers.
  async loadShared() {
    const { conn } = this;
    const [plans, apps, images, services, resellers] = await Promise.all([
      conn.call('resource-limits'), conn.call('apps'),
      conn.call('images').catch((error) => { this.flash(`Images: ${error.message}`, 'error'); return {}; }),
      conn.call('whitelist-services'),
      this.user.isSystemOwner ? conn.call('resellers') : [],
    ]);
    Object.assign(this.shared, { plans, apps, images, services, resellers });
  }

  renderNav() {
    const entries = Object.entries(VIEWS).filter(([, v]) => v.nav && (!v.ownersOnly || this.user.isSystemOwner));
    fill($('nav'), entries.map(([name, v]) => button(v.title, () => this.show(name), { dataset: { view: name } })));
    $('nav').hidden = false;
  }

  // Shows a view; each gets a fresh element, so a slow view that finishes
  // after the operator moved on fills nothing visible.
  async show(name, argument) {
    const { View } = VIEWS[name];
    const view = new View(this, argument);
    const root = h('div', { class: `view-${name}` });
    fill($('view'), root);
    this.view = view;
    this.viewName = name;
    for (const item of $('nav').querySelectorAll('button')) item.classList.toggle('current', item.dataset.view === name);
    try {
      await view.render(root);
    } catch (error) {
      fill(root, h('p', { class: 'form-error' }, error.message));
    }
  }

  // Shows a view once `view` is done, unless the operator has moved on
  // while it waited for the daemon.
  showAfter(view, name) {
    if (this.view === view) this.show(name);
  }

  onNotification(event, payload) {
    if (event === 'confirm-changes') return this.confirmation?.(payload.token);
    if (!this.user) return;
    this.activity.handle(event, payload.data ?? {});
    if (event.startsWith('reseller-') && this.user.isSystemOwner) {
      this.conn.call('resellers').then((list) => { this.shared.resellers = list; }).catch(() => {});
    }
    this.view?.onNotification?.(event, payload.data ?? {});
  }

  // The connection broke: reconnect and resume the session, then show the
  // same view again with fresh data.
  async onConnectionLost() {
    this.confirmation = null;
    this.flash('The connection to the daemon was lost; reconnecting…', 'error');
    await this.connect();
    this.flash('Connected again.', 'info');
    await this.resumeOrLogin();
  }

  // Sends a request the daemon answers with a confirmation request when it
  // succeeds (and with an error or refusal when not); then lets the
  // operator keep the change or let it be undone.
  async askWithConfirmation(action, params, refusedText) {
    const confirmed = new Promise((resolve) => { this.confirmation = resolve; });
    const reply = this.conn.ask(action, params);
    const outcome = await Promise.race([reply, confirmed.then((token) => ({ token }))]);
    this.confirmation = null;
    if (outcome.token !== undefined) {
      this.conn.forget(reply.messageId);
      return this.offerConfirmation(outcome.token);
    }
    if (outcome.status === 'error') throw new RequestError(outcome.message, 'error');
    if (outcome.status === 'rejected') throw new RequestError(refusedText, 'rejected');
  }

  offerConfirmation(token) {
    const bar = $('confirm-bar');
    let seconds = CONFIRM_SECONDS;
    const text = h('span');
    const tick = () => { text.textContent = `Settings saved. The new host whitelist is in force: keep it? Without an answer the previous one comes back in ${seconds} s (the other settings stay).`; };
    const close = () => { clearInterval(timer); bar.hidden = true; };
    const timer = setInterval(() => {
      seconds -= 1;
      if (seconds > 0) return tick();
      close();
      this.flash('No answer: the previous host whitelist was put back.', 'error');
    }, 1000);
    tick();
    fill(bar, text,
      button('Keep it', () => { close(); this.confirm(token); }, { id: 'confirm-keep' }),
      button('Put the previous one back', () => { close(); this.flash(`The previous host whitelist comes back within ${seconds} s.`, 'info'); }));
    bar.hidden = false;
  }

  // Confirms over a new connection: it proves the daemon can still be
  // reached through the new whitelist.
  async confirm(token) {
    const probe = new Connection(this.conn.url);
    try {
      await probe.open();
      await probe.call('confirm-changes', { token });
      this.flash('Settings saved; the new host whitelist is kept.', 'info');
    } catch (error) {
      this.flash(error.status === 'closed'
        ? 'The daemon cannot be reached anew through the new whitelist, so the previous one comes back.'
        : error.message, 'error');
    } finally {
      probe.close();
    }
  }

  whitelistReminder() {
    this.flash('The host whitelist is empty: anybody may reach the host\'s SSH and web front end. Set it under Settings.', 'error',
      button('Do not remind me', () => {
        this.conn.call('set', { values: { system_whitelist_notification_dismissed: true } }).catch(() => {});
        $('flash').hidden = true;
      }, { class: 'small' }));
  }

  // One message line under the header; informational ones fade.
  flash(text, kind = 'info', ...extra) {
    const element = $('flash');
    clearTimeout(this.flashTimer);
    fill(element, h('span', {}, text), ...extra, button('×', () => { element.hidden = true; }, { class: 'close', title: 'close' }));
    element.className = kind;
    element.hidden = false;
    if (kind === 'info') this.flashTimer = setTimeout(() => { element.hidden = true; }, 8000);
  }

  // Runs a request; shows its failure. Its data (true when it has none),
  // or undefined after a failure.
  async attempt(run) {
    try {
      return (await run()) ?? true;
    } catch (error) {
      this.flash(error.message, 'error');
      return undefined;
    }
  }

  setLink(text, state) {
    $('link').textContent = text;
    $('link').className = `link-state ${state}`;
  }

  rememberTenants(tenants) {
    for (const tenant of tenants) this.tenantNames.set(tenant.uuid, tenant.name);
  }

  ownerName(id) {
    if (!id) return '(none)';
    if (id === this.user.id) return this.user.username;
    const reseller = this.shared.resellers.find((r) => r.uuid === id);
    return reseller ? reseller.displayname || reseller.name : '(unknown)';
  }

  planName(id) {
    return this.shared.plans.find((p) => p.uuid === id)?.name ?? '';
  }

  defaultImage() {
    const aliases = Object.keys(this.shared.images);
    return aliases.includes('pbx') ? 'pbx' : aliases[0] ?? '';
  }
}

new Console().start();
