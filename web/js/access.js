// A tenant's access rules in its form: the services a whitelist can open
// (the host's global ones, fixed here, and the tenant's own) and the source
// addresses with the services each may reach.
import { button, checkbox, fill, h, numberInput, textInput } from './dom.js';

export class AccessEditor {
  // `services` as the daemon lists them; `entries` with "enabled" flags
  // lined up with `services`.
  constructor(services, entries = []) {
    this.services = services.map((service) => ({ ...service }));
    this.entries = entries.map((entry) => ({
      address: entry.address,
      description: entry.description,
      enabled: new Set(this.services.filter((_, i) => entry.enabled?.[i])),
    }));
    this.element = h('div', { class: 'access' });
    this.render();
  }

  render() {
    this.whitelistPart = h('div');
    fill(this.element,
      h('h4', {}, 'Services'),
      h('p', { class: 'hint' }, 'The host\'s services are there for every tenant; add the tenant\'s own by name and port inside the container.'),
      this.servicesTable(),
      h('h4', {}, 'Whitelist'),
      h('p', { class: 'hint' }, 'Addresses (IPv4 or CIDR) allowed to reach the ticked services from outside.'),
      this.whitelistPart);
    this.renderWhitelist();
  }

  // Only the whitelist, whose columns follow the services: the service
  // being typed keeps its focus.
  renderWhitelist() {
    fill(this.whitelistPart, this.whitelistTable());
  }

  servicesTable() {
    const rows = this.services.map((service) => (service.global ? this.fixedServiceRow(service) : this.ownServiceRow(service)));
    return h('table', { class: 'services' },
      h('thead', {}, h('tr', {}, h('th', {}, 'Name'), h('th', {}, 'Port inside'), h('th', {}, 'Host port'), h('th'))),
      h('tbody', {}, rows),
      h('tfoot', {}, h('tr', {}, h('td', { colspan: 4 }, button('Add service', () => this.addService(), { class: 'small add-service' })))));
  }

  fixedServiceRow(service) {
    return h('tr', { class: 'fixed' },
      h('td', {}, service.name),
      h('td', {}, service.internal_port ? String(service.internal_port) : 'web front end'),
      h('td', {}, service.external_port ? String(service.external_port) : ''),
      h('td', { class: 'hint' }, 'host service'));
  }

  ownServiceRow(service) {
    const name = textInput('service-name', service.name, { placeholder: 'name' });
    name.addEventListener('input', () => { service.name = name.value; this.renderWhitelist(); });
    const port = numberInput('service-port', service.internal_port || '', { min: 1, max: 65535, step: 1 });
    port.addEventListener('input', () => { service.internal_port = Number(port.value) || 0; });
    return h('tr', {},
      h('td', {}, name), h('td', {}, port),
      h('td', {}, service.external_port ? String(service.external_port) : ''),
      h('td', {}, button('Remove', () => this.removeService(service), { class: 'small' })));
  }

  whitelistTable() {
    const heads = this.services.map((service) => h('th', {}, service.name || '(unnamed)'));
    return h('table', { class: 'whitelist' },
      h('thead', {}, h('tr', {}, h('th', {}, 'Address'), h('th', {}, 'Description'), heads, h('th'))),
      h('tbody', {}, this.entries.map((entry) => this.entryRow(entry))),
      h('tfoot', {}, h('tr', {}, h('td', { colspan: this.services.length + 3 },
        button('Add address', () => this.addEntry(), { class: 'small add-address' })))));
  }

  entryRow(entry) {
    const address = textInput('whitelist-address', entry.address, { placeholder: '198.51.100.7 or 198.51.100.0/24' });
    address.addEventListener('input', () => { entry.address = address.value; });
    const description = textInput('whitelist-description', entry.description);
    description.addEventListener('input', () => { entry.description = description.value; });
    const flags = this.services.map((service) => {
      const box = checkbox('whitelist-service', entry.enabled.has(service), { title: service.name });
      box.addEventListener('change', () => (box.checked ? entry.enabled.add(service) : entry.enabled.delete(service)));
      return h('td', {}, box);
    });
    return h('tr', {}, h('td', {}, address), h('td', {}, description), flags,
      h('td', {}, button('Remove', () => this.removeEntry(entry), { class: 'small' })));
  }

  addService() {
    this.services.push({ uuid: '', name: '', internal_port: 0, builtin: false, global: false });
    this.render();
  }

  removeService(service) {
    this.services = this.services.filter((s) => s !== service);
    for (const entry of this.entries) entry.enabled.delete(service);
    this.render();
  }

  addEntry() {
    this.entries.push({ address: '', description: '', enabled: new Set() });
    this.renderWhitelist();
  }

  removeEntry(entry) {
    this.entries = this.entries.filter((e) => e !== entry);
    this.renderWhitelist();
  }

  // The "services" and "whitelist" members of a tenant request. Rows left
  // blank are dropped; the daemon judges everything else.
  request() {
    const services = this.services.filter((s) => s.global || s.name.trim() || s.internal_port);
    const entries = this.entries.filter((e) => e.address.trim() || e.description.trim() || e.enabled.size);
    return {
      services: services.map((s) => ({
        uuid: s.uuid ?? '', name: s.name.trim(), internal_port: s.internal_port,
        builtin: Boolean(s.builtin), global: Boolean(s.global),
      })),
      whitelist: entries.map((e) => ({
        uuid: '', address: e.address.trim(), description: e.description.trim(),
        enabled: services.map((s) => e.enabled.has(s)),
      })),
    };
  }
}
