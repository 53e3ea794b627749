// The page side of the IPC bridge (main world, before any page script).
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUILLOMAR_IPC__')) return;
  var stringify = JSON.stringify, parse = JSON.parse, post = window.postMessage.bind(window);
  var MapCtor = Map, PromiseCtor = Promise, StringCtor = String;
  var pending = new MapCtor();
  var nonce = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var seq = 0;
  window.addEventListener('message', function (e) {
    if (e.source !== window || typeof e.data !== 'string' || e.data.indexOf('qm-ipc-reply:') !== 0) return;
    var m;
    try { m = parse(e.data.slice(13)); } catch (_) { return; }
    if (!m || typeof m.id !== 'string' || !pending.has(m.id)) return;
    var p = pending.get(m.id);
    pending.delete(m.id);
    var env = m.env || {};
    if (env.ok === true) p.resolve(env.value); else p.reject(StringCtor(env.error));
  });
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nonce + ':' + (++seq);
      var body;
      try {
        body = stringify({ id: id, cmd: StringCtor(command), args: args === undefined ? null : args });
      } catch (err) { reject(StringCtor(err)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      post('qm-ipc-call:' + body, '*');
    });
  }
  Object.defineProperty(window, '__QUILLOMAR_IPC__', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
  function onStrip(e) {
    var t = e.target;
    return e.button === 0 && t && typeof t.hasAttribute === 'function' && t.hasAttribute('data-qm-drag-region');
  }
  // A double-click toggles maximize when its second release lands where its second press did.
  var secondPress = null;
  document.addEventListener('mousedown', function (e) {
    secondPress = null;
    if (!onStrip(e)) return;
    if (e.detail === 1) invoke('plugin:window|start_dragging').catch(function () {});
    else if (e.detail === 2) secondPress = { x: e.screenX, y: e.screenY };
  }, true);
  document.addEventListener('mouseup', function (e) {
    var press = secondPress;
    secondPress = null;
    if (!press || e.detail !== 2 || !onStrip(e) || e.screenX !== press.x || e.screenY !== press.y) return;
    invoke('plugin:window|internal_toggle_maximize').catch(function () {});
  }, true);
})();
