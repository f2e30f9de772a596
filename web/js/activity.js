// What the daemon is doing and has done, as its notifications tell it:
// tenant tasks from "pending" to done or failed, and what the host scan
// and other operators changed.
import { fill, h } from './dom.js';
import { SNAPSHOT_TASK_NOTIFICATIONS } from './snapshots.js';

// Task notifications: which kind of work each belongs to and the state it
// reports, and for some what to say about it. Creation and update say
// nothing when they begin, so they go from pending to done.
const TASK_NOTIFICATIONS = {
  'creating-container': ['Create', 'pending'],
  'container-created': ['Create', 'done'],
  'updating-container': ['Update', 'pending'],
  'container-updated': ['Update', 'done'],
  'pending-start-container': ['Start', 'pending'],
  'starting-container': ['Start', 'running'],
  'container-started': ['Start', 'done'],
  'pending-stop-container': ['Stop', 'pending'],
  'stopping-container': ['Stop', 'running'],
  'container-stopped': ['Stop', 'done'],
  'container-upgrade-pending': ['Upgrade', 'pending'],
  'upgrading-container': ['Upgrade', 'running'],
  'container-upgraded': ['Upgrade', 'done'],
  'removing-container': ['Remove', 'running'],
  'container-removed': ['Remove', 'done'],
  ...SNAPSHOT_TASK_NOTIFICATIONS,
};

// Changes reported without a task, each as one line of text.
const CHANGE_NOTIFICATIONS = {
  'container-found': (d) => `New container ${d.name} found on the host`,
  'container-lost': (d) => `Container ${d.name} is gone from the host; its record was removed`,
  'container-status-changed': (d) => `${d.name}: status ${d.before || '(none)'} → ${d.after}`,
  'container-version-changed': (d) => `${d.name}: PBX version ${d.before || '(none)'} → ${d.after || '(unknown)'}`,
  'container-extensions-changed': (d) => `${d.name}: extensions ${d.before} → ${d.after}`,
  'container-serial-changed': (d) => `${d.name}: serial ${d.before || '(none)'} → ${d.after || '(unknown)'}`,
  'container-address-changed': (d) => `${d.name}: address ${d.before || '(none)'} → ${d.after || '(none)'}`,
  'container-system-name-changed': (d) => `${d.name}: system name ${d.before || '(none)'} → ${d.after || '(none)'}`,
  'container-app-usage-changed': (d) => `${d.name}: usage ${Object.entries(d.apps || {}).map(([k, v]) => `${k} ${v}`).join(', ')}`,
  'container-renamed': (d) => `Tenant ${d.before} renamed to ${d.after}`,
  'container-owner-changed': (d) => `${d.name}: owner ${d.before || '(none)'} → ${d.after || '(none)'}`,
  'container-resource-plan-changed': (d) => `${d.name}: plan ${d.before || '(none)'} → ${d.after || '(none)'}`,
  'container-app-installed': (d, name) => `${name(d.uuid)}: application ${d.app} enabled`,
  'container-app-removed': (d, name) => `${name(d.uuid)}: application ${d.app} disabled`,
  'reseller-created': (d) => `Reseller ${d.name} created`,
  'reseller-removed': (d) => `Reseller ${d.name} removed`,
};

const KEEP_ENTRIES = 100;

export class Activity {
  // `list` is the <ol> to show entries in; `tenantName(uuid)` names a
  // tenant for notifications that carry only its id.
  constructor(list, tenantName) {
    this.list = list;
    this.tenantName = tenantName;
    this.entries = [];  // newest first
    this.listeners = [];
    this.sequence = 0;
  }

  onChange(listener) {
    this.listeners.push(listener);
  }

  // Takes one notification; true when it concerns tenants.
  handle(event, data = {}) {
    if (event in TASK_NOTIFICATIONS) {
      this.taskProgress(event, data);
    } else if (event === 'error') {
      this.taskFailed(data);
    } else if (event in CHANGE_NOTIFICATIONS) {
      this.add({ state: 'info', text: CHANGE_NOTIFICATIONS[event](data, this.tenantName) });
    } else {
      return false;
    }
    this.changed();
    return !event.startsWith('reseller-');
  }

  // A request this console made and the daemon accepted ("pending") but
  // will announce only when its task begins: removal.
  requested(kind, uuid, name) {
    this.add({ kind, uuid, name, state: 'pending', local: true });
    this.changed();
  }

  // The unfinished work on a tenant, as "Stop pending", or ''.
  workOn(uuid) {
    const entry = this.entries.find((e) => e.uuid === uuid && (e.state === 'pending' || e.state === 'running'));
    return entry ? `${entry.kind} ${entry.state}` : '';
  }

  // Names of tenants whose creation has not finished.
  beingCreated() {
    return this.entries.filter((e) => e.kind === 'Create' && e.state === 'pending').map((e) => e.name);
  }

  clearFinished() {
    this.entries = this.entries.filter((e) => e.state === 'pending' || e.state === 'running');
    this.changed();
  }

  taskProgress(event, data) {
    const [kind, state, detail] = TASK_NOTIFICATIONS[event];
    let entry = this.entries.find((e) => e.taskId !== undefined && e.taskId === data.task_id);
    // A removal asked for here is announced only when it begins.
    entry ??= this.entries.find((e) => e.local && e.kind === kind && e.uuid === data.uuid && e.state === 'pending');
    if (!entry) entry = this.add({ kind });
    Object.assign(entry, { taskId: data.task_id, state, local: false, time: new Date() });
    if (data.uuid) entry.uuid = data.uuid;
    if (data.name) entry.name = data.name;
    if (detail) entry.detail = detail(data);
  }

  taskFailed(data) {
    let entry = this.entries.find((e) => e.taskId === data.task_id);
    if (!entry) entry = this.add({ kind: `Task ${data.task_id}`, taskId: data.task_id });
    // An undo that fails too sends a second error for the same task.
    entry.reason = entry.state === 'failed' ? `${entry.reason}; undoing it failed too: ${data.reason}` : data.reason;
    entry.state = 'failed';
    entry.time = new Date();
  }

  add(entry) {
    const full = { id: ++this.sequence, time: new Date(), ...entry };
    this.entries.unshift(full);
    this.entries.length = Math.min(this.entries.length, KEEP_ENTRIES);
    return full;
  }

  changed() {
    this.render();
    for (const listener of this.listeners) listener();
  }

  render() {
    fill(this.list, this.entries.map((entry) => this.renderEntry(entry)));
  }

  renderEntry(entry) {
    const text = entry.text ?? `${entry.kind} ${entry.name ?? ''}`.trim() + (entry.detail ? `: ${entry.detail}` : '');
    return h('li', { class: `state-${entry.state}`, dataset: { task: entry.taskId ?? '', tenant: entry.name ?? '' } },
      h('span', { class: 'state' }, entry.state === 'info' ? 'noticed' : entry.state),
      ' ', h('span', { class: 'what' }, text),
      entry.reason ? h('span', { class: 'reason' }, entry.reason) : null,
      h('time', {}, entry.time.toLocaleTimeString()));
  }
}
