// The host's administration: resellers, resource plans, and the settings
// with the host whitelist, the snapshot settings and the services tenants'
// whitelists can open.
import {
  button, checkbox, confirmDialog, errorLine, field, fill, formatNumber, h, numberInput, numberOf, select, textInput,
} from './dom.js';
import { snapshotSettings } from './snapshots.js';

const RESELLER_FIELDS = [
  ['name', 'Login name'], ['displayname', 'Display name'], ['company_name', 'Company'], ['contact_name', 'Contact'],
  ['phone', 'Phone'], ['address', 'Address'], ['email', 'E-mail'], ['notes', 'Notes'],
];

export class ResellersView {
  constructor(ctx) {
    this.ctx = ctx;
  }

  async render(root) {
    this.editor = h('div');
    this.table = h('table', { id: 'resellers', class: 'list' });
    fill(root, h('h2', {}, 'Resellers'),
      h('div', { class: 'toolbar' }, button('New reseller', () => this.edit(null), { id: 'new-reseller' })),
      this.editor, this.table);
    await this.reload();
  }

  async reload() {
    const resellers = await this.ctx.conn.call('resellers');
    this.ctx.shared.resellers = resellers;
    const head = h('tr', {}, ['Login name', 'Display name', 'Company', 'Contact', 'E-mail', 'Tenants', ''].map((t) => h('th', {}, t)));
    const rows = resellers.map((r) => h('tr', { dataset: { name: r.name } },
      h('td', {}, r.name), h('td', {}, r.displayname), h('td', {}, r.company_name), h('td', {}, r.contact_name),
      h('td', {}, r.email), h('td', {}, r.containers.filter((c) => c.uuid).map((c) => c.name).join(', ')),
      h('td', { class: 'actions' }, button('Edit', () => this.edit(r), { class: 'small' }),
        button('Remove', () => this.remove(r), { class: 'small danger' }))));
    if (!rows.length) rows.push(h('tr', {}, h('td', { colspan: 7, class: 'hint' }, 'No resellers yet.')));
    fill(this.table, h('thead', {}, head), h('tbody', {}, rows));
  }

  onNotification(event) {
    if (event.startsWith('reseller-') || event.startsWith('container-')) this.reload().catch(() => {});
  }

  edit(reseller) {
    const inputs = Object.fromEntries(RESELLER_FIELDS.map(([key]) => [key, textInput(key, reseller?.[key] ?? '')]));
    inputs.password = textInput('password', '', { type: 'password', autocomplete: 'new-password' });
    const error = errorLine();
    const save = async () => {
      const item = Object.fromEntries(Object.entries(inputs).map(([key, input]) => [key, input.value]));
      if (reseller) item.uuid = reseller.uuid;
      try {
        await this.ctx.conn.call(reseller ? 'update-reseller' : 'create-reseller', { item }, 'Only system owners manage resellers.');
      } catch (e) {
        return error.show(e);
      }
      fill(this.editor);
      this.ctx.flash(`Reseller ${item.name} saved.`, 'info');
      await this.reload();
    };
    fill(this.editor, h('form', { class: 'sheet', id: 'reseller-form', onsubmit: (e) => { e.preventDefault(); save(); } },
      h('h3', {}, reseller ? `Reseller ${reseller.name}` : 'New reseller'),
      RESELLER_FIELDS.map(([key, label]) => field(label, inputs[key])),
      field('Password', inputs.password, reseller ? 'empty: keep the current one' : 'empty: the reseller cannot log in until one is set'),
      error.element,
      h('div', { class: 'buttons' }, h('button', { type: 'submit' }, 'Save'), button('Cancel', () => fill(this.editor)))));
  }

  async remove(reseller) {
    if (!await confirmDialog(`Remove reseller ${reseller.name}? Its tenants stay, without an owner.`, 'Remove')) return;
    if (await this.ctx.attempt(() => this.ctx.conn.call('remove-reseller', { uuid: reseller.uuid }))) await this.reload();
  }
}

export class PlansView {
  constructor(ctx) {
    this.ctx = ctx;
  }

  async render(root) {
    this.plans = (await this.ctx.conn.call('resource-limits')).map((plan) => ({ ...plan }));
    this.body = h('tbody');
    this.error = errorLine();
    fill(root, h('h2', {}, 'Resource plans'),
      h('p', { class: 'hint' }, 'A tenant on a plan gets its figures. Saving replaces the whole list; a tenant whose plan is deleted keeps its limits.'),
      h('form', { class: 'sheet', onsubmit: (e) => { e.preventDefault(); this.save(); } },
        h('table', { id: 'plans', class: 'list' },
          h('thead', {}, h('tr', {}, ['Name', 'Description', 'Disk (GB)', 'Memory (GB)', 'CPU (cores)', 'In use', ''].map((t) => h('th', {}, t)))),
          this.body),
        button('Add plan', () => { this.plans.push({ uuid: '', name: '', description: '', diskspace: 10, memory: 1, cpu: 1 }); this.renderRows(); }, { class: 'small', id: 'add-plan' }),
        this.error.element,
        h('div', { class: 'buttons' }, h('button', { type: 'submit', id: 'plans-save' }, 'Save plans'))));
    this.renderRows();
  }

  renderRows() {
    fill(this.body, this.plans.map((plan) => h('tr', {},
      ['name', 'description'].map((key) => h('td', {}, bound(textInput(key, plan[key]), plan, key, String))),
      ['diskspace', 'memory', 'cpu'].map((key) => h('td', {}, bound(numberInput(key, plan[key]), plan, key, Number))),
      h('td', {}, plan.is_used ? 'yes' : ''),
      h('td', {}, button('Delete', () => { this.plans = this.plans.filter((p) => p !== plan); this.renderRows(); }, { class: 'small' })))));
  }

  async save() {
    this.error.show('');
    const items = this.plans.map(({ uuid, name, description, diskspace, memory, cpu }) => ({ uuid, name, description, diskspace, memory, cpu }));
    try {
      await this.ctx.conn.call('update-resource-limits', { items }, 'Only system owners change plans.');
    } catch (e) {
      return this.error.show(e);
    }
    await this.ctx.loadShared();
    this.ctx.flash('Resource plans saved.', 'info');
    this.ctx.showAfter(this, 'plans');
  }
}

// Keeps record[key] in step with the input, converted by `as`.
function bound(input, record, key, as) {
  input.addEventListener('input', () => { record[key] = as(input.value); });
  return input;
}

export class SettingsView {
  constructor(ctx) {
    this.ctx = ctx;
  }

  async render(root) {
    const { conn } = this.ctx;
    const [settings, interfaces, whitelist, services] = await Promise.all([
      conn.call('settings'), conn.call('interfaces'), conn.call('host-whitelist'), conn.call('whitelist-services'),
    ]);
    this.whitelist = whitelist.map((entry) => ({ ...entry }));
    this.services = services.map((service) => ({ ...service }));
    fill(root, h('h2', {}, 'Settings'),
      this.resources(settings),
      this.settingsForm(settings.settings, interfaces),
      this.servicesForm());
  }

  resources({ system_resources: host, allocated_resources: used }) {
    // The host's memory comes in kilobytes and its container storage in bytes.
    const gigabytes = (amount, unit) => formatNumber(amount / unit);
    return h('table', { class: 'resources' },
      h('tr', {}, h('th'), h('th', {}, 'CPU (cores)'), h('th', {}, 'Memory (GB)'), h('th', {}, 'Disk (GB)')),
      h('tr', {}, h('th', {}, 'Host'), h('td', {}, String(host.cpu)), h('td', {}, gigabytes(host.memory, 1024 ** 2)),
        h('td', {}, gigabytes(host.diskspace, 1024 ** 3))),
      h('tr', {}, h('th', {}, 'Given to tenants'), h('td', {}, formatNumber(used.cpu)), h('td', {}, formatNumber(used.memory)), h('td', {}, formatNumber(used.diskspace))));
  }

  settingsForm(values, interfaces) {
    const names = interfaces.map((i) => [i.name, `${i.name} ${i.addresses}`.trim()]);
    if (values.interface && !names.some(([name]) => name === values.interface)) names.push([values.interface, values.interface]);
    const images = Object.keys(this.ctx.shared.images).map((alias) => [alias, alias]);
    this.inputs = {
      cpu_overprovision: numberInput('cpu_overprovision', Number(values.cpu_overprovision ?? 100), { min: 0 }),
      memory_overprovision: numberInput('memory_overprovision', Number(values.memory_overprovision ?? 100), { min: 0 }),
      interface: select('interface', [['', '(choose the external interface)'], ...names], values.interface ?? '', { id: 'setting-interface' }),
      pbx_image: select('pbx_image', [['', '(none)'], ...images], values.pbx_image ?? ''),
    };
    this.snapshots = snapshotSettings(values);
    this.whitelistBody = h('tbody');
    this.settingsError = errorLine();
    this.renderWhitelist();
    return h('form', { class: 'sheet', id: 'settings-form', onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('h3', {}, 'Host'),
      field('CPU over-provision (%)', this.inputs.cpu_overprovision, 'how much of the host\'s processors tenants may be given together'),
      field('Memory over-provision (%)', this.inputs.memory_overprovision),
      field('External interface', this.inputs.interface, 'where tenants\' forwarded ports are reached; needed to create tenants'),
      field('Default image', this.inputs.pbx_image, 'for tenants created through the provisioning API without one'),
      this.snapshots.fields,
      h('h3', {}, 'Host whitelist'),
      h('p', { class: 'hint' }, 'Addresses allowed to reach the host\'s SSH and its web front end. After saving you are asked to keep the new list: without an answer within 15 seconds the previous one comes back, so a mistake cannot lock you out.'),
      h('table', { class: 'list', id: 'host-whitelist' },
        h('thead', {}, h('tr', {}, ['Address', 'Description', 'SSH', 'Web', ''].map((t) => h('th', {}, t)))),
        this.whitelistBody),
      button('Add address', () => { this.whitelist.push({ id: 0, address: '', description: '', ssh: true, web: true }); this.renderWhitelist(); }, { class: 'small' }),
      this.settingsError.element,
      h('div', { class: 'buttons' }, h('button', { type: 'submit', id: 'settings-save' }, 'Save settings')));
  }

  renderWhitelist() {
    fill(this.whitelistBody, this.whitelist.map((entry) => h('tr', {},
      h('td', {}, bound(textInput('address', entry.address), entry, 'address', String)),
      h('td', {}, bound(textInput('description', entry.description), entry, 'description', String)),
      ['ssh', 'web'].map((key) => {
        const box = checkbox(key, entry[key]);
        box.addEventListener('change', () => { entry[key] = box.checked; });
        return h('td', {}, box);
      }),
      h('td', {}, button('Remove', () => { this.whitelist = this.whitelist.filter((e) => e !== entry); this.renderWhitelist(); }, { class: 'small' })))));
  }

  // The daemon answers a good request with a confirmation request instead
  // of a reply; the console asks the operator to keep the change.
  async save() {
    this.settingsError.show('');
    const settings = {
      cpu_overprovision: numberOf(this.inputs.cpu_overprovision),
      memory_overprovision: numberOf(this.inputs.memory_overprovision),
      interface: this.inputs.interface.value,
      pbx_image: this.inputs.pbx_image.value,
      ...this.snapshots.request(),
    };
    const whitelist = this.whitelist.filter((e) => e.address.trim() || e.description.trim())
      .map(({ id, address, description, ssh, web }) => ({ id, address: address.trim(), description, ssh, web }));
    try {
      await this.ctx.askWithConfirmation('update-settings', { settings, whitelist }, 'Only system owners change settings.');
    } catch (e) {
      this.settingsError.show(e);
    }
  }

  servicesForm() {
    this.servicesBody = h('tbody');
    this.servicesError = errorLine();
    this.renderServices();
    return h('form', { class: 'sheet', id: 'services-form', onsubmit: (e) => { e.preventDefault(); this.saveServices(); } },
      h('h3', {}, 'Services for tenant whitelists'),
      h('p', { class: 'hint' }, 'Ports inside every tenant that its whitelist can open. The built-in ones cannot change.'),
      h('table', { class: 'list' }, h('thead', {}, h('tr', {}, ['Name', 'Port inside', ''].map((t) => h('th', {}, t)))), this.servicesBody),
      button('Add service', () => { this.services.push({ uuid: '', name: '', internal_port: 0, builtin: false, global: true }); this.renderServices(); }, { class: 'small' }),
      this.servicesError.element,
      h('div', { class: 'buttons' }, h('button', { type: 'submit' }, 'Save services')));
  }

  renderServices() {
    fill(this.servicesBody, this.services.map((service) => (service.builtin
      ? h('tr', { class: 'fixed' }, h('td', {}, service.name), h('td', {}, service.internal_port ? String(service.internal_port) : 'web front end'), h('td', { class: 'hint' }, 'built in'))
      : h('tr', {},
        h('td', {}, bound(textInput('name', service.name), service, 'name', String)),
        h('td', {}, bound(numberInput('internal_port', service.internal_port || '', { step: 1, min: 1, max: 65535 }), service, 'internal_port', (v) => Math.trunc(Number(v)) || 0)),
        h('td', {}, button('Remove', () => { this.services = this.services.filter((s) => s !== service); this.renderServices(); }, { class: 'small' }))))));
  }

  async saveServices() {
    this.servicesError.show('');
    try {
      await this.ctx.conn.call('update-whitelist-services', { services: this.services }, 'Only system owners change services.');
    } catch (e) {
      return this.servicesError.show(e);
    }
    await this.ctx.loadShared();
    this.ctx.flash('Services saved.', 'info');
  }
}
