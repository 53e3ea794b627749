// The IPC relay: isolated world, top frame only.
var __qmDocNonce = (function () {
  var b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.prototype.map.call(b, function (x) { return (x + 256).toString(16).slice(1); }).join('');
})();
(function () {
  'use strict';
  if (window.top !== window) return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillomarIpc;
  if (!h) return;
  window.addEventListener('message', function (e) {
    if (e.source !== window || typeof e.data !== 'string' || e.data.indexOf('qm-ipc-call:') !== 0) return;
    var m;
    try { m = JSON.parse(e.data.slice(12)); } catch (_) { return; }
    if (!m || typeof m.id !== 'string') return;
    var id = m.id;
    function answer(envText) {
      window.postMessage('qm-ipc-reply:{"id":' + JSON.stringify(id) + ',"env":' + envText + '}', '*');
    }
    var msg = JSON.stringify({ cmd: m.cmd, args: m.args, url: location.href, doc: __qmDocNonce });
    h.postMessage(msg).then(function (envText) {
      if (typeof envText === 'string') answer(envText);
      else answer(JSON.stringify({ ok: false, error: 'no answer' }));
    }, function (err) {
      answer(JSON.stringify({ ok: false, error: String(err && err.message ? err.message : err) }));
    });
  });
})();
