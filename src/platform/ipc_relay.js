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
  var head = '{"doc":"' + __qmDocNonce + '","url":';
  var lastHref = null, hrefJson = '';
  function answer(id, envText) {
    window.dispatchEvent(new CustomEvent('qm-ipc-reply', { detail: id + '\n' + envText }));
  }
  // The page's text goes on as it is: the native side parses the message strictly and refuses
  // a repeated key, so nothing in it can stand in for the address or the document value.
  window.addEventListener('qm-ipc-call', function (e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    var a = text.indexOf('\n'), b = text.indexOf('\n', a + 1);
    if (a <= 0 || b < 0) return;
    var id = text.slice(0, a), href = location.href;
    if (href !== lastHref) { lastHref = href; hrefJson = JSON.stringify(href); }
    var msg = head + hrefJson + ',"cmd":' + text.slice(a + 1, b) + ',"args":' + text.slice(b + 1) + '}';
    h.postMessage(msg).then(function (envText) {
      answer(id, typeof envText === 'string' ? envText : '{"ok":false,"error":"no answer"}');
    }, function (err) {
      answer(id, JSON.stringify({ ok: false, error: String(err && err.message ? err.message : err) }));
    });
  }, true);
})();
