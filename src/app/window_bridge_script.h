// The two scripts the window shell injects at document start into the top
// frame of its page: the page-side API (in the page's own world) and the relay
// that alone can reach the native message handler (in an isolated world).
// The two talk through DOM events whose detail is always a JSON string.
#pragma once

namespace app {

// Name of the isolated script world that kRelayScript runs in. Page scripts in the default world
// cannot reach that world's globals, so their only path to native code is the __tarnow_call DOM
// event. The relay re-parses its JSON detail and drops any call whose id is not a finite number
// before posting the message. Events flow the other way: native code calls __tarnowEmit, defined
// in this world, with a JSON text, and the page-world listener passes { event, payload, id } to
// each handler registered for that event name.
inline constexpr const char* kBridgeWorld = "tarnow-bridge";
// Name of the native message handler. kRelayScript spells it out as
// window.webkit.messageHandlers.tarnow, so renaming this constant without editing that script
// leaves the relay without a handler. The handler's answer must be a JSON text of the form {ok,
// value} or {ok:false, error}; the relay splices it unparsed into the reply, and any non-string
// answer becomes 'bridge failure'. For example, with id 3 and answer {"ok":true,"value":5}, the
// reply detail is {"id":3,"r":{"ok":true,"value":5}}, and the page resolves pending call 3 with 5.
inline constexpr const char* kBridgeHandler = "tarnow";

// Page world: window.__TARNOW__.
inline constexpr const char* kPageApiScript = R"JS((function () {
  'use strict';
  if (window.__TARNOW__) return;
  var doc = document, parse = JSON.parse, stringify = JSON.stringify, Ev = CustomEvent;
  var nextId = 1, pending = new Map(), listeners = new Map();

  function send(msg) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, [resolve, reject]);
      doc.dispatchEvent(new Ev('__tarnow_call', { detail: stringify({ id: id, msg: msg }) }));
    });
  }
  doc.addEventListener('__tarnow_reply', function (e) {
    if (typeof e.detail !== 'string') return;
    var r;
    try { r = parse(e.detail); } catch (_) { return; }
    var p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.r && r.r.ok === true) p[0](r.r.value);
    else p[1](r.r && typeof r.r.error === 'string' ? r.r.error : 'bridge failure');
  });
  doc.addEventListener('__tarnow_event', function (e) {
    if (typeof e.detail !== 'string') return;
    var ev;
    try { ev = parse(e.detail); } catch (_) { return; }
    var byId = listeners.get(ev.event);
    if (!byId) return;
    Array.from(byId.entries()).forEach(function (entry) {
      try { entry[1]({ event: ev.event, payload: ev.payload, id: entry[0] }); }
      catch (err) { setTimeout(function () { throw err; }); }
    });
  });
  function plugin(name, op, args) {
    return send({ t: 'plugin', plugin: name, op: op, args: args === undefined || args === null ? {} : args });
  }
  var api = {
    core: Object.freeze({
      invoke: function (cmd, args) { return send({ t: 'invoke', cmd: cmd, args: args === undefined ? {} : args }); }
    }),
    event: Object.freeze({
      listen: function (event, handler) {
        if (typeof handler !== 'function') return Promise.reject('listen: the handler must be a function');
        return send({ t: 'listen', event: event }).then(function (id) {
          if (!listeners.has(event)) listeners.set(event, new Map());
          listeners.get(event).set(id, handler);
          return function unlisten() {
            var m = listeners.get(event);
            if (m) m.delete(id);
          };
        });
      }
    }),
    dialog: Object.freeze({
      ask: function (message, opts) {
        var a = Object.assign({}, opts || {});
        a.message = message;
        return plugin('dialog', 'ask', a);
      },
      open: function (opts) { return plugin('dialog', 'open', opts); },
      save: function (opts) { return plugin('dialog', 'save', opts); }
    }),
    shell: Object.freeze({
      open: function (url) { return plugin('shell', 'open', { path: url }); },
      execute: function (program, args) { return plugin('shell', 'execute', { program: program, args: args || [] }); },
      spawn: function (program, args) { return plugin('shell', 'spawn', { program: program, args: args || [] }); }
    })
  };
  Object.defineProperty(window, '__TARNOW__', { value: Object.freeze(api), enumerable: false, configurable: false, writable: false });
})();)JS";

// Isolated world: relays calls to the native handler and events to the page.
inline constexpr const char* kRelayScript = R"JS((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.tarnow;
  function reply(id, text) {
    document.dispatchEvent(new CustomEvent('__tarnow_reply', { detail: '{"id":' + id + ',"r":' + text + '}' }));
  }
  document.addEventListener('__tarnow_call', function (e) {
    if (typeof e.detail !== 'string') return;
    var d;
    try { d = JSON.parse(e.detail); } catch (_) { return; }
    if (typeof d.id !== 'number' || !isFinite(d.id)) return;
    var id = d.id, msg;
    try { msg = JSON.stringify(d.msg === undefined ? null : d.msg); } catch (err) {
      reply(id, JSON.stringify({ ok: false, error: String(err) }));
      return;
    }
    handler.postMessage(msg).then(function (text) {
      reply(id, typeof text === 'string' ? text : JSON.stringify({ ok: false, error: 'bridge failure' }));
    }, function (err) {
      reply(id, JSON.stringify({ ok: false, error: String(err && err.message !== undefined ? err.message : err) }));
    });
  });
  window.__tarnowEmit = function (text) {
    document.dispatchEvent(new CustomEvent('__tarnow_event', { detail: text }));
  };
})();)JS";

}  // namespace app
