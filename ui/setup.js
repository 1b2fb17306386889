// The setup panel (first tab): the machine check (container engine and
// ssh-keygen) with its skip and undo, starting the engine, the ssh-keygen
// installer, the sizes of the sandbox image and of the sandboxes, the name
// rule and the name field, one-click creation with its progress, log lines
// and toasts, the success card, and the "installer-progress" event. A classic
// script loaded after app.js, whose helpers it uses ($, invoke, toast, log,
// setProgress, endProgress, clearProgress, debugLog, escapeHtml, icon,
// switchToTab); the sandbox list reuses isValidName, containerSizes,
// loadSandboxSizes, supersedeSizeAnswers, renderContainerSizeBadges and
// refreshSuggestedName and the success card's refreshSuccessShare and
// successCardRenamed, and provides loadVms, focusVmCard, addMount and the busy
// records' vmActionOpen and mayStart, which the success card and a creation
// call.
'use strict';

// ---------------------------------------------------------------------------
// Page state

// The sandbox name rule, the same as the back end's: a letter or digit
// first, then letters, digits, ".", "_" and "-", 2 to 63 characters in all
// (the engines take no shorter name, nor one that starts otherwise).
const NAME_RE = /^[A-Za-z0-9][A-Za-z0-9._-]+$/;
const NAME_MAX_LENGTH = 63;
const DEFAULT_VM_NAME = 'tarnow-belfry';
const DEFAULT_KEY_NAME = 'tarnow_belfry';

// True while the name field holds a value the page put there.
const nameInputState = { auto: true };

// Sandbox name to size text, refilled by every successful size query. No
// prototype, so that any valid name (even "__proto__") is a plain key.
const containerSizes = Object.create(null);

// The engines' own download pages.
const ENGINE_DOWNLOAD_URLS = {
  podman: 'https://podman.io/docs/installation',
  docker: 'https://www.docker.com/products/docker-desktop/',
};

const INSTALLER_NAMES = { ssh: 'OpenSSH Client' };

// True from a click on "Tạo ngay" until that click's work has ended: the
// button stays disabled and a second click starts nothing.
let createRunning = false;

// A check that failed leaves the panel without a way forward (its rows are
// gone, the skip line is hidden), so while the last check failed the page
// runs it again on its own: soon at first, then less often, and at the
// latest with the sync's period, so that the panel and the create button
// follow the engine once it answers.
const PREFLIGHT_RETRY_FIRST_MS = 2000;
const PREFLIGHT_RETRY_LONGEST_MS = 30000;
let preflightRetryTimer = null;
let preflightRetryDelay = PREFLIGHT_RETRY_FIRST_MS;

// Overlapping size queries: as with the list, an answer older than the one
// shown (or than a change the page made itself) is dropped.
let sizesLoadIssued = 0;
let sizesLoadRendered = 0;

// ---------------------------------------------------------------------------
// Machine check

function engineName(report) {
  return report && report.runtime === 'podman' ? 'Podman' : 'Docker Desktop';
}

// One check row as markup: fixed texts, icons and escaped values only.
function checkRowHtml(kind, iconName, text, actionHtml) {
  const textHtml = escapeHtml(text);
  if (!actionHtml) {
    return '<div class="check-item ' + kind + '">' + icon(iconName) +
      '<span class="check-text">' + textHtml + '</span></div>';
  }
  return '<div class="check-item ' + kind + '"><div class="check-row">' +
    '<span class="check-row-main">' + icon(iconName) +
    '<span class="check-row-text">' + textHtml + '</span></span>' +
    actionHtml + '</div></div>';
}

function setPreflightSummary(kind, iconName, text) {
  const status = $('preflight-status');
  if (!status) {
    return;
  }
  status.innerHTML = '<span class="status-icon ' + kind + '">' + icon(iconName) +
    '</span><span class="status-text"></span>';
  status.querySelector('.status-text').textContent = String(text);
}

function setDetailsOpen(open) {
  const details = $('preflight');
  const toggle = $('btn-toggle-preflight');
  if (details) {
    details.hidden = !open;
  }
  if (toggle) {
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  }
}

function togglePreflightDetails() {
  const details = $('preflight');
  setDetailsOpen(Boolean(details && details.hidden));
}

function engineRowHtml(r, runtimeOk, name) {
  if (runtimeOk) {
    return checkRowHtml('ok', 'check', r.docker);
  }
  if (r.runtime_skipped) {
    return checkRowHtml('warn', 'check', 'Đã bỏ qua kiểm tra ' + name,
      '<button type="button" class="btn-mini btn-undo-skip-runtime">Hoàn tác</button>');
  }
  if (r.docker_installed) {
    return checkRowHtml('warn', 'warn', name + ' đã cài nhưng chưa chạy',
      '<button type="button" class="btn-mini btn-start-docker">Mở ' + escapeHtml(name) + '</button>');
  }
  const url = r.runtime === 'podman' ? ENGINE_DOWNLOAD_URLS.podman : ENGINE_DOWNLOAD_URLS.docker;
  return checkRowHtml('fail', 'x', 'Chưa có ' + name,
    '<a class="btn-mini" target="_blank" href="' + escapeHtml(url) + '">Tải ' + escapeHtml(name) + '</a>');
}

function sshKeygenRowHtml(r) {
  if (r.ssh_keygen === true) {
    return checkRowHtml('ok', 'check', 'ssh-keygen sẵn sàng');
  }
  const windows = String(navigator.userAgent).includes('Windows');
  return checkRowHtml('fail', 'x', 'Chưa có ssh-keygen', windows
    ? '<button type="button" class="btn-mini btn-install-action" data-target="ssh">Bật ngay</button>'
    : '');
}

function renderPreflight(r) {
  const runtimeOk = typeof r.docker === 'string' && r.docker !== '';
  const ready = (runtimeOk || r.runtime_skipped === true) && r.ssh_keygen === true;
  const name = engineName(r);

  if (ready) {
    setPreflightSummary('ok', 'check', 'Mọi thứ đã sẵn sàng');
  } else if (r.docker_installed === true && !runtimeOk) {
    setPreflightSummary('warn', 'warn', name + ' chưa chạy. Hãy mở để tiếp tục.');
  } else {
    setPreflightSummary('fail', 'x', 'Cần cài thêm phần mềm trước khi tiếp tục');
  }
  const toggle = $('btn-toggle-preflight');
  if (toggle) {
    toggle.hidden = false;
  }

  const details = $('preflight');
  if (details) {
    details.innerHTML = engineRowHtml(r, runtimeOk, name) + sshKeygenRowHtml(r);
    details.querySelectorAll('.btn-install-action').forEach((btn) => {
      btn.addEventListener('click', () => runInstaller(btn.dataset.target, btn));
    });
    details.querySelectorAll('.btn-start-docker').forEach((btn) => {
      btn.addEventListener('click', () => startDockerDesktop(btn));
    });
    details.querySelectorAll('.btn-undo-skip-runtime').forEach((btn) => {
      btn.addEventListener('click', () => setRuntimeSkip(false, btn));
    });
  }

  const skip = $('preflight-skip');
  if (skip) {
    skip.hidden = runtimeOk || r.runtime_skipped === true;
  }
  const skipBtn = $('btn-skip-runtime');
  if (skipBtn) {
    skipBtn.disabled = false;
  }

  const create = $('btn-quick-create');
  if (create) {
    create.disabled = !ready || createRunning;
  }

  if (!ready) {
    setDetailsOpen(true);
  } else {
    setDetailsOpen(Boolean(details && !details.hidden));
  }
}

function renderPreflightFailure(error) {
  const text = String(error);
  setPreflightSummary('fail', 'x', 'Không thể kiểm tra hệ thống');
  const toggle = $('btn-toggle-preflight');
  if (toggle) {
    toggle.hidden = false;
  }
  const details = $('preflight');
  if (details) {
    details.innerHTML = checkRowHtml('fail', 'x', '');
    details.querySelector('.check-text').textContent = text;
  }
  const skip = $('preflight-skip');
  if (skip) {
    skip.hidden = true;
  }
  log('Lỗi kiểm tra hệ thống: ' + text);
}

function schedulePreflightRetry() {
  clearTimeout(preflightRetryTimer);
  const delay = preflightRetryDelay;
  preflightRetryDelay = Math.min(delay * 2, PREFLIGHT_RETRY_LONGEST_MS);
  preflightRetryTimer = setTimeout(() => {
    preflightRetryTimer = null;
    runPreflight();
  }, delay);
}

function cancelPreflightRetry() {
  clearTimeout(preflightRetryTimer);
  preflightRetryTimer = null;
  preflightRetryDelay = PREFLIGHT_RETRY_FIRST_MS;
}

// Sends `preflight` and renders its answer; answers the report, or null
// when the check failed (it then runs again later on its own).
async function runPreflight() {
  let r;
  try {
    r = await invoke('preflight');
    if (!r || typeof r !== 'object' || Array.isArray(r)) {
      throw 'preflight: unexpected answer ' + JSON.stringify(r);
    }
  } catch (e) {
    renderPreflightFailure(e);
    schedulePreflightRetry();
    return null;
  }
  cancelPreflightRetry();
  renderPreflight(r);
  loadSandboxSizes();
  return r;
}

async function setRuntimeSkip(skipped, btn) {
  if (btn) {
    btn.disabled = true;
  }
  try {
    await invoke('set_runtime_skip', { skipped: skipped === true });
  } catch (e) {
    log('Lỗi cập nhật trạng thái bỏ qua kiểm tra runtime: ' + String(e));
    toast('Không thể cập nhật trạng thái', 'error');
    if (btn) {
      btn.disabled = false;
    }
    return;
  }
  await runPreflight();
  // A failed check leaves the old rows (and this button) in place.
  if (btn) {
    btn.disabled = false;
  }
}

async function startDockerDesktop(btn) {
  const label = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    btn.textContent = 'Đang mở…';
  }
  setProgress('Đang khởi động engine. Lần đầu có thể mất 30–60 giây…', 'engine');
  let version;
  try {
    version = await invoke('start_docker_desktop');
  } catch (e) {
    const text = String(e);
    log('Không mở được engine: ' + text);
    endProgress(text, 'engine');
    toast('Không mở được engine', 'error');
    if (btn) {
      btn.disabled = false;
      btn.textContent = label || 'Mở engine';
    }
    return;
  }
  log('✓ Engine đã sẵn sàng: ' + String(version));
  toast('Engine đã sẵn sàng', 'success');
  clearProgress('engine');
  runPreflight();
}

async function runInstaller(target, btn) {
  const name = INSTALLER_NAMES.ssh;
  if (btn) {
    btn.disabled = true;
    btn.textContent = 'Đang cài…';
  }
  setProgress('Đang cài ' + name + '…', 'installer');
  try {
    await invoke('install_ssh_keygen_now');
  } catch (e) {
    log('Lỗi khi cài ' + name + ': ' + String(e));
    endProgress('Cài ' + name + ' thất bại. Vui lòng thử lại.', 'installer');
    toast('Cài ' + name + ' thất bại', 'error');
    if (btn) {
      btn.disabled = false;
      btn.textContent = 'Cài ngay';
    }
    return;
  }
  toast('Đã cài ' + name, 'success');
  clearProgress('installer');
  runPreflight();
}

// ---------------------------------------------------------------------------
// Sizes

function setSizeBadge(id, text, tooltip) {
  const el = $(id);
  if (!el) {
    return;
  }
  el.textContent = text;
  if (tooltip) {
    el.title = tooltip;
  } else {
    el.removeAttribute('title');
  }
}

// Puts each sandbox's size into the elements that name it, in place.
function renderContainerSizeBadges() {
  document.querySelectorAll('[data-vm-size]').forEach((el) => {
    const name = el.getAttribute('data-vm-size');
    const size = name in containerSizes ? containerSizes[name] : '';
    el.textContent = size ? size : '—';
  });
}

// A change of the sizes that the page made itself (a rename moves a size to
// the new name) is newer than every answer already asked for.
function supersedeSizeAnswers() {
  sizesLoadRendered = sizesLoadIssued + 1;
}

// Whether the answer of query `seq` is still the newest; if so it is shown.
function takeSizeAnswer(seq) {
  if (seq < sizesLoadRendered) {
    debugLog('[sizes] dropped answer ' + seq + ' (shown: ' + sizesLoadRendered + ')');
    return false;
  }
  sizesLoadRendered = seq;
  return true;
}

async function loadSandboxSizes() {
  const seq = ++sizesLoadIssued;
  let r;
  try {
    r = await invoke('sandbox_sizes');
    if (!r || typeof r !== 'object' || Array.isArray(r)) {
      throw 'sandbox_sizes: unexpected answer ' + JSON.stringify(r);
    }
  } catch (e) {
    if (!takeSizeAnswer(seq)) {
      return;
    }
    debugLog('[sizes] ' + String(e));
    setSizeBadge('spec-image-size', '—');
    setSizeBadge('spec-containers-size', '—');
    return;
  }
  if (!takeSizeAnswer(seq)) {
    return;
  }
  const image = typeof r.image_size === 'string' && r.image_size !== '' ? r.image_size : 'Chưa tạo';
  setSizeBadge('spec-image-size', image);

  const received = r.containers && typeof r.containers === 'object' && !Array.isArray(r.containers)
    ? r.containers : {};
  const entries = Object.keys(received).map((name) => [name, String(received[name])]);
  Object.keys(containerSizes).forEach((name) => {
    delete containerSizes[name];
  });
  entries.forEach(([name, size]) => {
    containerSizes[name] = size;
  });
  renderContainerSizeBadges();

  if (entries.length === 0) {
    setSizeBadge('spec-containers-size', '0 B');
  } else if (entries.length === 1) {
    setSizeBadge('spec-containers-size', entries[0][1]);
  } else {
    setSizeBadge('spec-containers-size', entries.length + ' sandbox',
      entries.map(([name, size]) => name + ': ' + size).join('\n'));
  }
}

// ---------------------------------------------------------------------------
// Names

function isValidName(name) {
  return typeof name === 'string' && name.length >= 2 && name.length <= NAME_MAX_LENGTH &&
    NAME_RE.test(name);
}

function defaultOpts() {
  const field = $('f-vm-name');
  const typed = field ? field.value.trim() : '';
  return { vm_name: typed || DEFAULT_VM_NAME, key_name: DEFAULT_KEY_NAME };
}

// Puts a free name into the name field: always with `force`, otherwise only
// while the field holds a name the page put there.
async function refreshSuggestedName(options) {
  const force = Boolean(options && options.force);
  if (!force && !nameInputState.auto) {
    return;
  }
  const field = $('f-vm-name');
  const typed = field ? field.value : '';
  // What the user typed outside the name rule stays in the page.
  const base = typed !== '' && isValidName(typed.trim()) ? typed : DEFAULT_VM_NAME;
  let answer;
  try {
    answer = await invoke('suggest_vm_name', { base });
  } catch (e) {
    debugLog('[name] suggest_vm_name failed: ' + String(e));
    return;
  }
  if (typeof answer !== 'string' || answer === '') {
    return;
  }
  if (!force && !nameInputState.auto) {
    return;
  }
  if (field) {
    field.value = answer;
  }
  nameInputState.auto = true;
}

// The back end's own text for a name that an existing container holds.
function takenNameMessage(name) {
  return 'Đã có sandbox tên "' + name + '". Vui lòng chọn tên khác.';
}

// Asks the back end for a free name in place of the taken `name`; writes it
// into the field with a toast and answers it, or answers null when there is
// no other usable name.
async function replaceTakenName(name) {
  let free;
  try {
    free = await invoke('suggest_vm_name', { base: name });
  } catch (e) {
    debugLog('[name] suggest_vm_name failed: ' + String(e));
    return null;
  }
  if (typeof free !== 'string' || free === name || !isValidName(free)) {
    return null;
  }
  const field = $('f-vm-name');
  if (field) {
    field.value = free;
  }
  nameInputState.auto = true;
  toast('Tên “' + name + '” đã được dùng. Đổi sang “' + free + '”.', 'info');
  return free;
}

// The name to create under: `name` itself unless the sandbox list holds it.
// A list that cannot be read counts as free: the creation then reports the
// engine's state itself.
async function nameForCreation(name) {
  let vms;
  try {
    vms = await invoke('list_vms');
  } catch (e) {
    debugLog('[name] list_vms failed: ' + String(e));
    return name;
  }
  const taken = Array.isArray(vms) && vms.some((vm) => vm && vm.vm_name === name);
  if (!taken) {
    return name;
  }
  return (await replaceTakenName(name)) || name;
}

// ---------------------------------------------------------------------------
// Creation

function showSuccessCard(vmName) {
  const card = $('success-card');
  const label = $('success-vm-name');
  if (label) {
    label.textContent = '“' + String(vmName) + '”';
  }
  if (card) {
    card.hidden = false;
    card.setAttribute('data-vm-name', String(vmName));
  }
  refreshSuccessShare();
}

// The card's share button takes clicks only while the sandbox's busy record
// lets a share start: not while the sandbox is renamed or removed.
function refreshSuccessShare() {
  const card = $('success-card');
  const share = $('btn-success-share');
  if (!card || !share) {
    return;
  }
  const name = card.getAttribute('data-vm-name');
  share.disabled = name !== null && !vmActionOpen(name, 'share');
}

// A rename of the card's sandbox has answered: the card shows and uses the
// new name.
function successCardRenamed(from, to) {
  const card = $('success-card');
  if (!card || card.getAttribute('data-vm-name') !== from) {
    return;
  }
  showSuccessCard(to);
}

function hideSuccessCard() {
  const card = $('success-card');
  if (card) {
    card.hidden = true;
    card.removeAttribute('data-vm-name');
  }
}

function showInstallFailure() {
  endProgress('Tạo sandbox thất bại. Vui lòng thử lại.', 'install');
  toast('Tạo sandbox thất bại', 'error');
  const logEl = $('log');
  if (logEl && logEl.hidden) {
    toggleLog();
  }
}

// Creates the sandbox of `opts`. Answers {ok} or {ok: false, error}; with
// option `retryIfTaken`, a name that turns out to be taken answers
// {ok: false, taken: true} without showing the failure, so that the caller
// can try again under a free name.
async function runInstall(opts, options) {
  const retryIfTaken = Boolean(options && options.retryIfTaken);
  const name = opts.vm_name;
  hideSuccessCard();
  setProgress('Đang tạo sandbox. Việc này có thể mất vài phút…', 'install');
  log('Bắt đầu tạo sandbox...');
  let ip;
  try {
    ip = await invoke('install_vm', { opts: { vm_name: name, key_name: opts.key_name } });
  } catch (e) {
    const error = String(e);
    log('✗ Lỗi: ' + error);
    if (retryIfTaken && error === takenNameMessage(name)) {
      return { ok: false, taken: true, error };
    }
    showInstallFailure();
    return { ok: false, error };
  }
  log('✓ Ruvavaz đã sẵn sàng tại ' + String(ip));
  log('✓ Cấu hình SSH đã được cập nhật. Host alias: ' + name);
  log('Kết nối nhanh từ terminal: ssh ' + name);
  clearProgress('install');
  showSuccessCard(name);
  toast('Ruvavaz “' + name + '” đã sẵn sàng', 'success');
  loadVms();
  loadSandboxSizes();
  return { ok: true };
}

async function onQuickCreateClick() {
  if (createRunning) {
    return;
  }
  const btn = $('btn-quick-create');
  createRunning = true;
  if (btn) {
    btn.disabled = true;
  }
  try {
    const opts = defaultOpts();
    if (!isValidName(opts.vm_name)) {
      toast('Tên sandbox chỉ được chứa chữ, số, _, -, .', 'error');
      return;
    }
    opts.vm_name = await nameForCreation(opts.vm_name);
    const outcome = await runInstall(opts, { retryIfTaken: true });
    if (outcome.taken) {
      // A container the list does not show holds the name.
      const free = await replaceTakenName(opts.vm_name);
      if (free) {
        opts.vm_name = free;
        await runInstall(opts);
      } else {
        showInstallFailure();
      }
    }
    await refreshSuggestedName({ force: true });
  } finally {
    createRunning = false;
    if (btn) {
      btn.disabled = false;
    }
  }
}

async function onSuccessShareClick() {
  const card = $('success-card');
  const name = card ? card.getAttribute('data-vm-name') : null;
  if (name !== null && !mayStart(name, 'share')) {
    return;
  }
  hideSuccessCard();
  switchToTab('vms');
  if (!name) {
    return;
  }
  await focusVmCard(name);
  await addMount(name, { skipConfirm: true });
}

// "installer-progress": {message, stage}; nothing in the back end sends it.
function onInstallerProgress(ev) {
  const p = ev && ev.payload;
  if (!p || typeof p !== 'object' || p.message === undefined || p.message === null || p.message === '') {
    return;
  }
  // Nothing ends this flow: its text stands until another flow shows or ends.
  endProgress(p.message, 'installer-progress');
  if (p.stage === 'done') {
    log(p.message);
  }
}

// ---------------------------------------------------------------------------
// Static controls

function wireSetupControls() {
  const toggle = $('btn-toggle-preflight');
  if (toggle) {
    toggle.addEventListener('click', togglePreflightDetails);
  }
  const skip = $('btn-skip-runtime');
  if (skip) {
    skip.addEventListener('click', () => setRuntimeSkip(true, skip));
  }
  const field = $('f-vm-name');
  if (field) {
    field.addEventListener('input', () => {
      nameInputState.auto = false;
    });
  }
  const create = $('btn-quick-create');
  if (create) {
    create.addEventListener('click', onQuickCreateClick);
  }
  const share = $('btn-success-share');
  if (share) {
    share.addEventListener('click', onSuccessShareClick);
  }
}

wireSetupControls();
listen('installer-progress', onInstallerProgress).catch(() => {});
