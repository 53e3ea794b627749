// The IPC relay: isolated world, top frame only.
var __qmDocNonce = (function () {
  var b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.prototype.map.call(b, function (x) { return (x + 256).toString(16).slice(1); }).join('');
})();
// Answers given after their message's own answer: "ID\tENVELOPE" lines, taken only by the
// document they were asked for.
var __qmLateAnswers;
(function () {
  'use strict';
  if (window.top !== window) return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillomarIpc;
  if (!h) return;
  var head = '{"doc":"' + __qmDocNonce + '","url":';
  var lastHref = null, hrefJson = '';
  var noAnswer = '{"ok":false,"error":"no answer"}';
  // Calls of one turn go together: one message per address, at most maxCalls in one.
  var maxCalls = 512, callId = /^[0-9A-Za-z_.:-]{1,32}$/;
  var queue = [], flushQueued = false;
  function answer(id, envText) {
    window.dispatchEvent(new CustomEvent('qm-ipc-reply', { detail: id + '\n' + envText }));
  }
  function answerLines(text) {
    for (var at = 0; at < text.length;) {
      var end = text.indexOf('\n', at);
      if (end < 0) end = text.length;
      var tab = text.indexOf('\t', at);
      if (tab > at && tab < end) answer(text.slice(at, tab), text.slice(tab + 1, end));
      at = end + 1;
    }
  }
  function errorText(err) {
    return JSON.stringify({ ok: false, error: String(err && err.message ? err.message : err) });
  }
  __qmLateAnswers = function (doc, text) {
    if (doc === __qmDocNonce && typeof text === 'string') answerLines(text);
  };
  // The page's text goes on as it is: the native side parses the message strictly and refuses
  // a repeated key, so nothing in it can stand in for the address or the document value.
  function sendOne(urlJson, id, cmd, args) {
    h.postMessage(head + urlJson + ',"cmd":' + cmd + ',"args":' + args + '}').then(function (envText) {
      answer(id, typeof envText === 'string' ? envText : noAnswer);
    }, function (err) {
      answer(id, errorText(err));
    });
  }
  function send(urlJson, calls) {
    if (calls.length === 1) {
      sendOne(urlJson, calls[0].id, calls[0].cmd, calls[0].args);
      return;
    }
    var ids = new Array(calls.length), items = new Array(calls.length);
    for (var i = 0; i < calls.length; ++i) {
      ids[i] = calls[i].id;
      items[i] = '{"id":"' + ids[i] + '","cmd":' + calls[i].cmd + ',"args":' + calls[i].args + '}';
    }
    function all(envText) { for (var k = 0; k < ids.length; ++k) answer(ids[k], envText); }
    h.postMessage(head + urlJson + ',"batch":[' + items.join(',') + ']}').then(function (text) {
      if (typeof text !== 'string') all(noAnswer);
      else if (text.charAt(0) === '{') all(text);  // the message as a whole was refused
      else answerLines(text);
    }, function (err) {
      all(errorText(err));
    });
  }
  function flush() {
    flushQueued = false;
    if (!queue.length) return;  // the turn's only call went at once
    var calls = queue, group = [];
    queue = [];
    for (var i = 0; i < calls.length; ++i) {
      var c = calls[i];
      // An id that cannot head an answer line keeps its call on its own.
      if (group.length && (c.url !== group[0].url || group.length === maxCalls || !c.fits || !group[0].fits)) {
        send(group[0].url, group);
        group = [];
      }
      group.push(c);
    }
    if (group.length) send(group[0].url, group);
  }
  window.addEventListener('qm-ipc-call', function (e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    var a = text.indexOf('\n'), b = text.indexOf('\n', a + 1);
    if (a <= 0 || b < 0) return;
    var id = text.slice(0, a), href = location.href;
    if (href !== lastHref) { lastHref = href; hrefJson = JSON.stringify(href); }
    // The first call of a turn goes at once, so a lone call waits for nothing; the ones made
    // after it in the same turn go together.
    if (!flushQueued) {
      flushQueued = true;
      queueMicrotask(flush);
      sendOne(hrefJson, id, text.slice(a + 1, b), text.slice(b + 1));
      return;
    }
    queue.push({ id: id, cmd: text.slice(a + 1, b), args: text.slice(b + 1), url: hrefJson, fits: callId.test(id) });
  }, true);
})();
