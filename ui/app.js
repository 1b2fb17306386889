// The page's behaviour: the bridge to the window shell, the start sequence,
// tabs, toasts, the technical log and the debug overlay. A classic script
// loaded at the end of the body, so every function below is a global of the
// page. It runs on the web view's one script thread.
'use strict';

// ---------------------------------------------------------------------------
// Page state

// The technical log, in order of arrival; it only grows.
const logLines = [];

// A page served over plain HTTP by anything but the shell's own host name
// comes from a development server. The shell serves us at app://localhost/.
const SHELL_HOST = 'localhost';
const IS_DEV = location.protocol === 'http:' && location.hostname !== SHELL_HOST;

const LOGO_CLICKS_TO_TOGGLE = 3;
const LOGO_CLICK_WINDOW_MS = 600;
let logoClickCount = 0;
let logoClickTimer = null;
let logoToggleInstalled = false;

const TOAST_SHOW_MS = 4500;
const TOAST_FADE_MS = 250;

let bootStarted = false;

function $(id) {
  return document.getElementById(id);
}

// ---------------------------------------------------------------------------
// Bridge. The shell may install its globals after this script ran, so every
// operation looks them up at the moment of use and keeps no reference.

function shellBridge() {
  const b = window.__TARNOW__;
  return b && typeof b === 'object' ? b : null;
}

function shellCore() {
  const b = shellBridge();
  return b && b.core && typeof b.core.invoke === 'function' ? b.core : null;
}

// The shell's dialog facility (question box and folder picker), or nothing.
function shellDialog() {
  const b = shellBridge();
  return b && b.dialog && typeof b.dialog === 'object' ? b.dialog : undefined;
}

// Calls a back-end command. Resolves with its JSON value; rejects with the
// command's message text.
async function invoke(cmd, args) {
  debugLog('[invoke] ' + cmd);
  const core = shellCore();
  if (!core) {
    throw 'shell bridge is not available';
  }
  return args === undefined ? core.invoke(cmd) : core.invoke(cmd, args);
}

// Subscribes to a back-end event; the handler gets {event, payload}.
async function listen(event, handler) {
  const b = shellBridge();
  if (!b || !b.event || typeof b.event.listen !== 'function') {
    throw 'shell event bridge is not available';
  }
  return b.event.listen(event, handler);
}

// Asks a yes/no question; true only for an explicit OK.
async function confirmDialog(message, options) {
  const opts = options || {};
  const title = opts.title === undefined ? 'Xác nhận' : opts.title;
  const kind = opts.kind === undefined ? 'info' : opts.kind;
  const dialog = shellDialog();
  if (dialog && typeof dialog.ask === 'function') {
    try {
      const answer = await dialog.ask(String(message), {
        title: String(title),
        kind: String(kind),
        okLabel: 'Đồng ý',
        cancelLabel: 'Huỷ',
      });
      return answer === true;
    } catch (e) {
      debugLog('[dialog] ask failed: ' + String(e));
    }
  }
  return window.confirm(String(message)) === true;
}

// ---------------------------------------------------------------------------
// Text and markup helpers

const HTML_ESCAPES = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

function escapeHtml(value) {
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function icon(name, extraClass) {
  const cls = extraClass ? 'ic ' + escapeHtml(extraClass) : 'ic';
  return '<svg class="' + cls + '" aria-hidden="true"><use href="#i-' +
    escapeHtml(name) + '"></use></svg>';
}

// ---------------------------------------------------------------------------
// Toasts, progress, technical log, debug overlay

function toast(message, kind) {
  const k = kind === undefined ? 'info' : String(kind);
  const stack = $('toasts');
  const el = document.createElement('div');
  el.className = 'toast toast-' + k;
  el.textContent = String(message);
  if (!stack) {
    return el;
  }
  stack.appendChild(el);
  requestAnimationFrame(() => el.classList.add('show'));
  setTimeout(() => {
    el.classList.remove('show');
    setTimeout(() => el.remove(), TOAST_FADE_MS);
  }, TOAST_SHOW_MS);
  return el;
}

function log(message) {
  const line = String(message);
  logLines.push(line);
  const el = $('log');
  if (el) {
    el.textContent = logLines.join('\n');
    el.scrollTop = el.scrollHeight;
  }
  console.log(line);
}

// The progress card serves several flows that can overlap (a creation, the
// engine's start, the installer, an update). Each flow shows its own text
// and takes away only its own, so that one flow's end never hides another
// that still runs. The card shows the newest text; a text that a flow ended
// with (its failure) stays until another flow shows or ends.
const progressFlows = new Map(); // flow -> {text, ended}; newest last
const DEFAULT_PROGRESS_FLOW = 'page';

function progressFlowKey(flow) {
  return flow === undefined || flow === null ? DEFAULT_PROGRESS_FLOW : String(flow);
}

function dropEndedProgress() {
  for (const [flow, entry] of progressFlows) {
    if (entry.ended) {
      progressFlows.delete(flow);
    }
  }
}

function renderProgress() {
  let newest = null;
  for (const entry of progressFlows.values()) {
    newest = entry;
  }
  const card = $('progress-card');
  const label = $('progress-text');
  // A hidden card keeps its last text for the next showing.
  if (newest && label) {
    label.textContent = newest.text;
  }
  if (card) {
    card.hidden = newest === null;
  }
}

function putProgress(text, flow, ended) {
  const key = progressFlowKey(flow);
  dropEndedProgress();
  progressFlows.delete(key);
  progressFlows.set(key, { text: String(text), ended });
  renderProgress();
}

// Shows the progress card with `text` for a flow that is still running.
function setProgress(text, flow) {
  putProgress(text, flow, false);
}

// Shows the text that `flow` ended with (its failure); it stays until
// another flow shows or ends.
function endProgress(text, flow) {
  putProgress(text, flow, true);
}

// `flow` has ended: its text goes, and the card hides unless another flow
// still runs. Without a flow every text goes and the card hides.
function clearProgress(flow) {
  if (flow === undefined) {
    progressFlows.clear();
  } else {
    dropEndedProgress();
    progressFlows.delete(progressFlowKey(flow));
  }
  renderProgress();
}

function readDebugSetting() {
  try {
    return window.localStorage.getItem('debug');
  } catch (e) {
    return null;
  }
}

function debugOverlayAllowed() {
  return IS_DEV || location.search.includes('debug') || readDebugSetting() === '1';
}

function debugLog(message) {
  const line = String(message);
  console.log('[debug]', line);
  let el = $('debug-log');
  if (!el) {
    if (!debugOverlayAllowed() || !document.body) {
      return;
    }
    el = document.createElement('pre');
    el.id = 'debug-log';
    document.body.appendChild(el);
    document.body.classList.add('has-debug-log');
  }
  el.textContent += line + '\n';
  el.scrollTop = el.scrollHeight;
}

// ---------------------------------------------------------------------------
// Halos: the pulsing ring of a running sandbox's status dot (every 2 s) and
// of the header's update button (every 2.4 s). Animated in the style sheet,
// a ring is repainted at the full frame rate for as long as it shows: on a
// machine without a GPU five dots kept a third of a core busy. One clock here
// draws every ring in a few steps instead, all rings of a kind in the same
// frame: a pulse grows its ring through HALO_LEVELS - 1 pictures, each drawn
// once, then the ring rests until the next pulse. The clock sleeps from one
// change of picture to the next, and stops altogether while the page is
// hidden (the window hidden or minimised) or no ring is on screen.
//
// A ring's picture is the custom property --halo-grow (from 1/HALO_LEVELS
// towards 1 as the ring widens and fades; absent while it rests), from which
// the style sheet draws the ring.

const HALO_LEVELS = 7;
// The part of each period in which the ring grows and fades.
const HALO_GROW_PART = 0.7;
const HALOS = [
  { selector: '.status-dot.running', periodMs: 2000 },
  { selector: '.update-cta', periodMs: 2400 },
];

let haloTimer = null;
let haloWatch = null;
// Pictures written since the page loaded (one ring's change each).
let haloSteps = 0;

// The ring's growth at `x` of its growing time: the ease-out curve
// cubic-bezier(0, 0, 0.58, 1) of the style sheet's former animation.
function haloEase(x) {
  let lo = 0;
  let hi = 1;
  let t = x;
  for (let i = 0; i < 24; i++) {
    t = (lo + hi) / 2;
    if (3 * (1 - t) * t * t * 0.58 + t * t * t < x) {
      lo = t;
    } else {
      hi = t;
    }
  }
  return 3 * (1 - t) * t * t + t * t * t;
}

// When, in ms into a pulse of `periodMs`, the ring reaches each level k/L
// (k = 1 .. L - 1), and when its growing time ends: [t1, ..., tL-1, end].
function haloTimes(periodMs) {
  const growMs = periodMs * HALO_GROW_PART;
  const times = [];
  for (let k = 1; k < HALO_LEVELS; k++) {
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 24; i++) {
      const mid = (lo + hi) / 2;
      if (haloEase(mid) < k / HALO_LEVELS) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    times.push(hi * growMs);
  }
  times.push(growMs);
  return times;
}

// The picture of a ring `phase` ms into a pulse of `periodMs` (its growth as
// text, or null while it rests) and the ms until the next change.
function haloPicture(halo, phase) {
  const times = halo.times || (halo.times = haloTimes(halo.periodMs));
  let k = 0;
  while (k < times.length && times[k] <= phase) {
    k += 1;
  }
  // k levels reached; all of them (the growing time over) or none: at rest.
  const grow = k === 0 || k === times.length ? null : String(k / HALO_LEVELS);
  const next = k < times.length ? times[k] : halo.periodMs;
  return { grow, nextMs: next - phase };
}

// Whether the element is laid out on the page (not inside a hidden panel,
// not hidden itself).
function haloShown(el) {
  return el.getClientRects().length > 0;
}

// Writes a ring's picture, unless it shows that picture already.
function drawRing(ring, grow) {
  if (ring.__haloGrow === undefined ? grow === null : ring.__haloGrow === grow) {
    return;
  }
  ring.__haloGrow = grow;
  if (grow === null) {
    ring.style.removeProperty('--halo-grow');
  } else {
    ring.style.setProperty('--halo-grow', grow);
  }
  haloSteps += 1;
}

// One step of the clock: every ring on screen gets its picture of now, every
// other one rests (so that it starts afresh when it comes back), and the
// clock sleeps until the next change of a picture, or stops when no ring
// shows.
function drawHalos() {
  haloTimer = null;
  const visible = document.visibilityState !== 'hidden';
  const now = performance.now();
  let nextMs = Infinity;
  for (const halo of HALOS) {
    const rings = Array.from(document.querySelectorAll(halo.selector));
    const shown = visible ? rings.filter(haloShown) : [];
    if (shown.length > 0) {
      const picture = haloPicture(halo, now % halo.periodMs);
      shown.forEach((ring) => drawRing(ring, picture.grow));
      nextMs = Math.min(nextMs, picture.nextMs);
    }
    rings.filter((ring) => !shown.includes(ring)).forEach((ring) => drawRing(ring, null));
  }
  if (nextMs !== Infinity) {
    // At least a millisecond, so that a change met exactly is passed.
    haloTimer = setTimeout(drawHalos, Math.max(1, Math.ceil(nextMs)));
  }
}

// Starts the clock unless it runs (or nothing shows): on a change of the page
// that may bring a ring on screen, and when the page shows again.
function wakeHalos() {
  if (haloTimer === null) {
    drawHalos();
  }
}

function installHalos() {
  if (haloWatch) {
    return;
  }
  // Cards made, panels switched, the update button shown: the rings' own
  // writes change only the style attribute, which is not watched.
  haloWatch = new MutationObserver(wakeHalos);
  haloWatch.observe(document.body, { subtree: true, childList: true, attributes: true,
    attributeFilter: ['class', 'hidden'] });
  document.addEventListener('visibilitychange', () => {
    clearTimeout(haloTimer);
    drawHalos();
  });
  wakeHalos();
}

function toggleLog() {
  const el = $('log');
  const btn = $('btn-toggle-log');
  if (!el || !btn) {
    return;
  }
  el.hidden = !el.hidden;
  btn.textContent = el.hidden ? 'Xem nhật ký kỹ thuật' : 'Ẩn nhật ký kỹ thuật';
  if (!el.hidden) {
    el.scrollTop = el.scrollHeight;
  }
}

// ---------------------------------------------------------------------------
// Tabs

function onTabClick(btn) {
  const name = btn.dataset.tab;
  document.querySelectorAll('.tab').forEach((t) => t.classList.remove('active'));
  document.querySelectorAll('.tab-content').forEach((p) => p.classList.remove('active'));
  btn.classList.add('active');
  const panel = $('tab-' + name);
  if (panel) {
    panel.classList.add('active');
  }
  if (name === 'vms') {
    loadVms();
  }
}

function switchToTab(name) {
  const btn = Array.from(document.querySelectorAll('.tab'))
    .find((t) => t.dataset.tab === name);
  if (btn && !btn.classList.contains('active')) {
    btn.click();
  }
}

// ---------------------------------------------------------------------------
// Logo toggle: three quick clicks on the header logo flip the debug setting.

function onDocumentClickForLogo(ev) {
  const target = ev.target;
  if (!(target instanceof Element) || !target.closest('.logo-sm')) {
    return;
  }
  logoClickCount += 1;
  clearTimeout(logoClickTimer);
  logoClickTimer = setTimeout(() => {
    logoClickCount = 0;
  }, LOGO_CLICK_WINDOW_MS);
  if (logoClickCount < LOGO_CLICKS_TO_TOGGLE) {
    return;
  }
  logoClickCount = 0;
  const on = readDebugSetting() !== '1';
  try {
    window.localStorage.setItem('debug', on ? '1' : '0');
  } catch (e) {
    debugLog('[debug] cannot store the setting: ' + String(e));
  }
  window.alert('Debug overlay: ' + (on ? 'ON (reload to apply)' : 'OFF'));
}

function installLogoToggle() {
  if (logoToggleInstalled) {
    return;
  }
  logoToggleInstalled = true;
  document.addEventListener('click', onDocumentClickForLogo);
}

// ---------------------------------------------------------------------------
// Start sequence

// Waits until the shell's command call exists: true when found, false once a
// test comes more than maxMs after the start.
function waitForShell(maxMs) {
  const limit = maxMs === undefined ? 3000 : maxMs;
  const start = Date.now();
  return new Promise((resolve) => {
    const test = () => {
      if (shellCore()) {
        resolve(true);
      } else if (Date.now() - start > limit) {
        resolve(false);
      } else {
        setTimeout(test, 50);
      }
    };
    test();
  });
}

function enterApp() {
  const screen = $('app-screen');
  if (screen) {
    screen.classList.add('active');
  }
  // None is awaited: the first commands leave as preflight, sync_now,
  // suggest_vm_name.
  runPreflight();
  startSyncPolling();
  startUpdatePolling();
  refreshSuggestedName({ force: true });
}

async function bootstrap() {
  debugLog('[boot] start (bridge: ' + (shellCore() ? 'yes' : 'no') + ')');
  try {
    const answer = await invoke('app_version');
    const version = answer === undefined || answer === null ? '' : String(answer);
    if (version) {
      const pill = $('app-version');
      if (pill) {
        pill.textContent = 'v' + version;
      }
      debugLog('[boot] version: ' + version);
    } else {
      debugLog('[boot] version: empty response from app_version');
    }
  } catch (e) {
    debugLog('[boot] version step failed: ' + String(e));
  }
  enterApp();
}

async function startBoot() {
  if (bootStarted) {
    return;
  }
  bootStarted = true;
  installLogoToggle();
  const ready = await waitForShell();
  debugLog('[boot] shell ready: ' + (ready ? 'true' : 'false'));
  await bootstrap();
}

function wireStaticControls() {
  document.querySelectorAll('.tab').forEach((btn) => {
    btn.addEventListener('click', () => onTabClick(btn));
  });
  const logBtn = $('btn-toggle-log');
  if (logBtn) {
    logBtn.addEventListener('click', toggleLog);
  }
}

window.addEventListener('error', (ev) => {
  debugLog('[error] ' + (ev.message ? ev.message : String(ev.error)));
});

window.addEventListener('unhandledrejection', (ev) => {
  const r = ev.reason;
  debugLog('[unhandled] ' + (r && r.message ? r.message : String(r)));
});

wireStaticControls();
installHalos();

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', startBoot);
} else {
  startBoot();
}
