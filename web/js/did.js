// DID routing: which tenant receives the calls to which numbers, the switch
// that turns routing on, and the routes as a CSV or JSON file.
import { button, checkbox, download, errorLine, fill, h, select, textInput } from './dom.js';

export class DidView {
  constructor(ctx) {
    this.ctx = ctx;
  }

  async render(root) {
    const { conn } = this.ctx;
    const [routes, settings, tenants] = await Promise.all([conn.call('did-routing'), conn.call('settings'), conn.call('containers')]);
    this.routes = routes.map((route) => ({ ...route }));
    this.tenants = tenants;
    this.owner = this.ctx.user.isSystemOwner;
    this.enabled = checkbox('did_routes_enabled', settings.settings.did_routes_enabled === '1', { id: 'did-enabled', disabled: !this.owner });
    this.enabled.addEventListener('change', () => this.renderRows());
    this.body = h('tbody');
    this.error = errorLine();
    this.importResult = h('div', { id: 'import-result' });
    fill(root, h('h2', {}, 'DID routing'),
      h('form', { class: 'sheet', onsubmit: (e) => { e.preventDefault(); this.save(); } },
        h('label', { class: 'switch' }, this.enabled, ' Route incoming calls to tenants by these numbers'),
        h('p', { class: 'hint' }, 'Routes are changed only with routing switched on; switching it off keeps them stored but unused. * and ? in a pattern are wildcards.'),
        h('table', { class: 'list', id: 'did-routes' }, h('thead', {}, h('tr', {}, ['Tenant', 'Pattern', ''].map((t) => h('th', {}, t)))), this.body),
        this.owner ? button('Add route', () => { this.routes.push({ uuid: '', pattern: '', name: '' }); this.renderRows(); }, { class: 'small' }) : null,
        this.error.element,
        this.owner ? h('div', { class: 'buttons' }, h('button', { type: 'submit' }, 'Save routing')) : null),
      this.fileTools());
    this.renderRows();
  }

  renderRows() {
    const editable = this.owner && this.enabled.checked;
    const tenants = [['', '(choose a tenant)'], ...this.tenants.map((t) => [t.uuid, t.name])];
    fill(this.body, this.routes.map((route) => {
      const tenant = select('tenant', tenants, route.uuid, { disabled: !editable });
      tenant.addEventListener('change', () => { route.uuid = tenant.value; });
      const pattern = textInput('pattern', route.pattern, { disabled: !editable });
      pattern.addEventListener('input', () => { route.pattern = pattern.value; });
      return h('tr', {}, h('td', {}, tenant), h('td', {}, pattern),
        h('td', {}, editable ? button('Remove', () => { this.routes = this.routes.filter((r) => r !== route); this.renderRows(); }, { class: 'small' }) : null));
    }));
  }

  async save() {
    this.error.show('');
    const didRoutes = this.routes.filter((r) => r.uuid || r.pattern.trim()).map((r) => ({ uuid: r.uuid, pattern: r.pattern.trim(), name: '' }));
    try {
      await this.ctx.conn.call('update-did-routing', { did_routes: didRoutes, did_routes_enabled: this.enabled.checked },
        'Only system owners change DID routing.');
    } catch (e) {
      return this.error.show(e);
    }
    this.ctx.flash(this.enabled.checked ? 'DID routing saved and in force.' : 'DID routing switched off.', 'info');
    this.ctx.showAfter(this, 'did');
  }

  fileTools() {
    const file = h('input', { type: 'file', accept: '.csv,.json,text/csv,application/json', id: 'did-file' });
    return h('section', { class: 'sheet' }, h('h3', {}, 'Export and import'),
      h('div', { class: 'toolbar' }, button('Export CSV', () => this.export('csv')), button('Export JSON', () => this.export('json'))),
      this.owner ? h('form', { onsubmit: (e) => { e.preventDefault(); this.import(file.files[0]); } },
        h('p', { class: 'hint' }, 'A file with the header "Tenant name","Pattern" replaces every route; a file with any faulty row changes nothing.'),
        file, h('button', { type: 'submit', id: 'did-import' }, 'Import')) : null,
      this.importResult);
  }

  async export(type) {
    const data = await this.ctx.attempt(() => this.ctx.conn.call('export-did-routing', { type }));
    if (data === undefined) return;
    if (type === 'csv') download('did-routes.csv', data, 'text/csv');
    else download('did-routes.json', JSON.stringify(data, null, 1), 'application/json');
  }

  async import(file) {
    if (!file) return fill(this.importResult, h('p', { class: 'form-error' }, 'Choose a file first.'));
    let result;
    try {
      result = await this.ctx.conn.call('import-did-routing', { file: await dataURL(file) }, 'Only system owners import DID routes.');
    } catch (e) {
      return fill(this.importResult, h('p', { class: 'form-error' }, e.message));
    }
    fill(this.importResult,
      h('p', { class: result.status === 'Success' ? 'ok' : 'form-error' },
        result.status === 'Success' ? 'Imported: the routes below are in force.' : 'Import failed: nothing was changed.'),
      h('pre', { class: 'log' }, result.log.join('\n')));
    this.routes = result.didroutes.map((route) => ({ ...route }));
    this.renderRows();
  }
}

// The file as a data URL whose type names its format, taken from its name
// when the browser does not know it.
function dataURL(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error(`Cannot read ${file.name}.`));
    reader.onload = () => {
      const base64 = String(reader.result).split(',')[1] ?? '';
      const type = /\.json$/i.test(file.name) || file.type.includes('json') ? 'application/json' : 'text/csv';
      resolve(`data:${type};base64,${base64}`);
    };
    reader.readAsDataURL(file);
  });
}
