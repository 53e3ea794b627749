// The page side of the IPC bridge (main world, before any page script).
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUILLOMAR_IPC__')) return;
  var stringify = JSON.stringify, parse = JSON.parse;
  var dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  var listen = EventTarget.prototype.addEventListener.bind(window);
  var CustomEventCtor = CustomEvent, MapCtor = Map, PromiseCtor = Promise, StringCtor = String;
  var pending = new MapCtor();
  var seq = 0;
  // Calls and answers cross to the relay's world as events on this window: their listeners run
  // at once, inside dispatchEvent, so a call costs no task of its own either way.
  // Call: "ID\nCOMMAND-AS-JSON\nARGUMENTS-AS-JSON". Answer: "ID\nENVELOPE".
  listen('qm-ipc-reply', function (e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    var cut = text.indexOf('\n');
    var id = text.slice(0, cut);
    var p = pending.get(id);
    if (!p) return;
    var env;
    try { env = parse(text.slice(cut + 1)); } catch (_) { return; }
    pending.delete(id);
    env = env || {};
    if (env.ok === true) p.resolve(env.value); else p.reject(StringCtor(env.error));
  }, true);
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = StringCtor(++seq);
      var text;
      try {
        var argsText = stringify(args === undefined ? null : args);
        text = id + '\n' + stringify(StringCtor(command)) + '\n' + (argsText === undefined ? 'null' : argsText);
      } catch (err) { reject(StringCtor(err)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch(new CustomEventCtor('qm-ipc-call', { detail: text }));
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
