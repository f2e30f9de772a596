// The host's capacity: its processors, memory and disk, what tenants have
// been given of each against what the over-provision settings allow, and
// each tenant's share. A reseller sees its own tenants' shares and the rest
// as one "other tenants" share. Follows the tenant notifications.
import { fill, h } from './dom.js';

const GIB = 1024 * 1024 * 1024;

// How the daemon's "settings" figures become what tenants may be given:
// `host` is the host's size in the tenants' unit, `allowed` what the
// settings allow of it.
const RESOURCES = [
  {
    key: 'cpu', title: 'Processors', unit: 'cores',
    host: (system) => system.cpu,
    percent: (settings) => Number(settings.cpu_overprovision),
  },
  {
    key: 'memory', title: 'Memory', unit: 'GB',
    host: (system) => system.memory / 1024 / 1024,  // kilobytes
    percent: (settings) => Number(settings.memory_overprovision),
  },
  {
    key: 'diskspace', title: 'Disk', unit: 'GB',
    host: (system) => system.diskspace / GIB,  // bytes; disk has no over-provision
    percent: () => 100,
  },
];

const SEGMENT_COLOURS = 6;

export class CapacityView {
  constructor(ctx) {
    this.ctx = ctx;
    this.reloadTimer = null;
  }

  async render(root) {
    this.bars = h('div', { id: 'capacity' });
    this.shares = h('table', { class: 'list', id: 'capacity-shares' });
    fill(root, h('h2', {}, 'Capacity'),
      h('p', { class: 'hint' }, 'What tenants have been given of the host, against what the over-provision settings allow.'),
      this.bars, h('h3', {}, 'Each tenant\'s share'), this.shares);
    await this.reload();
  }

  async reload() {
    const [settings, tenants] = await Promise.all([this.ctx.conn.call('settings'), this.ctx.conn.call('containers')]);
    this.ctx.rememberTenants(tenants);
    const resources = RESOURCES.map((resource) => measure(resource, settings, tenants));
    fill(this.bars, resources.map((resource) => bar(resource, tenants)));
    this.renderShares(resources, tenants);
  }

  renderShares(resources, tenants) {
    const head = h('tr', {}, h('th', {}, 'Tenant'), resources.map((r) => h('th', {}, `${r.title} (${r.unit})`)));
    const rows = tenants.map((tenant, index) => h('tr', { dataset: { name: tenant.name } },
      h('td', {}, swatch(index), tenant.name),
      resources.map((r) => h('td', { class: r.key }, `${figure(tenant[r.key])} (${percentOf(tenant[r.key], r.allowed)})`))));
    if (!rows.length) rows.push(h('tr', {}, h('td', { colspan: 4, class: 'hint' }, 'No tenants.')));
    fill(this.shares, h('thead', {}, head), h('tbody', {}, rows));
  }

  // A tenant created, changed or gone changes what has been given.
  onNotification(event) {
    if (!event.startsWith('container-')) return;
    clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => this.reload().catch((error) => this.ctx.flash(error.message, 'error')), 150);
  }
}

// One resource's figures: the host's size, what the settings allow, what
// all tenants hold and what the listed ones hold.
function measure(resource, { settings, system_resources: system, allocated_resources: allocated }, tenants) {
  const host = resource.host(system);
  const percent = resource.percent(settings);
  const allowed = Number.isFinite(percent) ? host * percent / 100 : host;
  const listed = tenants.reduce((sum, tenant) => sum + tenant[resource.key], 0);
  return { ...resource, host, percent, allowed, given: allocated[resource.key], listed };
}

// A bar as long as the larger of what is allowed and what is given, one
// segment per tenant; past the allowance it shows as over.
function bar(resource, tenants) {
  const scale = Math.max(resource.allowed, resource.given) || 1;
  const segment = (value, attributes) => h('span', {
    ...attributes, style: `width: ${(100 * value / scale).toFixed(2)}%`,
  });
  const others = resource.given - resource.listed;
  const over = resource.given > resource.allowed;
  const allowance = resource.percent === 100 ? '' : `, ${figure(resource.percent)}% over-provision`;
  return h('div', {
    class: `capacity-resource${over ? ' over' : ''}`,
    dataset: { resource: resource.key, given: figure(resource.given), allowed: figure(resource.allowed) },
  },
  h('div', { class: 'capacity-head' }, h('strong', {}, resource.title),
    h('span', { class: 'capacity-figures' },
      `${figure(resource.given)} of ${figure(resource.allowed)} ${resource.unit} given (${percentOf(resource.given, resource.allowed)}); `
      + `host ${figure(resource.host)} ${resource.unit}${allowance}`)),
  h('div', { class: 'capacity-bar', title: `${resource.title}: given against allowed` },
    tenants.map((tenant, index) => segment(tenant[resource.key], {
      class: `share colour-${index % SEGMENT_COLOURS}`, title: `${tenant.name}: ${figure(tenant[resource.key])} ${resource.unit}`,
      dataset: { name: tenant.name },
    })),
    others > 0.005 ? segment(others, { class: 'share others', title: `other tenants: ${figure(others)} ${resource.unit}` }) : null,
    h('span', { class: 'allowance-mark', style: `left: ${(100 * resource.allowed / scale).toFixed(2)}%` })));
}

function swatch(index) {
  return h('span', { class: `swatch colour-${index % SEGMENT_COLOURS}` });
}

// Two decimals at most, without trailing zeros.
function figure(value) {
  return String(Math.round(Number(value) * 100) / 100);
}

function percentOf(value, whole) {
  return whole > 0 ? `${Math.round(100 * value / whole)}%` : '—';
}
