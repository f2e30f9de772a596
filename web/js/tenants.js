// Tenants: the list with search and the start, stop, upgrade, snapshot and
// remove buttons, and the form that creates or changes one.
import { AccessEditor } from './access.js';
import {
  button, checkbox, confirmDialog, errorLine, field, fill, formatNumber, h, numberInput, numberOf, select, textInput,
} from './dom.js';

const CONTACT_FIELDS = [
  ['company_name', 'Company'], ['contact_name', 'Contact'], ['phone', 'Phone'],
  ['address', 'Address'], ['email', 'E-mail'], ['notes', 'Notes'],
];

export class TenantsView {
  constructor(ctx) {
    this.ctx = ctx;
    this.tenants = [];
    this.matches = null;  // the uuids a search found, or null for all
    this.selected = new Set();
    this.reloadTimer = null;
  }

  async render(root) {
    const { ctx } = this;
    this.search = textInput('query', '', { id: 'tenant-search', type: 'search', placeholder: 'name, system name, contact…' });
    this.searchNote = h('span', { class: 'hint', id: 'search-note' });
    this.table = h('table', { id: 'tenants', class: 'list' });
    fill(root,
      h('h2', {}, 'Tenants'),
      h('div', { class: 'toolbar' },
        button('New tenant', () => ctx.show('tenant-form'), { id: 'new-tenant' }),
        h('form', { class: 'search', onsubmit: (e) => { e.preventDefault(); this.runSearch(); } },
          this.search, h('button', { type: 'submit' }, 'Search'),
          button('Show all', () => { this.search.value = ''; this.runSearch(); })),
        this.searchNote),
      h('div', { class: 'toolbar bulk' }, 'Selected: ',
        button('Start', () => this.bulk('start-containers')),
        button('Stop', () => this.bulk('stop-containers')),
        button('Upgrade PBX', () => this.bulk('upgrade-containers'))),
      this.table);
    await this.reload();
  }

  async reload() {
    this.tenants = await this.ctx.conn.call('containers');
    this.ctx.rememberTenants(this.tenants);
    this.renderRows();
  }

  // Notifications come in bursts (a task sends several); one listing
  // follows them all.
  onNotification() {
    clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => this.reload().catch((error) => this.ctx.flash(error.message, 'error')), 150);
  }

  onActivity() {
    this.renderRows();
  }

  async runSearch() {
    const query = this.search.value.trim();
    if (!query) {
      this.matches = null;
      this.searchNote.textContent = '';
    } else {
      try {
        const found = await this.ctx.conn.call('search', { query });
        this.matches = new Set(found.containers.map((c) => c.uuid));
        this.searchNote.textContent = `${found.containers.length} found for "${query}"`;
      } catch (error) {
        this.searchNote.textContent = error.message;
      }
    }
    this.renderRows();
  }

  renderRows() {
    const shown = this.tenants.filter((t) => !this.matches || this.matches.has(t.uuid));
    const creating = this.ctx.activity.beingCreated().filter((name) => !this.tenants.some((t) => t.name === name));
    const head = h('tr', {}, ['', 'Name', 'System name', 'Status', 'Work', 'Owner', 'Plan', 'CPU', 'Memory (GB)', 'Disk (GB)',
      'PBX version', 'Extensions', ''].map((title) => h('th', {}, title)));
    const rows = [...creating.map((name) => this.creatingRow(name)), ...shown.map((t) => this.row(t))];
    if (!rows.length) rows.push(h('tr', {}, h('td', { colspan: 13, class: 'hint' }, this.matches ? 'No tenant matches.' : 'No tenants yet.')));
    fill(this.table, h('thead', {}, head), h('tbody', {}, rows));
  }

  creatingRow(name) {
    return h('tr', { class: 'creating', dataset: { name } },
      h('td'), h('td', { class: 'name' }, name), h('td'), h('td', { class: 'status' }, 'creating…'),
      h('td', { class: 'work' }, 'Create pending'), h('td', { colspan: 8 }));
  }

  row(tenant) {
    const { ctx } = this;
    const running = tenant.status === 'running';
    const pick = checkbox('select', this.selected.has(tenant.uuid), { title: `select ${tenant.name}` });
    pick.addEventListener('change', () => (pick.checked ? this.selected.add(tenant.uuid) : this.selected.delete(tenant.uuid)));
    return h('tr', { dataset: { name: tenant.name, uuid: tenant.uuid } },
      h('td', {}, pick),
      h('td', { class: 'name' }, h('a', { href: '#', onclick: (e) => { e.preventDefault(); ctx.show('tenant-form', tenant); } }, tenant.name)),
      h('td', {}, tenant.system_name),
      h('td', { class: `status status-${tenant.status}` }, tenant.status),
      h('td', { class: 'work' }, ctx.activity.workOn(tenant.uuid)),
      h('td', {}, ctx.ownerName(tenant.owner)),
      h('td', {}, ctx.planName(tenant.resource_plan)),
      h('td', { class: 'cpu' }, formatNumber(tenant.cpu)),
      h('td', { class: 'memory' }, formatNumber(tenant.memory)),
      h('td', { class: 'diskspace' }, formatNumber(tenant.diskspace)),
      h('td', {}, tenant.version),
      h('td', {}, String(tenant.extensions)),
      h('td', { class: 'actions' },
        button('Start', () => this.power('start-container', tenant), { disabled: running, class: 'small start' }),
        button('Stop', () => this.power('stop-container', tenant), { disabled: !running, class: 'small stop' }),
        button('Upgrade', () => this.upgrade(tenant), { class: 'small upgrade' }),
        button('Edit', () => ctx.show('tenant-form', tenant), { class: 'small edit' }),
        button('Snapshots', () => ctx.show('snapshots', tenant), { class: 'small snapshots' }),
        button('Remove', () => this.remove(tenant), { class: 'small danger remove' })));
  }

  async power(action, tenant) {
    await this.ctx.attempt(() => this.ctx.conn.call(action, { uuid: tenant.uuid }, `You may not start or stop ${tenant.name}.`));
  }

  async upgrade(tenant) {
    if (!await confirmDialog(`Upgrade the PBX software of ${tenant.name}? Calls may drop while it upgrades.`, 'Upgrade')) return;
    await this.ctx.attempt(() => this.ctx.conn.call('upgrade-containers', { uuids: [tenant.uuid] }));
  }

  async remove(tenant) {
    if (!await confirmDialog(`Remove tenant ${tenant.name}? Its container and everything in it are deleted.`, 'Remove')) return;
    const done = await this.ctx.attempt(() => this.ctx.conn.call('remove-container', { uuid: tenant.uuid }));
    if (done) this.ctx.activity.requested('Remove', tenant.uuid, tenant.name);
  }

  async bulk(action) {
    if (!this.selected.size) return this.ctx.flash('Select tenants in the list first.', 'error');
    const uuids = [...this.selected];
    // Tenants the account may not manage are skipped by the daemon.
    if (await this.ctx.attempt(() => this.ctx.conn.call(action, { uuids }))) this.selected.clear();
    this.renderRows();
  }
}

// The form for a new tenant (no `tenant`) or an existing one.
export class TenantForm {
  constructor(ctx, tenant = null) {
    this.ctx = ctx;
    this.uuid = tenant?.uuid ?? '';
  }

  async render(root) {
    const { conn } = this.ctx;
    let detail = { container: { apps: {} }, services: this.ctx.shared.services, whitelist: [] };
    let routes = [];
    if (this.uuid) {
      [detail, routes] = await Promise.all([
        conn.call('container', { uuid: this.uuid }),
        conn.call('container-did-routing', { uuid: this.uuid }),
      ]);
    }
    this.tenant = detail.container;
    this.access = new AccessEditor(detail.services, detail.whitelist);
    this.apps = appsEditor(this.ctx.shared.apps, this.tenant.apps);
    this.routes = routesEditor(routes);
    this.error = errorLine();
    fill(root, this.form());
  }

  form() {
    const t = this.tenant;
    const editing = Boolean(this.uuid);
    this.fields = {
      name: textInput('name', t.name, { id: 'tenant-name', required: true }),
      system_name: textInput('system_name', t.system_name, { placeholder: 'the serial number when empty' }),
      owner: this.ownerSelect(t.owner),
      resource_plan: this.planSelect(t.resource_plan),
      diskspace: numberInput('diskspace', t.diskspace ?? 10, { min: 4, step: 1 }),
      memory: numberInput('memory', t.memory ?? 1, { min: 0.5 }),
      cpu: numberInput('cpu', t.cpu ?? 1, { min: 0.1 }),
      image: select('image', Object.entries(this.ctx.shared.images).map(([alias, image]) => [alias, `${alias}: ${image.description} ${image.version}`.trim()]),
        this.ctx.defaultImage()),
    };
    for (const [key] of CONTACT_FIELDS) this.fields[key] = textInput(key, t[key]);
    this.fields.resource_plan.addEventListener('change', () => this.applyPlan());
    this.applyPlan();
    const f = this.fields;
    return h('form', { id: 'tenant-form', class: 'sheet', onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('h2', {}, editing ? `Tenant ${t.name}` : 'New tenant'),
      editing ? h('p', { class: 'facts' }, `Status ${t.status}, PBX ${t.version || '?'}, serial ${t.serial || '?'}, ${t.extensions} extensions`) : null,
      h('fieldset', {}, h('legend', {}, 'Tenant'),
        field('Name', f.name, editing ? 'at most 17 characters' : 'also the container\'s host name'),
        field('System name', f.system_name),
        this.ctx.user.isSystemOwner ? field('Owner', f.owner) : null,
        editing ? null : field('Image', f.image)),
      h('fieldset', {}, h('legend', {}, 'Resources'),
        field('Resource plan', f.resource_plan),
        field('Disk space (GB)', f.diskspace), field('Memory (GB)', f.memory), field('CPU (cores)', f.cpu)),
      h('fieldset', {}, h('legend', {}, 'Contact'), CONTACT_FIELDS.map(([key, label]) => field(label, f[key]))),
      h('fieldset', {}, h('legend', {}, 'Access'), this.access.element),
      h('fieldset', {}, h('legend', {}, 'Applications'), this.apps.element),
      editing ? h('fieldset', {}, h('legend', {}, 'DID routes'), this.routes.element) : null,
      this.error.element,
      h('div', { class: 'buttons' },
        h('button', { type: 'submit', id: 'tenant-save' }, editing ? 'Save changes' : 'Create tenant'),
        button('Cancel', () => this.ctx.show('tenants'))));
  }

  // An owner the list does not hold stays the owner unless changed.
  ownerSelect(current) {
    const owners = this.ctx.shared.resellers.map((r) => [r.uuid, r.displayname || r.name]);
    if (current && !owners.some(([uuid]) => uuid === current)) owners.push([current, '(an owner not listed)']);
    return select('owner', [['', '(no owner)'], ...owners], current);
  }

  planSelect(current) {
    const plans = this.ctx.shared.plans.map((p) => [p.uuid, `${p.name}: ${formatNumber(p.cpu)} cores, ${formatNumber(p.memory)} GB memory, ${formatNumber(p.diskspace)} GB disk`]);
    if (current && !plans.some(([uuid]) => uuid === current)) plans.push([current, '(a plan that no longer exists)']);
    return select('resource_plan', [['', 'Custom limits'], ...plans], current);
  }

  // A plan fixes the figures: show them and lock the inputs.
  applyPlan() {
    const plan = this.ctx.shared.plans.find((p) => p.uuid === this.fields.resource_plan.value);
    for (const key of ['diskspace', 'memory', 'cpu']) {
      if (plan) this.fields[key].value = plan[key];
      this.fields[key].disabled = Boolean(plan);
    }
  }

  request() {
    const f = this.fields;
    const item = {
      name: f.name.value, system_name: f.system_name.value,
      owner: this.ctx.user.isSystemOwner ? f.owner.value : this.ctx.user.id,
      resource_plan: f.resource_plan.value,
      diskspace: numberOf(f.diskspace), memory: numberOf(f.memory), cpu: numberOf(f.cpu),
    };
    for (const [key] of CONTACT_FIELDS) item[key] = f[key].value;
    if (this.uuid) item.uuid = this.uuid;
    else item.image = f.image.value;
    const request = { item, ...this.access.request(), apps: this.apps.request() };
    if (this.uuid) request.did_routes = this.routes.request(this.uuid, f.name.value.trim());
    return request;
  }

  async save() {
    this.error.show('');
    const action = this.uuid ? 'update-container' : 'create-container';
    try {
      await this.ctx.conn.call(action, this.request());
    } catch (error) {
      return this.error.show(error);
    }
    this.ctx.flash(`${this.uuid ? 'Changes to' : 'Creation of'} ${this.fields.name.value.trim()} accepted; the Activity list shows how it goes.`, 'info');
    this.ctx.showAfter(this, 'tenants');
  }
}

// Ticks and maxima of the applications: the catalogue's, and any other the
// tenant has enabled (an update leaving one out disables it).
function appsEditor(catalogue, current = {}) {
  const keys = new Set([...Object.keys(catalogue), ...Object.keys(current).filter((k) => current[k].active)]);
  const rows = [...keys].sort().map((key) => appRow(key, catalogue[key] ?? { no_max: false, max_default: -1 }, current[key]));
  const element = h('table', { class: 'apps' },
    h('thead', {}, h('tr', {}, h('th', {}, 'Application'), h('th', {}, 'Enabled'), h('th', {}, 'Maximum (-1: no limit)'), h('th', {}, 'In use'))),
    h('tbody', {}, rows.map((r) => r.element)));
  return {
    element,
    request: () => Object.fromEntries(rows.filter((r) => r.enabled.checked).map((r) => [r.key, r.max()])),
  };
}

function appRow(key, app, installed) {
  const enabled = checkbox(`app-${key}`, app.force_enable || installed?.active, { disabled: app.force_enable, dataset: { app: key } });
  const max = app.no_max ? null : numberInput(`max-${key}`, installed?.max ?? app.max_default, { step: 1, min: -1 });
  return {
    key, enabled,
    max: () => (max ? Math.trunc(numberOf(max)) : app.max_default),
    element: h('tr', {}, h('td', {}, key), h('td', {}, enabled), h('td', {}, max ?? 'no maximum'),
      h('td', {}, installed ? String(installed.usage) : '')),
  };
}

// The tenant's DID number patterns.
function routesEditor(routes) {
  const list = h('ul', { class: 'routes' });
  const addRow = (pattern = '') => list.append(h('li', {},
    textInput('did-pattern', pattern, { placeholder: 'e.g. 4420*' }),
    button('Remove', (e) => e.target.closest('li').remove(), { class: 'small' })));
  routes.forEach((route) => addRow(route.pattern));
  return {
    element: h('div', {}, h('p', { class: 'hint' }, 'Numbers whose calls go to this tenant; * and ? are wildcards.'),
      list, button('Add pattern', () => addRow(), { class: 'small' })),
    request: (uuid, name) => [...list.querySelectorAll('input')].map((i) => i.value.trim()).filter(Boolean)
      .map((pattern) => ({ uuid, pattern, name })),
  };
}
