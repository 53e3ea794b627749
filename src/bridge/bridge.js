// Page side of the desktop client: runs at the start of every page load of the app
// windows, before the page's own scripts. The native side fills in the version and the
// capability list before injecting it.
(function () {
  'use strict';

  // A page (or an earlier run in the same document) already has the bridge.
  if (window.quillomarRorovad !== undefined) return;

  var doc = document;
  doc.documentElement.setAttribute('data-rorovad', 'macos');

  function whenParsed(fn) {
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', fn);
    else fn();
  }

  // ---- Header inset fallback -------------------------------------------------------
  // The window controls float over the left end of the page header; pages that know
  // about them mark it with `rorovad-titlebar-inset`, the others get extra padding.

  var INSET_ATTR = 'data-desktop-inset-fallback';
  var insetStyle = doc.createElement('style');
  insetStyle.textContent =
    'html[data-desktop-inset-fallback] header > nav { padding-left: 88px !important; }';

  function checkInset() {
    var root = doc.documentElement;
    if (doc.querySelector('.rorovad-titlebar-inset')) root.removeAttribute(INSET_ATTR);
    else if (doc.querySelector('header > nav')) root.setAttribute(INSET_ATTR, '');
  }

  whenParsed(function () {
    (doc.head || doc.documentElement).appendChild(insetStyle);
    checkInset();
    // Streaming pages change the document many times per frame: check once per frame.
    var queued = false;
    new MutationObserver(function () {
      if (queued) return;
      queued = true;
      requestAnimationFrame(function () {
        queued = false;
        checkInset();
      });
    }).observe(doc.body || doc.documentElement, { childList: true, subtree: true });
  });

  // ---- Offline bar -------------------------------------------------------------------
  // Only on the service's pages; the embedded pages have no network to lose.

  var protocol = window.location.protocol;
  if (protocol === 'http:' || protocol === 'https:') (function () {
    var TEXTS = {
      en: {
        title: "You're offline",
        body: 'Quillomar will reconnect when you’re back online.',
        button: 'Try again',
        checking: 'Checking…'
      },
      ja: {
        title: 'オフラインです',
        body: '接続が戻ると Quillomar は自動的に再接続します。',
        button: 'もう一度試す',
        checking: '確認しています…'
      }
    };
    var CSS =
      ':host { all: initial; }' +
      '.bar { position: fixed; top: 68px; left: 50%; transform: translateX(-50%);' +
      ' z-index: 2147483647; box-sizing: border-box; max-width: calc(100vw - 48px);' +
      ' display: flex; flex-direction: row; align-items: center; gap: 14px;' +
      ' padding: 10px 10px 10px 16px; border-radius: 12px; background: #2a2a2a;' +
      ' border: 1px solid #3a3a3a; color: #fff; box-shadow: 0 10px 32px rgba(0, 0, 0, 0.45);' +
      ' font: 13px/1.45 system-ui, -apple-system, sans-serif;' +
      ' animation: quillomar-offline-in 200ms ease-out; }' +
      '@keyframes quillomar-offline-in {' +
      ' from { opacity: 0; transform: translate(-50%, -6px); }' +
      ' to { opacity: 1; transform: translate(-50%, 0); } }' +
      '.title { font-weight: 600; }' +
      '.body { color: #bdbdbd; }' +
      'button { border: none; border-radius: 8px; padding: 6px 12px; background: #3a3a3a;' +
      ' color: #fff; font: inherit; font-weight: 500; cursor: pointer; }' +
      'button:hover { background: #474747; }' +
      'button:disabled { opacity: 0.6; cursor: default; }';

    var PROBE_TIMEOUT_MS = 10000;
    var REPEAT_MS = 10000;
    var OFFLINE_GRACE_MS = 2000;
    var FAILURE_GAP_MS = 30000;

    // Taken before the wrapper below, so that a failed probe is not itself a failure.
    var pageFetch = window.fetch;

    var host = null;
    var button = null;
    var repeatTimer = null;
    var checking = false;
    var offlineTimer = null;
    var lastFailure = 0;

    function texts() {
      var lang = doc.documentElement.getAttribute('lang') || navigator.language || '';
      return /^ja\b/i.test(lang) ? TEXTS.ja : TEXTS.en;
    }

    // Any answer, an opaque one too, means the origin is reachable.
    function probe() {
      return new Promise(function (resolve) {
        var controller = new AbortController();
        var timer = setTimeout(function () {
          controller.abort();
          resolve(false);
        }, PROBE_TIMEOUT_MS);
        function done(reachable) {
          clearTimeout(timer);
          resolve(reachable);
        }
        try {
          pageFetch.call(window, window.location.origin + '/', {
            mode: 'no-cors',
            cache: 'no-store',
            signal: controller.signal
          }).then(function () { done(true); }, function () { done(false); });
        } catch (e) {
          done(false);
        }
      });
    }

    function isShown() {
      return host !== null && host.isConnected;
    }

    function build() {
      host = doc.createElement('quillomar-offline-bar');
      // Closed: page styles and bar styles never mix, and the page cannot reach in.
      var shadow = host.attachShadow({ mode: 'closed' });
      var style = doc.createElement('style');
      style.textContent = CSS;
      var bar = doc.createElement('div');
      bar.className = 'bar';
      bar.setAttribute('role', 'status');
      bar.setAttribute('aria-live', 'polite');
      var block = doc.createElement('div');
      var title = doc.createElement('div');
      title.className = 'title';
      var body = doc.createElement('div');
      body.className = 'body';
      button = doc.createElement('button');
      button.type = 'button';
      var t = texts();
      title.textContent = t.title;
      body.textContent = t.body;
      button.textContent = t.button;
      button.addEventListener('click', check);
      block.appendChild(title);
      block.appendChild(body);
      bar.appendChild(block);
      bar.appendChild(button);
      shadow.appendChild(style);
      shadow.appendChild(bar);
    }

    function show() {
      if (!doc.body) return;
      if (host === null) build();
      if (!host.isConnected) doc.body.appendChild(host);
      clearInterval(repeatTimer);
      repeatTimer = setInterval(check, REPEAT_MS);
    }

    function hide() {
      clearInterval(repeatTimer);
      repeatTimer = null;
      if (host !== null && host.parentNode) host.parentNode.removeChild(host);
    }

    function check() {
      if (checking) return;
      checking = true;
      if (button) {
        button.disabled = true;
        button.textContent = texts().checking;
      }
      probe().then(function (reachable) {
        checking = false;
        if (button) {
          button.disabled = false;
          button.textContent = texts().button;
        }
        if (reachable) hide();
        else show();
      });
    }

    // Browsers report "offline" for short blips: wait before believing it.
    window.addEventListener('offline', function () {
      clearTimeout(offlineTimer);
      offlineTimer = setTimeout(function () {
        offlineTimer = null;
        if (!navigator.onLine) show();
        else check();
      }, OFFLINE_GRACE_MS);
    });
    window.addEventListener('online', function () {
      clearTimeout(offlineTimer);
      offlineTimer = null;
      if (isShown()) check();
    });

    function noticeFailure() {
      if (isShown() || checking) return;
      var now = Date.now();
      if (now - lastFailure < FAILURE_GAP_MS) return;
      lastFailure = now;
      check();
    }

    // HTTP error statuses are answers; only failures to get one count, and a request
    // the page aborted itself is no failure.
    if (typeof pageFetch === 'function') {
      window.fetch = function () {
        return pageFetch.apply(window, arguments).then(null, function (error) {
          if (!error || error.name !== 'AbortError') noticeFailure();
          throw error;
        });
      };
    }
    var xhr = window.XMLHttpRequest;
    if (xhr && xhr.prototype && typeof xhr.prototype.send === 'function') {
      var pageSend = xhr.prototype.send;
      xhr.prototype.send = function () {
        this.addEventListener('error', noticeFailure);
        this.addEventListener('timeout', noticeFailure);
        return pageSend.apply(this, arguments);
      };
    }

    whenParsed(function () {
      if (!navigator.onLine) show();
    });
  })();

  // ---- Page object and notices --------------------------------------------------------

  var KINDS = [
    'deepLink', 'download', 'externalAuth', 'folderChange', 'uploadProgress',
    'localApproval', 'localApprovalDone', 'updateStatus', 'updateRestartRequested'
  ];
  var subscribers = new Map();
  KINDS.forEach(function (kind) { subscribers.set(kind, new Set()); });

  // The IPC object is looked up per call: it may be set up after this script ran.
  function invoke(command, args) {
    var ipc = window.__QUILLOMAR_IPC__;
    if (!ipc || typeof ipc.invoke !== 'function') {
      return Promise.reject(new Error('Quillomar desktop bridge is unavailable on this page'));
    }
    return args === undefined ? ipc.invoke(command) : ipc.invoke(command, args);
  }

  Object.defineProperty(window, '__quillomarRorovadEmit', {
    value: function (kind, payload) {
      var set = subscribers.get(kind);
      if (!set) return;
      // Callbacks added during delivery wait for the next notice; removed ones are skipped.
      Array.from(set).forEach(function (callback) {
        if (!set.has(callback)) return;
        try {
          callback(payload);
        } catch (error) {
          console.error('[quillomarRorovad]', error);
        }
      });
    },
    enumerable: false,
    writable: false,
    configurable: false
  });

  function subscribe(kind) {
    return function (callback) {
      var set = subscribers.get(kind);
      set.add(callback);
      return function () { set.delete(callback); };
    };
  }

  function text(value) { return String(value); }
  function textOrNull(value) { return value === null || value === undefined ? null : String(value); }

  function encodePath(relPath) {
    return text(relPath).split('/').map(encodeURIComponent).join('/');
  }

  // Files come from the app's loopback server when the page was given its base: the web
  // view reads it in large pieces off the app's main thread (a custom scheme is pulled a few
  // KiB at a time through it), and its media player cannot read qmlocal at all. Thumbnails
  // and pages without the base use qmlocal.
  function fileBase(route) {
    var media = window.__QUILLOMAR_MEDIA_BASE__;
    if (route === 'file' && typeof media === 'string') return media;
    return 'qmlocal://localhost/';
  }

  window.quillomarRorovad = Object.freeze({
    version: '__QUILLOMAR_VERSION__',
    platform: 'macos',
    capabilities: Object.freeze(__QUILLOMAR_CAPABILITIES__),
    openExternal: function (url) {
      return invoke('open_external', { url: text(url) });
    },
    revealDownload: function (id) {
      return invoke('reveal_download', { id: text(id) });
    },
    deviceStatus: function () {
      return invoke('device_status');
    },
    registerDevice: function (device) {
      return invoke('register_device', {
        deviceId: text(device.deviceId),
        userId: text(device.userId),
        token: text(device.token)
      });
    },
    forgetDevice: function () {
      return invoke('forget_device');
    },
    pickFolder: function () {
      return invoke('pick_folder');
    },
    listFolders: function () {
      return invoke('list_folders');
    },
    forgetFolder: function (bindingId) {
      return invoke('forget_folder', { bindingId: text(bindingId) });
    },
    folderFor: function (target) {
      return invoke('folder_for', { target: text(target) });
    },
    setFolderFor: function (target, bindingId, writeBack) {
      return invoke('set_folder_for', {
        target: text(target),
        bindingId: textOrNull(bindingId),
        writeBack: writeBack === null || writeBack === undefined ? null : Boolean(writeBack)
      });
    },
    foldersFor: function (target) {
      return invoke('folders_for', { target: text(target) });
    },
    addFolderFor: function (target, bindingId) {
      return invoke('add_folder_for', { target: text(target), bindingId: text(bindingId) });
    },
    removeFolderFor: function (target, bindingId) {
      return invoke('remove_folder_for', { target: text(target), bindingId: text(bindingId) });
    },
    savedCopy: function (url) {
      return invoke('saved_copy', { url: text(url) });
    },
    folderTargets: function (prefix) {
      return invoke('folder_targets', { prefix: text(prefix) });
    },
    setOutputFolder: function (target, bindingId) {
      return invoke('set_output_folder', { target: text(target), bindingId: text(bindingId) });
    },
    setLanguage: function (lang) {
      return invoke('set_language', { lang: text(lang) });
    },
    agentCanEdit: function (target) {
      return invoke('agent_can_edit', { target: text(target) });
    },
    setAgentCanEdit: function (target, canEdit) {
      return invoke('set_agent_can_edit', { target: text(target), canEdit: Boolean(canEdit) });
    },
    listDir: function (bindingId, dir) {
      return invoke('list_dir', { bindingId: text(bindingId), dir: dir ? text(dir) : null });
    },
    hashFile: function (bindingId, relPath) {
      return invoke('hash_file', { bindingId: text(bindingId), relPath: text(relPath) });
    },
    uploadParts: function (args) {
      return invoke('upload_parts', {
        bindingId: text(args.bindingId),
        relPath: text(args.relPath),
        uploadId: text(args.uploadId),
        partSize: Number(args.partSize),
        parts: args.parts
      });
    },
    saveToFolder: function (args) {
      return invoke('save_to_folder', {
        bindingId: text(args.bindingId),
        relDir: text(args.relDir),
        url: text(args.url),
        fileName: text(args.fileName)
      });
    },
    revealLocalFile: function (bindingId, relPath) {
      return invoke('reveal_local_file', { bindingId: text(bindingId), relPath: text(relPath) });
    },
    localFileUrl: function (bindingId, relPath, kind) {
      var route = kind === 'thumb' ? 'thumb' : 'file';
      var id = encodeURIComponent(text(bindingId));
      var path = text(relPath);
      return fileBase(route) + route + '/' + id + '/' + encodePath(path);
    },
    setApprovalSession: function (sessionId) {
      return invoke('set_approval_session', { sessionId: sessionId ? text(sessionId) : null });
    },
    pendingApprovals: function (sessionId) {
      return invoke('pending_approvals', { sessionId: text(sessionId) });
    },
    answerApproval: function (id, choice) {
      return invoke('answer_approval', { id: text(id), choice: text(choice) });
    },
    localAgentsPresent: function () {
      return invoke('local_agents_present');
    },
    scanLocalAgents: function () {
      return invoke('scan_local_agents');
    },
    packLocalSkill: function (id) {
      return invoke('pack_local_skill', { id: text(id) });
    },
    updateStatus: function () {
      return invoke('update_status');
    },
    checkForUpdates: function () {
      return invoke('check_for_updates');
    },
    installUpdate: function () {
      return invoke('install_update');
    },
    updateBusy: function () {
      return invoke('update_busy');
    },
    onUpdateStatus: subscribe('updateStatus'),
    onUpdateRestartRequested: subscribe('updateRestartRequested'),
    onLocalApproval: subscribe('localApproval'),
    onLocalApprovalDone: subscribe('localApprovalDone'),
    onFolderChange: subscribe('folderChange'),
    onUploadProgress: subscribe('uploadProgress'),
    onDeepLink: subscribe('deepLink'),
    onDownload: subscribe('download'),
    onExternalAuth: subscribe('externalAuth')
  });
})();
