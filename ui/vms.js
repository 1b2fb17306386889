// The sandbox list ("2. Máy ảo của tôi"): the cards with their state, size,
// actions and shared folders, the rename dialog, the busy states that outlive
// every re-rendering, the 30-second sync, the reaction to "vm-ip-changed", and
// the update check behind the header's update button. A classic script loaded
// after app.js and setup.js; it uses the frame's helpers (invoke, toast, log,
// confirmDialog, escapeHtml, icon, switchToTab, setProgress, clearProgress)
// and the machine check's (containerSizes, loadSandboxSizes,
// supersedeSizeAnswers, refreshSuggestedName, isValidName).
'use strict';

// ---------------------------------------------------------------------------
// Page state

// Sandbox name -> set of host paths being shared / sandbox paths being
// unshared. A name is present only while at least one such operation runs.
const pendingAdds = new Map();
const pendingRemoves = new Map();
// Sandbox name -> the table action whose busy form its card shows: the
// newest of those in flight for it.
const pendingVmAction = new Map();
// Sandbox name -> every table action in flight for it, oldest first. The
// card stays busy until each of them has answered.
const vmActionsInFlight = new Map();
// Sandbox name -> the name a rename in flight gives it.
const renamesInFlight = new Map();
// The buttons whose question, picker or dialog is open (one key a button):
// a second click meanwhile opens nothing.
const openPrompts = new Set();
// Sandbox name -> the number of the list load whose answer decides again
// whether its card shows. An operation that has just ended keeps its
// sandbox's card (in its normal form) until the reload after it answers, so
// that the card of a sandbox the last answer left out (its container was
// being rebuilt) does not vanish in between.
const cardsAwaitingReload = new Map();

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

function addPending(map, key, value) {
  let set = map.get(key);
  if (!set) {
    set = new Set();
    map.set(key, set);
  }
  set.add(value);
}

function dropPending(map, key, value) {
  const set = map.get(key);
  if (!set) {
    return;
  }
  set.delete(value);
  if (set.size === 0) {
    map.delete(key);
  }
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
  for (const [name, due] of cardsAwaitingReload) {
    if (seq >= due) {
      cardsAwaitingReload.delete(name);
    }
  }
  lastAnswer = Array.isArray(vms) ? vms : [];
  refreshSuggestedName();
  showVms();
}

// The last list answer shown, or null before the first.
let lastAnswer = null;

// Renders the last answer with the busy states as they are now. Every change
// of a busy state shows at once this way, without waiting for a list answer:
// a second click of a double click then meets the busy form, and an action's
// own answer ends its busy form even when the reload after it fails.
function showVms() {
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
// busy state, does not vanish meanwhile, a sandbox that has an operation of
// this page in flight keeps its last listed record while its name is missing
// from the answer. A sandbox being renamed is not kept once the answer holds
// its new name: that card is the same sandbox.
let lastListed = new Map();

function keepBusySandboxes(list) {
  const listed = new Map();
  for (const vm of list) {
    listed.set(String(vm.vm_name), vm);
  }
  const busy = new Set([...pendingAdds.keys(), ...pendingRemoves.keys(), ...pendingVmAction.keys(),
    ...cardsAwaitingReload.keys()]);
  const carried = new Map(listed);
  const kept = [];
  for (const name of busy) {
    if (listed.has(name) || !lastListed.has(name)) {
      continue;
    }
    // The record is carried for as long as the sandbox is busy, shown or not.
    const record = lastListed.get(name);
    carried.set(name, record);
    const renamedTo = renamesInFlight.get(name);
    if (renamedTo !== undefined && listed.has(renamedTo)) {
      continue;
    }
    kept.push(record);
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
  const adding = pendingAdds.get(name);
  const removing = pendingRemoves.get(name);
  return JSON.stringify([vm, pendingVmAction.get(name) || null,
    adding ? Array.from(adding) : [], removing ? Array.from(removing) : []]);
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
        if (at && !planned.has(at)) {
          const after = at.nextSibling;
          cards.replaceChild(step.card, at);
          at = after;
          continue;
        }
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

// Whether the card of `name` takes a click on `action` now, by the rules of
// the button table (the card may still show an older form).
function vmActionOpen(name, action) {
  const pending = pendingVmAction.get(name);
  if (action === 'start' || action === 'stop') {
    return pending !== 'start' && pending !== 'stop' && pending !== 'remove';
  }
  if (pending !== undefined || openPrompts.has(action + ':' + name)) {
    return false;
  }
  return action !== 'remove' || !(pendingAdds.has(name) || pendingRemoves.has(name));
}

function onVmActionClick(btn) {
  const name = btn.dataset.vm;
  const action = btn.dataset.action;
  if (!vmActionOpen(name, action)) {
    debugLog('[vms] ' + action + ' of ' + name + ' already under way; click ignored');
    return;
  }
  if (action === 'remove') {
    doRemove(name);
  } else if (action === 'rename') {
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
  const target = vmEl('div', 'mount-target', '→ trong sandbox: ');
  target.appendChild(vmEl('code', 'mount-vm', prettyVmPath(vmPath)));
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
  const pending = pendingVmAction.get(name);
  const adding = pendingAdds.get(name);
  const removing = pendingRemoves.get(name);
  // A removal deletes the container that a start, a stop or a folder change
  // would act on: while it runs those stay disabled. Likewise no removal
  // starts while a folder change rebuilds the container.
  const removingVm = pending === 'remove';
  const rebuilding = Boolean(adding || removing);

  const card = vmEl('div', 'vm-card');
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
  const anyPending = pending !== undefined;
  actions.appendChild(actionButton(name, 'rename', pending, anyPending));
  if (running) {
    actions.appendChild(actionButton(name, 'reauthorize', pending, anyPending));
  }
  let power;
  if (pending === 'start' || pending === 'stop') {
    power = pending;
  } else {
    power = running ? 'stop' : 'start';
  }
  actions.appendChild(actionButton(name, power, pending, removingVm));
  actions.appendChild(actionButton(name, 'remove', pending, anyPending || rebuilding));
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
    list.appendChild(mountRow(name, m, removing, removingVm));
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
  add.disabled = Boolean(adding) || removingVm;
  add.addEventListener('click', () => onShareClick(add.dataset.vm));
  section.appendChild(add);
  card.appendChild(section);
  return card;
}

// ---------------------------------------------------------------------------
// Actions. Each sets its busy entry before its first reload and clears it
// before its last, whatever the outcome; each change of a busy entry shows
// at once (showVms).

function beginVmAction(name, action) {
  const actions = vmActionsInFlight.get(name) || [];
  actions.push(action);
  vmActionsInFlight.set(name, actions);
  pendingVmAction.set(name, action);
}

function endVmAction(name, action) {
  const actions = vmActionsInFlight.get(name) || [];
  const i = actions.lastIndexOf(action);
  if (i >= 0) {
    actions.splice(i, 1);
  }
  if (actions.length === 0) {
    vmActionsInFlight.delete(name);
    pendingVmAction.delete(name);
  } else {
    pendingVmAction.set(name, actions[actions.length - 1]);
  }
}

// The operation on `name` has ended: its card stays until the reload that
// follows answers (see cardsAwaitingReload).
function keepCardUntilReload(name) {
  cardsAwaitingReload.set(name, vmsLoadIssued + 1);
}

// Runs `command` for the sandbox `name` with its busy entry `action` set
// around it; `done` runs once the command has succeeded, and a failure of
// either shows as an error toast.
async function runVmAction(name, action, command, args, done) {
  beginVmAction(name, action);
  showVms();
  loadVms();
  let succeeded = false;
  try {
    await invoke(command, args);
    succeeded = true;
    done();
  } catch (e) {
    toast(failureText(e), 'error');
  }
  endVmAction(name, action);
  // A sandbox removed or renamed is gone under this name.
  if (!(succeeded && (action === 'remove' || action === 'rename'))) {
    keepCardUntilReload(name);
  }
  showVms();
  loadVms();
}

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
  toast(action === 'start' ? 'Đang bật sandbox…' : 'Đang tắt sandbox…', 'info');
  await runVmAction(name, action, 'vm_action', { name, action }, () => {
    toast(action === 'start' ? 'Đã bật sandbox' : 'Đã tắt sandbox', 'success');
  });
}

async function doReauthorize(name) {
  await runVmAction(name, 'reauthorize', 'reauthorize_vm', { name }, () => {
    toast('Đã cập nhật khóa SSH cho “' + name + '”', 'success');
  });
}

async function doRemove(name) {
  const ok = await withPrompt('remove:' + name, () => confirmDialog(
    'Xóa sandbox “' + name + '”?\n\n' +
    'Các thư mục làm việc của bạn trên máy thật vẫn an toàn và không bị ảnh hưởng.\n' +
    'Bạn có thể tạo sandbox mới và liên kết lại thư mục làm việc bất cứ lúc nào.',
    { title: 'Xóa sandbox', kind: 'warning' }));
  if (!ok) {
    return;
  }
  await runVmAction(name, 'remove', 'remove_vm', { name }, () => {
    toast('Đã xóa “' + name + '”', 'info');
  });
  loadSandboxSizes();
  refreshSuggestedName();
}

async function doRename(name) {
  const newName = await withPrompt('rename:' + name, () => promptName('Đổi tên sandbox', name));
  if (newName === null || newName === name) {
    return;
  }
  renamesInFlight.set(name, newName);
  try {
    await runVmAction(name, 'rename', 'rename_vm', { name, newName }, () => {
      toast('Đã đổi tên thành “' + newName + '”', 'success');
      moveContainerSize(name, newName);
    });
  } finally {
    if (renamesInFlight.get(name) === newName) {
      renamesInFlight.delete(name);
    }
  }
  loadSandboxSizes();
  refreshSuggestedName();
}

// The rename dialog, made in the page: the shell's dialogs take no text.
function promptName(title, currentName) {
  return new Promise((resolve) => {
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
      pressedOnOverlay = ev.target === overlay && ev.button === 0 && ev.detail <= 1;
      releasedOnOverlay = false;
      // A press beside the box leaves the focus in the name field.
      if (ev.target === overlay) {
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
  if (pendingAdds.has(vmName) || pendingVmAction.get(vmName) === 'remove') {
    debugLog('[vms] share to ' + vmName + ' already under way; click ignored');
    return;
  }
  addMount(vmName);
}

function onUnshareClick(vmName, vmPath) {
  const removing = pendingRemoves.get(vmName);
  if ((removing && removing.has(vmPath)) || pendingVmAction.get(vmName) === 'remove') {
    debugLog('[vms] unshare of ' + vmPath + ' already under way; click ignored');
    return;
  }
  removeMount(vmName, vmPath);
}

async function addMount(vmName, options) {
  const skipConfirm = Boolean(options && options.skipConfirm);
  const hostPath = await withPrompt('share:' + vmName, () => askShare(vmName, skipConfirm));
  if (hostPath === null) {
    return;
  }
  addPending(pendingAdds, vmName, hostPath);
  showVms();
  loadVms();
  toast('Đang chia sẻ folder…', 'info');
  try {
    await invoke('add_shared_folder', { name: vmName, hostPath, vmPath: null });
    toast('Đã chia sẻ folder', 'success');
  } catch (e) {
    toast(failureText(e), 'error');
  }
  dropPending(pendingAdds, vmName, hostPath);
  keepCardUntilReload(vmName);
  showVms();
  loadVms();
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
  const ok = await withPrompt('unshare:' + vmName + '\n' + vmPath, () => confirmDialog(
    'Bỏ chia sẻ "' + vmPath + '" khỏi sandbox?\n\n' +
    'Ruvavaz "' + vmName + '" sẽ được khởi động lại trong vài giây. ' +
    'Vui lòng lưu mọi thay đổi đang mở trước khi tiếp tục.',
    { title: 'Bỏ chia sẻ folder', kind: 'warning' }));
  if (!ok) {
    return;
  }
  addPending(pendingRemoves, vmName, vmPath);
  showVms();
  loadVms();
  try {
    await invoke('remove_shared_folder', { name: vmName, vmPath });
    toast('Đã bỏ chia sẻ', 'info');
  } catch (e) {
    toast(failureText(e), 'error');
  }
  dropPending(pendingRemoves, vmName, vmPath);
  keepCardUntilReload(vmName);
  showVms();
  loadVms();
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
