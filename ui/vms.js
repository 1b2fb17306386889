// The sandbox list ("2. Máy ảo của tôi"): the cards with their state, size,
// actions and shared folders, the rename dialog, the busy states that outlive
// every re-rendering, the 30-second sync, the reaction to "vm-ip-changed", and
// the update check behind the header's update button. A classic script loaded
// after app.js and setup.js; it uses the frame's helpers (invoke, toast, log,
// confirmDialog, escapeHtml, icon, switchToTab, setProgress, clearProgress)
// and the machine check's (containerSizes, loadSandboxSizes,
// supersedeSizeAnswers, refreshSuggestedName, isValidName, and the success
// card's refreshSuccessShare and successCardRenamed).
'use strict';

// ---------------------------------------------------------------------------
// Page state

// Sandbox name -> its busy record (busyRecords and BusyRecord below): every
// operation of this page in flight for the sandbox. Both names lead to the
// same record while the sandbox is being renamed.
const busyRecords = new Map();
// The buttons whose question, picker or dialog is open (one key a button):
// a second click meanwhile opens nothing.
const openPrompts = new Set();

let syncTimer = null;
let updatePollTimer = null;
let pendingUpdateVersion = null;
// Installs of the offered update still waiting for their answer: while one
// runs, and after it failed, the button stays so that it can be tried again.
let updateInstallsRunning = 0;

// Overlapping list loads: each load takes a number; an answer whose number is
// below that of the last answer rendered arrived late and is dropped, so an
// older engine view never overwrites a newer one.
let vmsLoadIssued = 0;
let vmsLoadRendered = 0;

// One sync at a time: a timer tick while the previous sync_now has not
// answered sends nothing, unless that one has been out for SYNC_STALL_MS: a
// pass that never answers (an engine command that hangs) must not stop the
// page's sync for good. The bound leaves a slow pass over many sandboxes
// time to finish.
let syncInFlight = false;
let syncStartedAt = 0;
let syncIssued = 0;

const SYNC_EVERY_MS = 30000;
const SYNC_STALL_MS = 4 * SYNC_EVERY_MS;
const UPDATE_FIRST_MS = 5000;
const UPDATE_EVERY_MS = 3600000;
const FOCUS_ATTEMPTS = 30;
const FOCUS_STEP_MS = 100;
const FLASH_MS = 1800;
const VM_HOME = '/home/ubuntu';

// ---------------------------------------------------------------------------
// Building blocks. Only fixed texts and icon markup are parsed as markup (and
// each distinct piece only once); every name and path goes in as text.

const fixedPieces = new Map();

function fixedNode(markup) {
  let tpl = fixedPieces.get(markup);
  if (!tpl) {
    tpl = document.createElement('template');
    tpl.innerHTML = markup;
    fixedPieces.set(markup, tpl);
  }
  return tpl.content.cloneNode(true);
}

function iconNode(name, extraClass) {
  return fixedNode(icon(name, extraClass));
}

function vmEl(tag, className, text) {
  const e = document.createElement(tag);
  if (className) {
    e.className = className;
  }
  if (text !== undefined) {
    e.textContent = text;
  }
  return e;
}

function miniSpinner() {
  const s = vmEl('span', 'mini-spinner');
  s.setAttribute('aria-hidden', 'true');
  return s;
}

function sizeText(name) {
  const v = name in containerSizes ? containerSizes[name] : '';
  return v === undefined || v === null || v === '' ? '—' : String(v);
}

// After a rename the card shows its size under the new name at once, and a
// size answer asked for before the rename no longer takes it away.
function moveContainerSize(from, to) {
  if (from in containerSizes) {
    containerSizes[to] = containerSizes[from];
    delete containerSizes[from];
  }
  supersedeSizeAnswers();
}

function failureText(e) {
  return String(e);
}

// ---------------------------------------------------------------------------
// Small rules

function friendlyStatus(vm) {
  return vm && vm.last_ip ? 'Sẵn sàng' : 'Đang chờ';
}

function prettyVmPath(p) {
  if (p === undefined || p === null) {
    return '';
  }
  const s = String(p);
  if (s === VM_HOME) {
    return '~';
  }
  if (s.startsWith(VM_HOME + '/')) {
    return '~/' + s.slice(VM_HOME.length + 1);
  }
  return s;
}

function cssEscape(s) {
  const text = String(s);
  if (window.CSS && typeof window.CSS.escape === 'function') {
    return window.CSS.escape(text);
  }
  return text.replace(/[^a-zA-Z0-9_-]/g, (c) => '\\' + c);
}

function findVmCard(vmName) {
  const id = document.querySelector('#vm-cards [data-vm-name="' + cssEscape(vmName) + '"]');
  return id ? id.closest('.vm-card') : null;
}

function setVmsBadge(count) {
  const badge = $('vms-count');
  if (!badge) {
    return;
  }
  badge.textContent = String(count);
  badge.hidden = !(count > 0);
}

// ---------------------------------------------------------------------------
// Busy records. Each operation of this page on a sandbox (a table action, a
// folder being shared, one being unshared) is entered in the sandbox's one
// record from before its first reload until its own answer has come, and
// every card is rendered from the record: so the busy form outlives every
// re-rendering and ends with that answer. While a rename runs the record is
// found under both names, since the list may show the sandbox under either:
// the card is busy under both, and takes no command until the rename has
// answered. A record goes once nothing is in flight and the reload after the
// last operation has answered.

class BusyRecord {
  constructor(name) {
    // The name the back end knows the sandbox by.
    this.name = name;
    // The name a rename in flight gives it, or null.
    this.renamingTo = null;
    // After a rename, the name it had (a card that had the focus under it
    // hands it on to the card under the new one).
    this.formerName = null;
    // Table actions in flight, oldest first; the card shows the newest.
    this.actions = [];
    // Host paths being shared, sandbox paths being unshared.
    this.pendingAdds = new Set();
    this.pendingRemoves = new Set();
    // The number of the list load whose answer decides again whether the
    // card shows: an operation that has just ended keeps the card (in its
    // normal form) until the reload after it answers, so that a sandbox the
    // last answer left out (its container was being rebuilt) does not vanish
    // in between. 0 once that has answered.
    this.reloadDue = 0;
  }

  names() {
    return this.renamingTo === null ? [this.name] : [this.name, this.renamingTo];
  }

  idle() {
    return this.actions.length === 0 && this.pendingAdds.size === 0 && this.pendingRemoves.size === 0 &&
      this.renamingTo === null && this.reloadDue === 0;
  }
}

// Every record once, whichever names lead to it.
function eachBusyRecord() {
  return new Set(busyRecords.values());
}

function dropIfIdle(record) {
  if (!record.idle()) {
    return;
  }
  for (const [name, r] of busyRecords) {
    if (r === record) {
      busyRecords.delete(name);
    }
  }
}

// What a sandbox's card shows and takes now, from its record: the newest
// table action in flight, the folders being shared and unshared, and which
// commands are shut. A removal deletes the container that a start, a stop or
// a folder change would act on, and a rename changes the name every command
// goes by: while either runs the card takes nothing else. No removal starts
// while a folder change rebuilds the container.
function busyState(name) {
  const record = busyRecords.get(name);
  const actions = record ? record.actions : [];
  const adding = record && record.pendingAdds.size > 0 ? record.pendingAdds : null;
  const removing = record && record.pendingRemoves.size > 0 ? record.pendingRemoves : null;
  return {
    pending: actions.length > 0 ? actions[actions.length - 1] : undefined,
    anyAction: actions.length > 0,
    power: actions.includes('start') || actions.includes('stop'),
    adding,
    removing,
    locked: Boolean(record && (record.renamingTo !== null || actions.includes('remove'))),
    rebuilding: Boolean(adding || removing),
  };
}

// Enters one operation in the record of `name`: {action} for a table action
// (with `to`, the new name, for a rename), {add: hostPath} or {remove:
// vmPath}. Answers the handle that endBusy takes.
function beginBusy(name, op) {
  let record = busyRecords.get(name);
  if (!record) {
    record = new BusyRecord(name);
    busyRecords.set(name, record);
  }
  if (op.action !== undefined) {
    record.actions.push(op.action);
    if (op.action === 'rename') {
      record.renamingTo = op.to;
      // A name that the list shows or another record holds is another
      // sandbox's (the back end refuses the rename): its card is not this one.
      if (!busyRecords.has(op.to) && !lastListed.has(op.to)) {
        busyRecords.set(op.to, record);
      }
    }
  } else if (op.add !== undefined) {
    record.pendingAdds.add(op.add);
  } else {
    record.pendingRemoves.add(op.remove);
  }
  return { record, op };
}

// The operation has answered (`succeeded` or not): its entry goes. A rename
// leaves the record under the name that is now the sandbox's. A sandbox
// removed is gone; any other keeps its card until the reload that follows
// answers (a renamed one under its new name only).
function endBusy(handle, succeeded) {
  const { record, op } = handle;
  if (op.action !== undefined) {
    const i = record.actions.lastIndexOf(op.action);
    if (i >= 0) {
      record.actions.splice(i, 1);
    }
  } else if (op.add !== undefined) {
    record.pendingAdds.delete(op.add);
  } else {
    record.pendingRemoves.delete(op.remove);
  }
  if (op.action === 'rename' && record.renamingTo === op.to) {
    const left = succeeded ? record.name : op.to;
    if (busyRecords.get(left) === record) {
      busyRecords.delete(left);
    }
    if (succeeded) {
      record.formerName = record.name;
      record.name = op.to;
      busyRecords.set(op.to, record);
    }
    record.renamingTo = null;
  }
  if (!(succeeded && op.action === 'remove')) {
    record.reloadDue = vmsLoadIssued + 1;
  }
  dropIfIdle(record);
}

// Runs `command` for the sandbox `name` with the operation `op` entered in
// its record around it (see beginBusy); `done` runs once the command has
// succeeded, and a failure of either shows as an error toast; `begun`, if
// given, once the busy form shows. Each change of the record shows at once,
// then again with the list reloaded.
async function runBusy(name, op, command, args, done, begun) {
  const handle = beginBusy(name, op);
  showVms();
  loadVms();
  if (begun) {
    begun();
  }
  let succeeded = false;
  try {
    await invoke(command, args);
    succeeded = true;
    done();
  } catch (e) {
    toast(failureText(e), 'error');
  }
  endBusy(handle, succeeded);
  showVms();
  loadVms();
}

// ---------------------------------------------------------------------------
// The list

async function loadVms() {
  const seq = ++vmsLoadIssued;
  let vms;
  try {
    vms = await invoke('list_vms');
  } catch (e) {
    log('Lỗi tải danh sách sandbox: ' + failureText(e));
    return;
  }
  if (seq < vmsLoadRendered) {
    debugLog('[vms] dropped list answer ' + seq + ' (shown: ' + vmsLoadRendered + ')');
    return;
  }
  vmsLoadRendered = seq;
  // The records whose reload this is go once it is shown (a card that had
  // the focus hands it on through its record, also under a new name).
  const reloaded = Array.from(eachBusyRecord()).filter((r) => r.reloadDue !== 0 && seq >= r.reloadDue);
  reloaded.forEach((record) => {
    record.reloadDue = 0;
  });
  lastAnswer = Array.isArray(vms) ? vms : [];
  refreshSuggestedName();
  showVms();
  reloaded.forEach(dropIfIdle);
}

// The last list answer shown, or null before the first.
let lastAnswer = null;

// Renders the last answer with the busy states as they are now. Every change
// of a busy state shows at once this way, without waiting for a list answer:
// a second click of a double click then meets the busy form, and an action's
// own answer ends its busy form even when the reload after it fails.
function showVms() {
  refreshSuccessShare();
  if (lastAnswer === null) {
    return;
  }
  const list = keepBusySandboxes(lastAnswer);
  setVmsBadge(list.length);
  renderVmList(list);
}

// The back end leaves a sandbox out of its list while it rebuilds the
// sandbox's container (sharing or unsharing a folder, a repair), and a removal
// may take it away before its command answers. So that its card, with its
// busy state, does not vanish meanwhile, a sandbox that has a busy record
// keeps its last listed record while none of its names is in the answer. One
// being renamed shows under whichever name the answer holds (that card is
// the same sandbox), and under its current name while the answer holds
// neither.
let lastListed = new Map();

function keepBusySandboxes(list) {
  const listed = new Map();
  for (const vm of list) {
    listed.set(String(vm.vm_name), vm);
  }
  const carried = new Map(listed);
  const kept = [];
  for (const record of eachBusyRecord()) {
    if (record.idle()) {
      continue;
    }
    const names = record.names();
    // Each name's last record is carried for as long as the sandbox is
    // busy, shown or not.
    for (const name of names) {
      if (!listed.has(name) && lastListed.has(name)) {
        carried.set(name, lastListed.get(name));
      }
    }
    if (names.some((name) => listed.has(name))) {
      continue;
    }
    const last = names.find((name) => lastListed.has(name));
    if (last !== undefined) {
      kept.push(lastListed.get(last));
    }
  }
  lastListed = carried;
  if (kept.length === 0) {
    return list;
  }
  // The list comes sorted by name; the kept records go to their places.
  return list.concat(kept).sort((a, b) => {
    const x = String(a.vm_name);
    const y = String(b.vm_name);
    return x < y ? -1 : x > y ? 1 : 0;
  });
}

// Every load rebuilds the list from its answer and the pending maps. A card
// whose inputs (its record and its busy entries) are the same as at the last
// rendering is the same card, so that one is kept rather than made again; a
// kept card also keeps its hover and focus. Cards that must be made are made
// at most CARDS_PER_TASK per task: the web view spends most of a card's cost
// on its icons, and a long list made in one go would hold the page up for
// longer than a frame or two. A newer rendering stops an older one's work.
const CARDS_PER_TASK = 6;
let renderedCards = new Map();
let renderGeneration = 0;

function cardKey(vm, name) {
  const state = busyState(name);
  return JSON.stringify([vm, state.pending || null, state.locked,
    state.adding ? Array.from(state.adding) : [], state.removing ? Array.from(state.removing) : []]);
}

function renderVmList(list) {
  const cards = $('vm-cards');
  const empty = $('vm-empty');
  if (!cards) {
    return;
  }
  if (empty) {
    empty.hidden = list.length > 0;
  }
  const generation = ++renderGeneration;
  let focused = focusedControl(cards);
  const focusedRecord = focused ? Array.from(eachBusyRecord()).find((r) =>
    r.names().includes(focused.name) || r.formerName === focused.name) : undefined;
  const previous = renderedCards;
  const next = new Map();
  renderedCards = next;
  const plan = [];
  for (const vm of list) {
    const name = String(vm.vm_name);
    let key = cardKey(vm, name);
    const card = previous.get(key) || null;
    if (card) {
      previous.delete(key);
      const size = card.querySelector('[data-vm-size]');
      const text = sizeText(name);
      if (size && size.textContent !== text) {
        size.textContent = text;
      }
    }
    // Two records with the same inputs (the same name twice) get a card each.
    if (next.has(key)) {
      key += '#' + plan.length;
    }
    if (card) {
      next.set(key, card);
    }
    plan.push({ vm, key, card });
  }
  // The cards of this rendering; any other card in the list is an old one,
  // which stays in view until a new card takes its place (or the rendering
  // ends), so that no sandbox's card vanishes while later ones are made.
  const planned = new Set(plan.filter((step) => step.card).map((step) => step.card));
  let i = 0;
  let at = cards.firstChild;
  const place = () => {
    if (generation !== renderGeneration) {
      return;
    }
    let made = 0;
    for (; i < plan.length; i++) {
      const step = plan[i];
      if (!step.card) {
        if (made === CARDS_PER_TASK) {
          setTimeout(place, 0);
          return;
        }
        step.card = renderVmCard(step.vm);
        next.set(step.key, step.card);
        planned.add(step.card);
        made += 1;
        // The same sandbox: the same name, or the same record (renamed).
        const takesFocus = focused !== null && (focused.name === String(step.vm.vm_name) ||
          (focusedRecord !== undefined && busyRecords.get(String(step.vm.vm_name)) === focusedRecord));
        if (at && !planned.has(at)) {
          const after = at.nextSibling;
          cards.replaceChild(step.card, at);
          at = after;
        } else if (at === step.card) {
          at = at.nextSibling;
        } else {
          cards.insertBefore(step.card, at);
        }
        if (takesFocus) {
          refocus(step.card, focused);
          focused = null;
        }
        continue;
      }
      if (at === step.card) {
        at = at.nextSibling;
      } else {
        cards.insertBefore(step.card, at);
      }
    }
    while (at) {
      const after = at.nextSibling;
      at.remove();
      at = after;
    }
  };
  place();
}

// The control of the list that has the focus, as its card's sandbox name and
// a selector that finds its like in a card made again; null when the focus
// is elsewhere.
function focusedControl(cards) {
  const el = document.activeElement;
  const card = el && el !== cards && cards.contains(el) ? el.closest('.vm-card') : null;
  const identity = card ? card.querySelector('[data-vm-name]') : null;
  if (!identity) {
    return null;
  }
  // A card that holds the focus for a control it has shut passes it back.
  let selector = el === card ? card.focusControl || null : null;
  if (el.dataset.action !== undefined) {
    selector = 'button[data-action="' + cssEscape(el.dataset.action) + '"]' +
      (el.dataset.vmpath !== undefined ? '[data-vmpath="' + cssEscape(el.dataset.vmpath) + '"]' : '');
  } else if (el.classList.contains('btn-add-mount')) {
    selector = '.btn-add-mount';
  }
  return { name: identity.dataset.vmName, selector };
}

// A card made again in place of one that had the focus takes it: on the same
// control while that takes clicks, else on the card itself (until a later
// card has the control usable again), so that the keyboard goes on from the
// same sandbox rather than from the page's start. A rendering never scrolls
// the page: the user may have scrolled the focused card out of view.
function refocus(card, control) {
  const target = control.selector ? card.querySelector(control.selector) : null;
  if (target && !target.disabled) {
    target.focus({ preventScroll: true });
  } else {
    card.focusControl = control.selector;
    card.focus({ preventScroll: true });
  }
}

// The table of action buttons: which show, their forms and when disabled.
const ACTIONS = {
  rename: { icon: 'edit', label: 'Đổi tên', title: 'Đổi tên sandbox' },
  reauthorize: {
    icon: 'key', label: 'Cập nhật khóa',
    title: 'Cập nhật khóa SSH cho sandbox này (dùng khi Kiro báo lỗi xác thực)',
    busyLabel: 'Đang cập nhật…', busyTitle: 'Đang cập nhật khóa SSH…',
  },
  stop: { icon: 'stop', label: 'Tắt', title: 'Tắt sandbox', busyLabel: 'Đang tắt…', busyTitle: 'Đang tắt sandbox…' },
  start: { icon: 'play', label: 'Bật', title: 'Bật sandbox', busyLabel: 'Đang bật…', busyTitle: 'Đang bật sandbox…' },
  remove: { icon: 'trash', label: 'Xóa', title: 'Xóa sandbox', busyLabel: 'Đang xóa…', busyTitle: 'Đang xóa sandbox…' },
};

function actionButton(name, action, pending, disabled) {
  const spec = ACTIONS[action];
  const busy = pending === action && spec.busyLabel !== undefined;
  const btn = vmEl('button', 'vm-btn' + (action === 'remove' ? ' danger' : '') + (busy ? ' is-busy' : ''));
  btn.type = 'button';
  btn.dataset.vm = name;
  btn.dataset.action = action;
  btn.title = busy ? spec.busyTitle : spec.title;
  if (busy) {
    btn.appendChild(miniSpinner());
    btn.appendChild(vmEl('span', '', spec.busyLabel));
  } else {
    btn.appendChild(iconNode(spec.icon));
    btn.appendChild(vmEl('span', '', spec.label));
  }
  btn.disabled = busy || disabled;
  btn.addEventListener('click', () => onVmActionClick(btn));
  return btn;
}

// Whether an operation on the sandbox `name` may start now, by its busy
// record and the rules of the button table (a card may still show an older
// form): a table action, "share" (a folder to add) or "unshare" (the sandbox
// path `vmPath`). While a rename or a removal runs, nothing starts.
function vmActionOpen(name, action, vmPath) {
  const state = busyState(name);
  if (state.locked) {
    return false;
  }
  if (action === 'share') {
    return !state.adding;
  }
  if (action === 'unshare') {
    return !(state.removing && state.removing.has(vmPath));
  }
  if (action === 'start' || action === 'stop') {
    return !state.power;
  }
  if (state.anyAction || openPrompts.has(action + ':' + name)) {
    return false;
  }
  return action !== 'remove' || !state.rebuilding;
}

// Every way into an operation (a card's button, the success card, a call of
// its own) asks here first.
function mayStart(name, action, vmPath) {
  if (vmActionOpen(name, action, vmPath)) {
    return true;
  }
  debugLog('[vms] ' + action + ' of ' + name + ' refused: the sandbox is busy');
  return false;
}

function onVmActionClick(btn) {
  const name = btn.dataset.vm;
  const action = btn.dataset.action;
  if (action === 'remove') {
    doRemove(name);
  } else if (action === 'rename') {
    // A pointer click leaves a button unfocused; the dialog gives the focus
    // back to the control that had it when it opened.
    btn.focus();
    doRename(name);
  } else if (action === 'reauthorize') {
    doReauthorize(name);
  } else {
    doAction(name, action);
  }
}

function mountRow(name, mount, removing, locked) {
  const hostPath = mount && mount.host_path !== undefined && mount.host_path !== null ? String(mount.host_path) : '';
  const vmPath = mount && mount.vm_path !== undefined && mount.vm_path !== null ? String(mount.vm_path) : '';
  const busy = removing && removing.has(vmPath);
  const row = vmEl('div', 'mount-row' + (busy ? ' is-busy' : ''));
  const info = vmEl('div', 'mount-info');
  const host = vmEl('div', 'mount-host');
  host.title = hostPath;
  host.appendChild(iconNode('folder'));
  host.appendChild(vmEl('span', 'mount-host-text', hostPath));
  info.appendChild(host);
  // A long path is cut with an ellipsis at the card's edge; its tooltip
  // holds it whole, as the host path's does.
  const target = vmEl('div', 'mount-target');
  target.appendChild(vmEl('span', 'mount-target-label', '→ trong sandbox: '));
  const shown = vmEl('code', 'mount-vm', prettyVmPath(vmPath));
  shown.title = vmPath;
  target.appendChild(shown);
  info.appendChild(target);
  row.appendChild(info);
  if (busy) {
    const state = vmEl('span', 'mount-busy');
    state.appendChild(miniSpinner());
    state.appendChild(vmEl('span', '', 'Đang bỏ chia sẻ…'));
    row.appendChild(state);
  } else {
    const btn = vmEl('button', 'btn-mini danger');
    btn.type = 'button';
    btn.dataset.action = 'unmount';
    btn.dataset.vm = name;
    btn.dataset.vmpath = vmPath;
    btn.appendChild(iconNode('trash'));
    btn.appendChild(vmEl('span', '', 'Bỏ chia sẻ'));
    btn.disabled = locked;
    btn.addEventListener('click', () => onUnshareClick(btn.dataset.vm, btn.dataset.vmpath));
    row.appendChild(btn);
  }
  return row;
}

function pendingRow(hostPath) {
  const row = vmEl('div', 'mount-row is-pending');
  const info = vmEl('div', 'mount-info');
  const host = vmEl('div', 'mount-host');
  host.title = hostPath;
  host.appendChild(iconNode('folder'));
  host.appendChild(vmEl('span', 'mount-host-text', hostPath));
  info.appendChild(host);
  info.appendChild(vmEl('div', 'mount-target', 'Có thể mất 10–60 giây cho lần chia sẻ đầu tiên.'));
  row.appendChild(info);
  const state = vmEl('span', 'mount-busy');
  state.appendChild(miniSpinner());
  state.appendChild(vmEl('span', '', 'Đang chia sẻ…'));
  row.appendChild(state);
  return row;
}

function renderVmCard(vm) {
  const name = String(vm.vm_name);
  const running = Boolean(vm.last_ip);
  const { pending, anyAction, adding, removing, locked, rebuilding } = busyState(name);

  const card = vmEl('div', 'vm-card');
  card.tabIndex = -1;
  const header = vmEl('div', 'vm-card-header');
  const identity = vmEl('div', 'vm-identity');
  identity.dataset.vmName = name;
  const avatar = vmEl('div', 'vm-avatar');
  avatar.appendChild(iconNode('server'));
  identity.appendChild(avatar);
  const meta = vmEl('div', 'vm-meta');
  meta.appendChild(vmEl('div', 'vm-name', name));
  const status = vmEl('div', 'vm-status');
  status.appendChild(vmEl('span', 'status-dot ' + (running ? 'running' : 'unknown')));
  status.appendChild(vmEl('span', 'vm-status-text', friendlyStatus(vm)));
  status.appendChild(vmEl('span', 'vm-sep', '·'));
  const size = vmEl('span', 'vm-size');
  size.title = 'Dung lượng container đang chiếm trên đĩa';
  size.appendChild(iconNode('disk'));
  const sizeValue = vmEl('span', '', sizeText(name));
  sizeValue.dataset.vmSize = name;
  size.appendChild(sizeValue);
  status.appendChild(size);
  meta.appendChild(status);
  identity.appendChild(meta);
  header.appendChild(identity);

  const actions = vmEl('div', 'vm-actions');
  actions.appendChild(actionButton(name, 'rename', pending, anyAction || locked));
  if (running) {
    actions.appendChild(actionButton(name, 'reauthorize', pending, anyAction || locked));
  }
  let power;
  if (pending === 'start' || pending === 'stop') {
    power = pending;
  } else {
    power = running ? 'stop' : 'start';
  }
  actions.appendChild(actionButton(name, power, pending, locked));
  actions.appendChild(actionButton(name, 'remove', pending, anyAction || locked || rebuilding));
  header.appendChild(actions);
  card.appendChild(header);

  const section = vmEl('div', 'mounts-section');
  const title = vmEl('div', 'mounts-title');
  title.appendChild(iconNode('share'));
  title.appendChild(vmEl('span', '', 'Folder chia sẻ với sandbox'));
  section.appendChild(title);
  section.appendChild(vmEl('div', 'mounts-hint', 'Chọn folder trên máy bạn, sandbox sẽ thấy và dùng trực tiếp.'));
  const list = vmEl('div', 'mounts-list');
  const mounts = Array.isArray(vm.mounts) ? vm.mounts : [];
  if (adding) {
    for (const hostPath of adding) {
      list.appendChild(pendingRow(hostPath));
    }
  }
  for (const m of mounts) {
    list.appendChild(mountRow(name, m, removing, locked));
  }
  if (!adding && mounts.length === 0) {
    list.appendChild(vmEl('div', 'mounts-empty', 'Chưa chia sẻ folder nào.'));
  }
  section.appendChild(list);

  const add = vmEl('button', 'btn-secondary btn-add-mount' + (adding ? ' is-busy' : ''));
  add.type = 'button';
  add.dataset.vm = name;
  if (adding) {
    add.appendChild(miniSpinner());
    add.appendChild(vmEl('span', '', 'Đang chia sẻ folder…'));
  } else {
    add.appendChild(iconNode('folder-plus'));
    add.appendChild(vmEl('span', '', 'Chia sẻ folder mới'));
  }
  add.disabled = Boolean(adding) || locked;
  add.addEventListener('click', () => onShareClick(add.dataset.vm));
  section.appendChild(add);
  card.appendChild(section);
  return card;
}

// ---------------------------------------------------------------------------
// Actions. Each runs its command through runBusy, which enters it in the
// sandbox's busy record before the first reload and takes it out, whatever
// the outcome, before the last.

// Holds the prompt key of one button while `ask` runs: a second click on that
// button meanwhile answers null at once and opens nothing.
async function withPrompt(key, ask) {
  if (openPrompts.has(key)) {
    debugLog('[vms] ' + key + ': already asking; click ignored');
    return null;
  }
  openPrompts.add(key);
  try {
    return await ask();
  } finally {
    openPrompts.delete(key);
  }
}

async function doAction(name, action) {
  if (!mayStart(name, action)) {
    return;
  }
  toast(action === 'start' ? 'Đang bật sandbox…' : 'Đang tắt sandbox…', 'info');
  await runBusy(name, { action }, 'vm_action', { name, action }, () => {
    toast(action === 'start' ? 'Đã bật sandbox' : 'Đã tắt sandbox', 'success');
  });
}

async function doReauthorize(name) {
  if (!mayStart(name, 'reauthorize')) {
    return;
  }
  await runBusy(name, { action: 'reauthorize' }, 'reauthorize_vm', { name }, () => {
    toast('Đã cập nhật khóa SSH cho “' + name + '”', 'success');
  });
}

async function doRemove(name) {
  if (!mayStart(name, 'remove')) {
    return;
  }
  const ok = await withPrompt('remove:' + name, () => confirmDialog(
    'Xóa sandbox “' + name + '”?\n\n' +
    'Các thư mục làm việc của bạn trên máy thật vẫn an toàn và không bị ảnh hưởng.\n' +
    'Bạn có thể tạo sandbox mới và liên kết lại thư mục làm việc bất cứ lúc nào.',
    { title: 'Xóa sandbox', kind: 'warning' }));
  if (!ok) {
    return;
  }
  await runBusy(name, { action: 'remove' }, 'remove_vm', { name }, () => {
    toast('Đã xóa “' + name + '”', 'info');
  });
  loadSandboxSizes();
  refreshSuggestedName();
}

async function doRename(name) {
  if (!mayStart(name, 'rename')) {
    return;
  }
  const newName = await withPrompt('rename:' + name, () => promptName('Đổi tên sandbox', name));
  if (newName === null || newName === name) {
    return;
  }
  await runBusy(name, { action: 'rename', to: newName }, 'rename_vm', { name, newName }, () => {
    toast('Đã đổi tên thành “' + newName + '”', 'success');
    moveContainerSize(name, newName);
    successCardRenamed(name, newName);
  });
  loadSandboxSizes();
  refreshSuggestedName();
}

// Puts the focus back on `el`; where a re-rendering has replaced it, on the
// button of the sandbox list that took its place. With `visible` it shows as
// the keyboard's focus.
function returnFocus(el, visible) {
  let target = el;
  if (target && !target.isConnected && target.dataset && target.dataset.vm !== undefined &&
      target.dataset.action !== undefined) {
    target = document.querySelector('#vm-cards button[data-vm="' + cssEscape(target.dataset.vm) +
      '"][data-action="' + cssEscape(target.dataset.action) + '"]');
  }
  if (target && target.isConnected && typeof target.focus === 'function') {
    target.focus(visible ? { focusVisible: true } : undefined);
  }
}

// The rename dialog, made in the page: the shell's dialogs take no text.
function promptName(title, currentName) {
  return new Promise((settle) => {
    const overlay = vmEl('div', 'modal-overlay');
    overlay.appendChild(fixedNode(
      '<div class="modal" role="dialog" aria-modal="true" aria-labelledby="modal-title">' +
      '<h3 id="modal-title"></h3>' +
      '<p class="modal-hint">Tên sandbox mới (chữ, số, _, -, .)</p>' +
      '<input class="modal-input" type="text" autocomplete="off" autocapitalize="off" spellcheck="false">' +
      '<p class="modal-error" hidden></p>' +
      '<div class="modal-buttons">' +
      '<button type="button" class="btn-secondary modal-cancel">Huỷ</button>' +
      '<button type="button" class="btn-primary modal-ok">Đổi tên</button>' +
      '</div></div>'));
    const input = overlay.querySelector('.modal-input');
    const error = overlay.querySelector('.modal-error');
    overlay.querySelector('#modal-title').textContent = String(title);
    input.value = currentName === undefined || currentName === null ? '' : String(currentName);

    // While the dialog is open it holds the keyboard: the rest of the page is
    // inert (it takes neither focus nor clicks), Tab and shift+Tab go round
    // the dialog's own controls, Escape anywhere cancels, and no other key
    // reaches anything behind it. Closing gives the focus back to the control
    // that opened the dialog. The focus that the keys move by script shows as
    // the keyboard's would (the web view marks a script's focus as the
    // pointer's), as does the one given back when a key closed the dialog.
    const opener = document.activeElement;
    let byKey = false;
    const controls = [input, overlay.querySelector('.modal-cancel'), overlay.querySelector('.modal-ok')];
    const madeInert = [];
    for (const el of Array.from(document.body.children)) {
      if (!el.inert) {
        el.inert = true;
        madeInert.push(el);
      }
    }
    const holdKeys = (ev) => {
      byKey = true;
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        close(null);
      } else if (ev.key === 'Tab' || ev.code === 'Tab') {
        // (WebKitGTK names shift+Tab "Unidentified"; its code is still Tab.)
        ev.preventDefault();
        ev.stopPropagation();
        const at = controls.indexOf(document.activeElement);
        const step = ev.shiftKey ? controls.length - 1 : 1;
        controls[at < 0 ? (ev.shiftKey ? controls.length - 1 : 0) : (at + step) % controls.length]
          .focus({ focusVisible: true });
      } else if (!overlay.contains(ev.target)) {
        ev.preventDefault();
        ev.stopPropagation();
        input.focus();
      }
    };
    const holdFocus = (ev) => {
      if (!overlay.contains(ev.target)) {
        input.focus();
      }
    };
    document.addEventListener('keydown', holdKeys, true);
    document.addEventListener('focusin', holdFocus, true);
    const resolve = (answer) => {
      document.removeEventListener('keydown', holdKeys, true);
      document.removeEventListener('focusin', holdFocus, true);
      for (const el of madeInert) {
        el.inert = false;
      }
      returnFocus(opener, byKey);
      settle(answer);
    };

    let closed = false;
    const close = (answer) => {
      if (closed) {
        return;
      }
      closed = true;
      overlay.remove();
      resolve(answer);
    };
    const fail = (text) => {
      error.textContent = text;
      error.hidden = false;
      input.focus();
    };
    const submit = () => {
      const value = input.value.trim();
      if (value === '') {
        fail('Tên không được để trống.');
      } else if (!isValidName(value)) {
        fail('Tên chỉ được chứa chữ, số, _, -, .');
      } else {
        close(value);
      }
    };
    overlay.querySelector('.modal-ok').addEventListener('click', submit);
    overlay.querySelector('.modal-cancel').addEventListener('click', () => close(null));
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        submit();
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        close(null);
      }
    });
    // Only a click that both began and ended on the overlay itself closes
    // the dialog. A press that continues a click burst (detail above 1)
    // began before the dialog opened: the second click of the double click
    // on "Đổi tên" that opened it must not close it again.
    let pressedOnOverlay = false;
    let releasedOnOverlay = false;
    overlay.addEventListener('mousedown', (ev) => {
      byKey = false;
      pressedOnOverlay = ev.target === overlay && ev.button === 0 && ev.detail <= 1;
      releasedOnOverlay = false;
      // A press on anything but the name field and the buttons (beside the
      // box, or on its text) leaves the focus where it is.
      if (!(ev.target instanceof Element) || !ev.target.closest('.modal-input, .modal-buttons button')) {
        ev.preventDefault();
      }
    });
    overlay.addEventListener('mouseup', (ev) => {
      releasedOnOverlay = ev.target === overlay;
    });
    overlay.addEventListener('click', (ev) => {
      const own = ev.target === overlay && pressedOnOverlay && releasedOnOverlay;
      pressedOnOverlay = false;
      releasedOnOverlay = false;
      if (own) {
        close(null);
      }
    });
    document.body.appendChild(overlay);
    input.focus();
    input.select();
  });
}

function onShareClick(vmName) {
  addMount(vmName);
}

function onUnshareClick(vmName, vmPath) {
  removeMount(vmName, vmPath);
}

async function addMount(vmName, options) {
  if (!mayStart(vmName, 'share')) {
    return;
  }
  const skipConfirm = Boolean(options && options.skipConfirm);
  const hostPath = await withPrompt('share:' + vmName, () => askShare(vmName, skipConfirm));
  // The record is asked again: the picker stood open for a while.
  if (hostPath === null || !mayStart(vmName, 'share')) {
    return;
  }
  await runBusy(vmName, { add: hostPath }, 'add_shared_folder', { name: vmName, hostPath, vmPath: null }, () => {
    toast('Đã chia sẻ folder', 'success');
  }, () => toast('Đang chia sẻ folder…', 'info'));
}

// The folder picker and, unless `skipConfirm`, the restart question: the
// chosen host path, or null when nothing is to be shared.
async function askShare(vmName, skipConfirm) {
  const dialog = shellDialog();
  let picked;
  try {
    if (!dialog || typeof dialog.open !== 'function') {
      throw new Error('no dialog facility');
    }
    picked = await dialog.open({ directory: true, multiple: false, title: 'Chọn folder để chia sẻ với sandbox' });
  } catch (e) {
    debugLog('[dialog] open failed: ' + String(e));
    toast('Không mở được hộp thoại', 'error');
    return null;
  }
  if (Array.isArray(picked)) {
    picked = picked[0];
  }
  if (picked === undefined || picked === null || picked === '') {
    return null;
  }
  const hostPath = String(picked);
  if (!skipConfirm) {
    const ok = await confirmDialog(
      'Để chia sẻ folder, sandbox "' + vmName + '" sẽ được khởi động lại trong vài giây.\n\n' +
      'Vui lòng lưu mọi thay đổi đang mở trong sandbox (file, terminal, phiên Kiro Remote) trước khi tiếp tục.\n\n' +
      'Tiếp tục chia sẻ "' + hostPath + '"?',
      { title: 'Chia sẻ folder mới', kind: 'warning' });
    if (!ok) {
      return null;
    }
  }
  return hostPath;
}

async function removeMount(vmName, vmPath) {
  if (!mayStart(vmName, 'unshare', vmPath)) {
    return;
  }
  const ok = await withPrompt('unshare:' + vmName + '\n' + vmPath, () => confirmDialog(
    'Bỏ chia sẻ "' + vmPath + '" khỏi sandbox?\n\n' +
    'Ruvavaz "' + vmName + '" sẽ được khởi động lại trong vài giây. ' +
    'Vui lòng lưu mọi thay đổi đang mở trước khi tiếp tục.',
    { title: 'Bỏ chia sẻ folder', kind: 'warning' }));
  if (!ok) {
    return;
  }
  await runBusy(vmName, { remove: vmPath }, 'remove_shared_folder', { name: vmName, vmPath }, () => {
    toast('Đã bỏ chia sẻ', 'info');
  });
}

// Waits for a sandbox's card (the list may still be loading), scrolls to it
// and flashes it. Answers the card, or null after about 3 seconds.
function focusVmCard(vmName) {
  return new Promise((resolve) => {
    let attempts = 0;
    const attempt = () => {
      attempts += 1;
      const card = findVmCard(vmName);
      if (card) {
        card.scrollIntoView({ behavior: 'smooth', block: 'center' });
        card.classList.add('vm-card-flash');
        setTimeout(() => card.classList.remove('vm-card-flash'), FLASH_MS);
        resolve(card);
      } else if (attempts >= FOCUS_ATTEMPTS) {
        resolve(null);
      } else {
        setTimeout(attempt, FOCUS_STEP_MS);
      }
    };
    attempt();
  });
}

// ---------------------------------------------------------------------------
// Sync and events

async function syncNow() {
  if (syncInFlight && Date.now() - syncStartedAt < SYNC_STALL_MS) {
    debugLog('[sync] previous sync still running; skipped');
    return;
  }
  if (syncInFlight) {
    debugLog('[sync] previous sync unanswered for ' + SYNC_STALL_MS + ' ms; syncing again');
  }
  const seq = ++syncIssued;
  syncInFlight = true;
  syncStartedAt = Date.now();
  try {
    await invoke('sync_now');
  } catch (e) {
    log('Lỗi đồng bộ: ' + failureText(e));
    return;
  } finally {
    // A sync given up on that answers at last leaves the newer one's mark.
    if (seq === syncIssued) {
      syncInFlight = false;
    }
  }
  loadVms();
  loadSandboxSizes();
}

function startSyncPolling() {
  if (syncTimer) {
    return;
  }
  syncTimer = setInterval(syncNow, SYNC_EVERY_MS);
  syncNow();
}

function onVmIpChanged(ev) {
  const p = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
  const old = p.old_ip === undefined || p.old_ip === null || p.old_ip === '' ? '—' : p.old_ip;
  toast('“' + String(p.vm_name) + '” đã được cập nhật', 'info');
  log('[IP] ' + String(p.vm_name) + ': ' + String(old) + ' → ' + String(p.new_ip));
  loadVms();
}

// ---------------------------------------------------------------------------
// Updates

async function pollForUpdate() {
  let version;
  try {
    version = await invoke('check_for_updates');
  } catch (e) {
    log('Lỗi kiểm tra cập nhật: ' + failureText(e));
    return;
  }
  if (typeof version === 'string' && version !== '') {
    showUpdateAvailable(version);
  } else if (updateInstallsRunning > 0) {
    debugLog('[update] no update offered while an install runs; the button stays');
  } else {
    hideUpdateAvailable();
  }
}

function startUpdatePolling() {
  if (updatePollTimer || IS_DEV) {
    return;
  }
  updatePollTimer = setInterval(pollForUpdate, UPDATE_EVERY_MS);
  setTimeout(pollForUpdate, UPDATE_FIRST_MS);
}

function showUpdateAvailable(version) {
  pendingUpdateVersion = String(version);
  const label = $('update-version');
  if (label) {
    label.textContent = 'v' + pendingUpdateVersion;
  }
  const btn = $('btn-check-update');
  if (btn) {
    btn.hidden = false;
  }
}

function hideUpdateAvailable() {
  pendingUpdateVersion = null;
  const btn = $('btn-check-update');
  if (btn) {
    btn.hidden = true;
  }
}

async function applyUpdate() {
  const version = pendingUpdateVersion;
  if (!version) {
    return;
  }
  const ok = await confirmDialog(
    'Đã có phiên bản mới (' + version + ').\n' +
    'Tải về và cài đặt ngay? Ứng dụng sẽ khởi động lại sau khi cập nhật.',
    { title: 'Có bản cập nhật', kind: 'info' });
  if (!ok) {
    return;
  }
  setProgress('Đang tải bản cập nhật…', 'update');
  updateInstallsRunning += 1;
  let answer;
  try {
    // A successful install restarts the application and never answers.
    answer = await invoke('install_update');
  } catch (e) {
    updateInstallsRunning -= 1;
    toast('Cập nhật thất bại: ' + failureText(e), 'error');
    log('Lỗi cập nhật: ' + failureText(e));
    // An install of this page that is still out keeps the card.
    if (updateInstallsRunning === 0) {
      clearProgress('update');
    }
    return;
  }
  updateInstallsRunning -= 1;
  const status = answer && typeof answer === 'object' ? answer.status : null;
  const message = answer && typeof answer.message === 'string' ? answer.message : '';
  if (status === 'running') {
    // Another install runs and this one did nothing. While another install
    // of this page is out, that one runs and keeps its card; when none is,
    // nothing of this page's is left to end the card, so it goes now.
    toast(message, 'info');
    log('[update] ' + message);
    if (updateInstallsRunning === 0) {
      clearProgress('update');
    }
    return;
  }
  // The new version is in place but the application did not restart: the
  // card ends with the message, which says to start it again.
  toast(message, 'info');
  log('[update] ' + message);
  endProgress(message, 'update');
}

// ---------------------------------------------------------------------------
// Wiring at load

function wireVmsControls() {
  const btn = $('btn-check-update');
  if (btn) {
    btn.addEventListener('click', applyUpdate);
  }
}

wireVmsControls();
listen('vm-ip-changed', onVmIpChanged).catch(() => {});
