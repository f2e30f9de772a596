// A tenant's snapshots: the list as LXD keeps it, and taking, restoring,
// exporting and removing one. The work runs as the daemon's tasks; the view
// follows their notifications, so what another operator or the daily
// schedule does shows here too. Also the snapshot settings' fields.
import { button, confirmDialog, errorLine, field, fill, h, numberInput, textInput } from './dom.js';

// The snapshot tasks' notifications, for the activity list: the kind of
// work, the state it reports and what to say about it.
const about = (d) => d.snapshot;
export const SNAPSHOT_TASK_NOTIFICATIONS = {
  'pending-create-snapshot': ['Snapshot', 'pending', about],
  'creating-snapshot': ['Snapshot', 'running', about],
  'snapshot-created': ['Snapshot', 'done', about],
  'pending-restore-snapshot': ['Restore snapshot', 'pending', about],
  'restoring-snapshot': ['Restore snapshot', 'running', about],
  'snapshot-restored': ['Restore snapshot', 'done', about],
  'pending-remove-snapshot': ['Remove snapshot', 'pending', about],
  'removing-snapshot': ['Remove snapshot', 'running', about],
  'snapshot-removed': ['Remove snapshot', 'done', about],
  'pending-export-snapshot': ['Export snapshot', 'pending', about],
  'exporting-snapshot': ['Export snapshot', 'running', about],
  'snapshot-exported': ['Export snapshot', 'done', (d) => `${d.snapshot} → ${exportedFile(d)}`],
};

// Notifications after which the tenant's list has changed.
const LIST_CHANGES = new Set(['snapshot-created', 'snapshot-restored', 'snapshot-removed', 'container-upgraded', 'error']);

export class SnapshotsView {
  // `tenant` is the tenant's row from the "containers" listing.
  constructor(ctx, tenant) {
    this.ctx = ctx;
    this.uuid = tenant.uuid;
    this.name = tenant.name;
    this.reloadTimer = null;
  }

  async render(root) {
    this.snapshotName = textInput('snapshot', '', { id: 'snapshot-name', placeholder: 'empty: the time in UTC' });
    this.table = h('table', { id: 'snapshots', class: 'list' });
    this.exports = h('ul', { id: 'snapshot-exports' });
    this.error = errorLine();
    fill(root,
      h('h2', {}, `Snapshots of ${this.name}`),
      h('p', { class: 'hint' }, 'A snapshot keeps the whole tenant (its PBX configuration, voicemail and call history) as it is now. Restoring one stops a running tenant, puts everything back as it was then and starts it again.'),
      h('form', { class: 'toolbar', onsubmit: (e) => { e.preventDefault(); this.create(); } },
        this.snapshotName, h('button', { type: 'submit', id: 'snapshot-create' }, 'Take snapshot'),
        button('Back to tenants', () => this.ctx.show('tenants'))),
      this.error.element,
      this.table,
      h('h3', {}, 'Exported'),
      h('p', { class: 'hint' }, 'Exports go into the snapshot directory of the settings, as files that "lxc import" takes.'),
      this.exports);
    await this.reload();
  }

  async reload() {
    const snapshots = await this.ctx.conn.call('snapshots', { uuid: this.uuid }, this.refusal());
    const head = h('tr', {}, ['Name', 'Taken', 'Size', ''].map((title) => h('th', {}, title)));
    const rows = snapshots.map((snapshot) => h('tr', { dataset: { name: snapshot.name } },
      h('td', { class: 'name' }, snapshot.name),
      h('td', { class: 'taken' }, takenAt(snapshot.created_at)),
      h('td', { class: 'size' }, snapshot.size === null ? 'unknown' : formatBytes(snapshot.size)),
      h('td', { class: 'actions' },
        button('Restore', () => this.restore(snapshot.name), { class: 'small restore' }),
        button('Export', () => this.run('export-snapshot', snapshot.name), { class: 'small export' }),
        button('Remove', () => this.remove(snapshot.name), { class: 'small danger remove' }))));
    if (!rows.length) rows.push(h('tr', {}, h('td', { colspan: 4, class: 'hint' }, 'No snapshots yet.')));
    fill(this.table, h('thead', {}, head), h('tbody', {}, rows));
  }

  onNotification(event, data) {
    if (data.uuid !== this.uuid && event !== 'error') return;
    if (event === 'snapshot-exported') this.exports.prepend(h('li', {}, exportedFile(data)));
    if (!LIST_CHANGES.has(event)) return;
    // A task's notifications come in bursts; one listing follows them.
    clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => this.reload().catch((error) => this.error.show(error)), 150);
  }

  async create() {
    if (await this.run('create-snapshot', this.snapshotName.value.trim())) this.snapshotName.value = '';
  }

  async restore(snapshot) {
    if (!await confirmDialog(`Restore ${this.name} to snapshot ${snapshot}? Everything changed in it since is lost, and a running tenant is stopped and started again.`, 'Restore')) return;
    await this.run('restore-snapshot', snapshot);
  }

  async remove(snapshot) {
    if (!await confirmDialog(`Remove snapshot ${snapshot} of ${this.name}?`, 'Remove')) return;
    await this.run('remove-snapshot', snapshot);
  }

  // Asks for a snapshot task; a refusal shows above the list. Whether the
  // daemon took it.
  async run(action, snapshot) {
    this.error.show('');
    try {
      await this.ctx.conn.call(action, { uuid: this.uuid, snapshot }, this.refusal());
      return true;
    } catch (error) {
      this.error.show(error);
      return false;
    }
  }

  refusal() {
    return `You may not manage the snapshots of ${this.name}.`;
  }
}

// The fields of the snapshot settings for the settings form, and the
// members of "update-settings" they give.
export function snapshotSettings(values) {
  const inputs = {
    directory: textInput('snapshot_directory', values.snapshot_directory ?? '', { id: 'setting-snapshot-directory', placeholder: '/var/backups/kx-server' }),
    time: textInput('snapshot_time', values.snapshot_time ?? '', { id: 'setting-snapshot-time', placeholder: 'HH:MM' }),
    keep: numberInput('snapshot_keep', values.snapshot_keep ?? 7, { id: 'setting-snapshot-keep', min: 1, max: 100, step: 1 }),
  };
  return {
    fields: [
      h('h3', {}, 'Snapshots'),
      field('Export directory', inputs.directory, 'where exported snapshots are written; empty: no exports'),
      field('Daily snapshot at (UTC)', inputs.time, 'HH:MM; empty: no daily snapshots'),
      field('Daily snapshots kept', inputs.keep, 'per tenant; snapshots taken by hand are never removed'),
    ],
    request: () => ({
      snapshot_directory: inputs.directory.value.trim(),
      snapshot_time: inputs.time.value.trim(),
      snapshot_keep: Number(inputs.keep.value),
    }),
  };
}

function exportedFile(data) {
  return `${data.file} (${formatBytes(data.size)})`;
}

// LXD's time has nanoseconds, more than a Date reads.
function takenAt(createdAt) {
  const when = new Date(String(createdAt).replace(/(\.\d{3})\d*Z$/, '$1Z'));
  return Number.isNaN(when.getTime()) ? createdAt : when.toLocaleString();
}

export function formatBytes(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}
