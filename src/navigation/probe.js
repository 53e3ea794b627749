// Compatibility probe: measures what the web view offers this app and reports it by
// navigating to a quillomar-probe: address, which the window cancels and records. It reads
// no page content and no storage values, only key names.
(function () {
  "use strict";
  if (window.top !== window) return;
  if (window.__quillomarProbe) return;
  window.__quillomarProbe = true;

  var MAX_ERRORS = 10;
  var MAX_MESSAGE = 200;
  var errors = [];
  var ticks = 0;

  function addError(text) {
    if (errors.length >= MAX_ERRORS) return;
    errors.push(String(text).slice(0, MAX_MESSAGE));
  }

  window.addEventListener("error", function (ev) {
    addError(ev && ev.message ? ev.message : (ev && ev.type) || "error");
  }, true);
  window.addEventListener("unhandledrejection", function (ev) {
    var reason = ev ? ev.reason : undefined;
    var text = reason && reason.message ? reason.message : String(reason);
    addError(("unhandledrejection: " + text).slice(0, MAX_MESSAGE));
  });

  function send(kind, fields) {
    var report = { kind: kind, at: new Date().toISOString(), path: location.pathname };
    for (var k in fields) report[k] = fields[k];
    location.href = "quillomar-probe://report?d=" + encodeURIComponent(JSON.stringify(report));
  }

  setInterval(function () { ticks += 1; }, 1000);
  setInterval(function () {
    var n = ticks;
    ticks = 0;
    send("tick", {
      ticks: n,
      visibility: document.visibilityState,
      focused: document.hasFocus(),
      errors: errors.slice()
    });
  }, 60000);

  function canPlay(tag, base, codec) {
    var el = document.createElement(tag);
    var type = codec ? base + '; codecs="' + codec + '"' : base;
    return el.canPlayType(type);
  }

  function media() {
    var hasRecorder = typeof window.MediaRecorder !== "undefined";
    var recorderTypes = null;
    if (hasRecorder) {
      recorderTypes = {};
      ["video/mp4", "video/mp4;codecs=avc1", "video/webm", "video/webm;codecs=vp9", "audio/mp4",
       "audio/webm;codecs=opus"].forEach(function (t) {
        recorderTypes[t] = typeof MediaRecorder.isTypeSupported === "function" && MediaRecorder.isTypeSupported(t);
      });
    }
    return {
      canPlay: {
        mp4_h264: canPlay("video", "video/mp4", "avc1.42E01E"),
        mp4_hevc: canPlay("video", "video/mp4", "hvc1"),
        webm_vp9: canPlay("video", "video/webm", "vp9"),
        mp4_av1: canPlay("video", "video/mp4", "av01.0.05M.08"),
        mp3: canPlay("audio", "audio/mpeg"),
        aac: canPlay("audio", "audio/mp4", "mp4a.40.2"),
        opus_webm: canPlay("audio", "audio/webm", "opus")
      },
      mediaRecorder: hasRecorder,
      recorderTypes: recorderTypes,
      getUserMedia: !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia),
      mediaSource: typeof window.MediaSource !== "undefined" || typeof window.ManagedMediaSource !== "undefined"
    };
  }

  function guarded(check) {
    try { return check(); } catch (e) { return "error: " + (e && e.message ? e.message : String(e)); }
  }

  function supports(text) {
    return !!(window.CSS && CSS.supports && CSS.supports(text));
  }

  function apis() {
    return {
      eventSource: typeof window.EventSource !== "undefined",
      webSocket: typeof window.WebSocket !== "undefined",
      readableStream: typeof window.ReadableStream !== "undefined",
      compressionStream: typeof window.CompressionStream !== "undefined",
      indexedDB: typeof window.indexedDB !== "undefined" && window.indexedDB !== null,
      notification: typeof window.Notification !== "undefined",
      serviceWorker: "serviceWorker" in navigator,
      sharedArrayBuffer: typeof window.SharedArrayBuffer !== "undefined",
      crossOriginIsolated: window.crossOriginIsolated === true,
      webgl2: guarded(function () { return !!document.createElement("canvas").getContext("webgl2"); }),
      webgpu: "gpu" in navigator,
      offscreenCanvas: typeof window.OffscreenCanvas !== "undefined",
      clipboardWrite: !!(navigator.clipboard && navigator.clipboard.writeText),
      clipboardRead: !!(navigator.clipboard && navigator.clipboard.read),
      showSaveFilePicker: typeof window.showSaveFilePicker === "function",
      paymentRequest: typeof window.PaymentRequest !== "undefined",
      applePay: typeof window.ApplePaySession !== "undefined",
      viewTransitions: typeof document.startViewTransition === "function",
      cssHas: guarded(function () { return supports("selector(:has(a))"); }),
      containerQueries: guarded(function () { return supports("container-type: inline-size"); })
    };
  }

  function storage() {
    var out = { localStorageOk: false, previousRun: null, persisted: null, quotaMb: null, supabaseSessionPresent: false };
    try {
      out.previousRun = localStorage.getItem("m0probe:lastRun");
      localStorage.setItem("m0probe:lastRun", new Date().toISOString());
      out.localStorageOk = true;
    } catch (e) {
      out.localStorageOk = false;
    }
    try {
      var found = false;
      for (var i = 0; i < localStorage.length; i++) {
        var key = localStorage.key(i);
        if (key && key.indexOf("sb-") === 0 && key.slice(-"-auth-token".length) === "-auth-token") found = true;
      }
      out.supabaseSessionPresent = found;
    } catch (e) {
      out.supabaseSessionPresent = "error: " + (e && e.message ? e.message : String(e));
    }
    var sm = navigator.storage;
    if (!sm || typeof sm.persisted !== "function") return Promise.resolve(out);
    return sm.persisted().then(function (persisted) {
      out.persisted = persisted;
      return sm.estimate().then(function (est) {
        out.quotaMb = Math.round(((est && est.quota) || 0) / 1048576);
      }, function () { out.quotaMb = null; });
    }, function () { out.persisted = null; }).then(function () { return out; });
  }

  function timing() {
    var entries = performance.getEntriesByType ? performance.getEntriesByType("navigation") : [];
    var nav = entries && entries[0];
    if (!nav) return null;
    return { domContentLoadedMs: Math.round(nav.domContentLoadedEventEnd), loadMs: Math.round(nav.loadEventEnd) };
  }

  function features() {
    var fixed = {
      userAgent: navigator.userAgent,
      language: navigator.language,
      dpr: window.devicePixelRatio,
      viewport: [window.innerWidth, window.innerHeight],
      timing: timing(),
      media: media(),
      apis: apis()
    };
    storage().then(function (st) {
      fixed.storage = st;
      fixed.errors = errors.slice();
      send("features", fixed);
    });
  }

  function afterLoad() { setTimeout(features, 3000); }
  if (document.readyState === "complete") afterLoad();
  else window.addEventListener("load", afterLoad);
})();
