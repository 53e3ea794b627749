// The page bridge script, run in a fake page: a vm context with a small DOM, timers and a
// clock under the test's control, a recording IPC object, fetch and XMLHttpRequest.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const TOOL = process.env.QM_BRIDGE_SCRIPT_TOOL ||
  path.join(__dirname, '..', '..', 'build', 'tests', 'bridge_script_tool');
const SCRIPT = execFileSync(TOOL, { encoding: 'utf8' });

const CAPABILITIES = [
  'openExternal', 'deepLink', 'downloads', 'revealDownload', 'externalAuth',
  'deviceRegistration', 'localFolders', 'multiFolders', 'folderTargets',
  'backgroundWriteBack', 'localApprovals', 'updates', 'agentReadOnly', 'language',
  'localAgentImport'
];
const UNAVAILABLE = 'Quillomar desktop bridge is unavailable on this page';

// Values made in the page's realm have the page's prototypes: copy them into ours.
const here = (value) => structuredClone(value);
const settle = () => new Promise((resolve) => setImmediate(resolve));

// ---- fake page ---------------------------------------------------------------------------

class FakeElement {
  constructor(doc, tag) {
    this.doc = doc;
    this.tagName = tag.toUpperCase();
    this.childNodes = [];
    this.parentNode = null;
    this.attrs = new Map();
    this.listeners = new Map();
    this.textContent = '';
    this.className = '';
  }
  setAttribute(name, value) { this.attrs.set(name, String(value)); }
  getAttribute(name) { return this.attrs.has(name) ? this.attrs.get(name) : null; }
  hasAttribute(name) { return this.attrs.has(name); }
  removeAttribute(name) { this.attrs.delete(name); }
  appendChild(child) {
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }
  removeChild(child) {
    this.childNodes.splice(this.childNodes.indexOf(child), 1);
    child.parentNode = null;
    return child;
  }
  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(fn);
  }
  dispatch(type) {
    for (const fn of [...(this.listeners.get(type) || [])]) fn({ type, target: this });
  }
  attachShadow(options) {
    this.shadowMode = options.mode;
    this.shadow = new FakeElement(this.doc, '#shadow-root');
    return this.shadow;
  }
  get isConnected() {
    let node = this;
    while (node.parentNode) node = node.parentNode;
    return node === this.doc.documentElement;
  }
  // Light tree only, like querySelector: shadow trees are not searched.
  *walk() {
    for (const child of this.childNodes) {
      yield child;
      yield* child.walk();
    }
  }
}

function findIn(root, className) {
  for (const node of root.walk()) if (node.className.split(/\s+/).includes(className)) return node;
  return null;
}

class FakeDocument {
  constructor({ readyState, head, body }) {
    this.readyState = readyState;
    this.documentElement = new FakeElement(this, 'html');
    this.head = head ? this.documentElement.appendChild(new FakeElement(this, 'head')) : null;
    this.body = body ? this.documentElement.appendChild(new FakeElement(this, 'body')) : null;
    this.listeners = new FakeElement(this, '#listeners');
  }
  createElement(tag) { return new FakeElement(this, tag); }
  addEventListener(type, fn) { this.listeners.addEventListener(type, fn); }
  querySelector(selector) {
    const root = this.documentElement;
    const nodes = [root, ...root.walk()];
    if (selector.startsWith('.')) return findIn(root, selector.slice(1));
    if (selector === 'header > nav') {
      return nodes.find((n) => n.tagName === 'NAV' && n.parentNode && n.parentNode.tagName === 'HEADER') || null;
    }
    throw new Error(`selector not supported by the fake: ${selector}`);
  }
  finishParsing() {
    this.readyState = 'interactive';
    this.listeners.dispatch('DOMContentLoaded');
  }
}

function makePage(options = {}) {
  const o = {
    protocol: 'https:', origin: 'https://app.example', readyState: 'complete', head: true, body: true,
    onLine: true, language: 'en-US', ipc: true, before: {}, ...options
  };
  const doc = new FakeDocument(o);
  const page = {
    doc, now: 1_700_000_000_000, timers: new Map(), seq: 0, frames: [], observers: [],
    calls: [], fetches: [], xhrs: [], errors: []
  };

  const addTimer = (fn, ms, every) => {
    const id = ++page.seq;
    page.timers.set(id, { fn, at: page.now + ms, every });
    return id;
  };
  const clearTimer = (id) => { page.timers.delete(id); };
  // Runs due timers in time order, letting promise reactions settle after each.
  page.advance = async (ms) => {
    const end = page.now + ms;
    await settle();
    for (;;) {
      let next = null;
      for (const [id, t] of page.timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
      if (!next) break;
      const [id, t] = next;
      page.now = t.at;
      if (t.every) t.at += t.every;
      else page.timers.delete(id);
      t.fn();
      await settle();
    }
    page.now = end;
  };
  page.frame = () => {
    const queued = page.frames.splice(0);
    for (const fn of queued) fn();
  };

  // The page's own fetch: each call waits for the test to answer it.
  const pageFetch = (...args) => new Promise((resolve, reject) => {
    page.fetches.push({ args, resolve, reject });
  });
  page.probes = () => page.fetches.filter((f) => f.args[1] && f.args[1].mode === 'no-cors');

  class FakeXHR {
    constructor() { this.listeners = new Map(); page.xhrs.push(this); }
    addEventListener(type, fn) {
      if (!this.listeners.has(type)) this.listeners.set(type, new Set());
      this.listeners.get(type).add(fn);
    }
    send(body) { this.sent = (this.sent || 0) + 1; this.body = body; }
    fire(type) { for (const fn of this.listeners.get(type) || []) fn({ type }); }
  }

  const windowEvents = new FakeElement(doc, '#window');
  const win = {
    document: doc,
    location: { protocol: o.protocol, origin: o.origin },
    navigator: { onLine: o.onLine, language: o.language },
    setTimeout: (fn, ms) => addTimer(fn, ms, 0),
    setInterval: (fn, ms) => addTimer(fn, ms, ms),
    clearTimeout: clearTimer,
    clearInterval: clearTimer,
    requestAnimationFrame: (fn) => { page.frames.push(fn); return page.frames.length; },
    MutationObserver: class {
      constructor(callback) { this.callback = callback; page.observers.push(this); }
      observe(target, options) { this.target = target; this.options = options; }
      fire() { this.callback([], this); }
    },
    AbortController,
    Date: { now: () => page.now },
    fetch: pageFetch,
    XMLHttpRequest: FakeXHR,
    console: { error: (...args) => page.errors.push(args), log() {}, warn() {} },
    addEventListener: (type, fn) => windowEvents.addEventListener(type, fn),
    ...o.before
  };
  if (o.ipc) {
    win.__QUILLOMAR_IPC__ = {
      invoke(...args) {
        page.calls.push(args);
        return Promise.resolve({ answered: args[0] });
      }
    };
  }
  win.window = win;
  vm.createContext(win);
  page.win = win;
  page.pageFetch = pageFetch;
  page.XHR = FakeXHR;
  page.fire = (type) => windowEvents.dispatch(type);
  page.run = (code) => vm.runInContext(code, win);
  page.run(SCRIPT);
  page.api = win.quillomarRorovad;

  page.shown = () => doc.body !== null && doc.body.childNodes.some((n) => n.shadow);
  page.barParts = () => {
    const host = doc.body.childNodes.find((n) => n.shadow);
    const shadow = host.shadow;
    return {
      host,
      bar: findIn(shadow, 'bar'),
      title: findIn(shadow, 'title'),
      body: findIn(shadow, 'body'),
      button: [...shadow.walk()].find((n) => n.tagName === 'BUTTON')
    };
  };
  return page;
}

// ---- page object -------------------------------------------------------------------------

const upParts = [{ partNumber: 1, url: 'https://s3.example/1' }];

// [method, arguments, command, argument object (undefined: none passed)]
const METHODS = [
  ['openExternal', ['https://x.example/a'], 'open_external', { url: 'https://x.example/a' }],
  ['openExternal', [], 'open_external', { url: 'undefined' }],
  ['revealDownload', [7], 'reveal_download', { id: '7' }],
  ['deviceStatus', [], 'device_status', undefined],
  ['registerDevice', [{ deviceId: 'd1', userId: 5, token: null, extra: 1 }], 'register_device',
    { deviceId: 'd1', userId: '5', token: 'null' }],
  ['forgetDevice', [], 'forget_device', undefined],
  ['pickFolder', [], 'pick_folder', undefined],
  ['listFolders', [], 'list_folders', undefined],
  ['forgetFolder', ['b1'], 'forget_folder', { bindingId: 'b1' }],
  ['folderFor', ['chat:1'], 'folder_for', { target: 'chat:1' }],
  ['setFolderFor', ['chat:1'], 'set_folder_for', { target: 'chat:1', bindingId: null, writeBack: null }],
  ['setFolderFor', ['chat:1', '', false], 'set_folder_for', { target: 'chat:1', bindingId: '', writeBack: false }],
  ['setFolderFor', ['chat:1', null, 'no'], 'set_folder_for', { target: 'chat:1', bindingId: null, writeBack: true }],
  ['setFolderFor', ['chat:1', 3, 0], 'set_folder_for', { target: 'chat:1', bindingId: '3', writeBack: false }],
  ['foldersFor', ['t'], 'folders_for', { target: 't' }],
  ['addFolderFor', ['t', 'b'], 'add_folder_for', { target: 't', bindingId: 'b' }],
  ['removeFolderFor', ['t', undefined], 'remove_folder_for', { target: 't', bindingId: 'undefined' }],
  ['savedCopy', ['https://f.example/x'], 'saved_copy', { url: 'https://f.example/x' }],
  ['folderTargets', ['project:'], 'folder_targets', { prefix: 'project:' }],
  ['setOutputFolder', ['t', 'b'], 'set_output_folder', { target: 't', bindingId: 'b' }],
  ['setLanguage', ['ja'], 'set_language', { lang: 'ja' }],
  ['agentCanEdit', [null], 'agent_can_edit', { target: 'null' }],
  ['setAgentCanEdit', ['t', 'false'], 'set_agent_can_edit', { target: 't', canEdit: true }],
  ['setAgentCanEdit', ['t'], 'set_agent_can_edit', { target: 't', canEdit: false }],
  ['listDir', ['b', 'sub/dir'], 'list_dir', { bindingId: 'b', dir: 'sub/dir' }],
  ['listDir', ['b', ''], 'list_dir', { bindingId: 'b', dir: null }],
  ['listDir', ['b'], 'list_dir', { bindingId: 'b', dir: null }],
  ['listDir', ['b', 0], 'list_dir', { bindingId: 'b', dir: null }],
  ['hashFile', ['b', 'a.txt'], 'hash_file', { bindingId: 'b', relPath: 'a.txt' }],
  ['uploadParts', [{ bindingId: 'b', relPath: 'r', uploadId: 9, partSize: '1024', parts: upParts, x: 1 }],
    'upload_parts', { bindingId: 'b', relPath: 'r', uploadId: '9', partSize: 1024, parts: upParts }],
  ['uploadParts', [{}], 'upload_parts',
    { bindingId: 'undefined', relPath: 'undefined', uploadId: 'undefined', partSize: NaN, parts: undefined }],
  ['saveToFolder', [{ bindingId: 'b', relDir: '', url: 'https://f.example/x', fileName: 5 }], 'save_to_folder',
    { bindingId: 'b', relDir: '', url: 'https://f.example/x', fileName: '5' }],
  ['revealLocalFile', ['b', 'a/b.txt'], 'reveal_local_file', { bindingId: 'b', relPath: 'a/b.txt' }],
  ['setApprovalSession', ['s1'], 'set_approval_session', { sessionId: 's1' }],
  ['setApprovalSession', [''], 'set_approval_session', { sessionId: null }],
  ['setApprovalSession', [], 'set_approval_session', { sessionId: null }],
  ['setApprovalSession', [42], 'set_approval_session', { sessionId: '42' }],
  ['pendingApprovals', ['s1'], 'pending_approvals', { sessionId: 's1' }],
  ['answerApproval', ['a1', 'allow'], 'answer_approval', { id: 'a1', choice: 'allow' }],
  ['localAgentsPresent', [], 'local_agents_present', undefined],
  ['scanLocalAgents', [], 'scan_local_agents', undefined],
  ['packLocalSkill', ['sk'], 'pack_local_skill', { id: 'sk' }],
  ['updateStatus', [], 'update_status', undefined],
  ['checkForUpdates', [], 'check_for_updates', undefined],
  ['installUpdate', [], 'install_update', undefined],
  ['updateBusy', [], 'update_busy', undefined]
];

const SUBSCRIBE = [
  ['onUpdateStatus', 'updateStatus'],
  ['onUpdateRestartRequested', 'updateRestartRequested'],
  ['onLocalApproval', 'localApproval'],
  ['onLocalApprovalDone', 'localApprovalDone'],
  ['onFolderChange', 'folderChange'],
  ['onUploadProgress', 'uploadProgress'],
  ['onDeepLink', 'deepLink'],
  ['onDownload', 'download'],
  ['onExternalAuth', 'externalAuth']
];

const MEMBERS = [
  'version', 'platform', 'capabilities',
  'openExternal', 'revealDownload', 'deviceStatus', 'registerDevice', 'forgetDevice', 'pickFolder',
  'listFolders', 'forgetFolder', 'folderFor', 'setFolderFor', 'foldersFor', 'addFolderFor',
  'removeFolderFor', 'savedCopy', 'folderTargets', 'setOutputFolder', 'setLanguage', 'agentCanEdit',
  'setAgentCanEdit', 'listDir', 'hashFile', 'uploadParts', 'saveToFolder', 'revealLocalFile',
  'localFileUrl', 'setApprovalSession', 'pendingApprovals', 'answerApproval', 'localAgentsPresent',
  'scanLocalAgents', 'packLocalSkill', 'updateStatus', 'checkForUpdates', 'installUpdate', 'updateBusy',
  ...SUBSCRIBE.map(([name]) => name)
];

test('each method sends its command with the converted argument object', async () => {
  const page = makePage();
  for (const [method, args, command, expected] of METHODS) {
    page.calls.length = 0;
    const answer = await page.api[method](...args);
    assert.equal(page.calls.length, 1, method);
    const [name, sent, ...rest] = page.calls[0];
    assert.equal(name, command, method);
    assert.deepEqual(rest, [], method);
    if (expected === undefined) {
      assert.equal(page.calls[0].length, 1, `${method} passes no argument object`);
    } else {
      assert.deepStrictEqual(here(sent), expected, `${method}(${args.map(String)})`);
      assert.deepEqual(Object.keys(sent), Object.keys(expected), `${method} keys`);
    }
    assert.deepStrictEqual(here(answer), { answered: command }, method);
  }
  // Parts go through as the very same list.
  await page.api.uploadParts({ parts: upParts });
  assert.equal(page.calls.at(-1)[1].parts, upParts);
  // Every command method is in the table.
  const covered = new Set(METHODS.map(([m]) => m));
  const commandMethods = MEMBERS.slice(3, -9).filter((m) => m !== 'localFileUrl');
  assert.equal(commandMethods.length, 34);
  assert.deepEqual(commandMethods.filter((m) => !covered.has(m)), []);
});

test('the page object is frozen, with its members in order', () => {
  const { api, win } = makePage();
  assert.deepEqual(Object.keys(api), MEMBERS);
  assert.equal(api.version, '0.1.0');
  assert.equal(api.platform, 'macos');
  assert.deepEqual(here(api.capabilities), CAPABILITIES);
  assert.ok(Object.isFrozen(api));
  assert.ok(Object.isFrozen(api.capabilities));
  assert.throws(() => vm.runInContext('"use strict"; quillomarRorovad.listDir = null;', win), { name: 'TypeError' });
  assert.throws(() => vm.runInContext('"use strict"; quillomarRorovad.capabilities.push("x");', win), { name: 'TypeError' });
  assert.equal(win.document.documentElement.getAttribute('data-rorovad'), 'macos');
});

test('without the IPC object every method rejects, and the object is looked up per call', async () => {
  const page = makePage({ ipc: false });
  for (const method of ['deviceStatus', 'openExternal', 'listDir']) {
    await assert.rejects(page.api[method]('x'), (error) => {
      assert.equal(error.message, UNAVAILABLE);
      assert.equal(error.constructor.name, 'Error');
      return true;
    });
  }
  // Subscribing and addresses work without it.
  assert.equal(typeof page.api.onDownload(() => {}), 'function');
  assert.equal(page.api.localFileUrl('b', 'x'), 'qmlocal://localhost/file/b/x');

  page.win.__QUILLOMAR_IPC__ = { invoke: (...args) => Promise.reject(`refused ${args[0]}`) };
  await assert.rejects(page.api.pickFolder(), (error) => error === 'refused pick_folder');
});

test('localFileUrl encodes each path segment and keeps the slashes', () => {
  const { api } = makePage();
  const cases = [
    [['b 1', 'a b/c#d.txt'], 'qmlocal://localhost/file/b%201/a%20b/c%23d.txt'],
    [['b', 'pics/x.png', 'thumb'], 'qmlocal://localhost/thumb/b/pics/x.png'],
    [['b', 'x', 'Thumb'], 'qmlocal://localhost/file/b/x'],
    [['b', 'x', 'file'], 'qmlocal://localhost/file/b/x'],
    [['b', 'x', { toString: () => 'thumb' }], 'qmlocal://localhost/file/b/x'],
    [['b', '/abs/x'], 'qmlocal://localhost/file/b//abs/x'],
    [['b', './../x/'], 'qmlocal://localhost/file/b/./../x/'],
    [['a/b', 'ü?&=+%'], 'qmlocal://localhost/file/a%2Fb/%C3%BC%3F%26%3D%2B%25'],
    [['b', "-_.!~*'()"], "qmlocal://localhost/file/b/-_.!~*'()"],
    [[1, 2], 'qmlocal://localhost/file/1/2'],
    [[], 'qmlocal://localhost/file/undefined/undefined']
  ];
  for (const [args, url] of cases) assert.equal(api.localFileUrl(...args), url, String(args));
});

test('with a media base, every file gets a loopback address and thumbnails stay on qmlocal', () => {
  const BASE = 'http://127.0.0.1:4321/' + 'ab'.repeat(32) + '/';
  const { api } = makePage({ before: { __QUILLOMAR_MEDIA_BASE__: BASE } });
  const media = ['mp4', 'mov', 'm4v', 'mkv', 'avi', 'webm', 'mp3', 'wav', 'm4a', 'aac', 'ogg', 'flac', 'aiff'];
  for (const ext of media) {
    assert.equal(api.localFileUrl('b', `clips/a b.${ext}`), `${BASE}file/b/clips/a%20b.${ext}`, ext);
  }
  const cases = [
    [['b 1', 'Clip.MOV'], `${BASE}file/b%201/Clip.MOV`],
    [['b', 'x/song.WaV', 'file'], `${BASE}file/b/x/song.WaV`],
    [['b', 'clip.mp4', 'thumb'], 'qmlocal://localhost/thumb/b/clip.mp4'],
    [['b', 'pic.png', 'thumb'], 'qmlocal://localhost/thumb/b/pic.png'],
    [['b', 'pic.png'], `${BASE}file/b/pic.png`],
    [['b', 'notes.txt'], `${BASE}file/b/notes.txt`],
    [['b', '.mp4'], `${BASE}file/b/.mp4`],
    [['b', 'clip.mp4/'], `${BASE}file/b/clip.mp4/`],
    [['b', 'mp4'], `${BASE}file/b/mp4`],
    [['b', 'clip.mp4.txt'], `${BASE}file/b/clip.mp4.txt`],
    [['b', 'a.mp4/x'], `${BASE}file/b/a.mp4/x`]
  ];
  for (const [args, url] of cases) assert.equal(api.localFileUrl(...args), url, String(args));
  // Without a base (pages that are not the app's) files stay on qmlocal.
  assert.equal(makePage().api.localFileUrl('b', 'clip.mp4'), 'qmlocal://localhost/file/b/clip.mp4');
  assert.equal(makePage({ before: { __QUILLOMAR_MEDIA_BASE__: 7 } }).api.localFileUrl('b', 'a.wav'),
    'qmlocal://localhost/file/b/a.wav');
});

// ---- notices -----------------------------------------------------------------------------

test('each subscribe function serves its own kind', () => {
  const page = makePage();
  const seen = [];
  for (const [name, kind] of SUBSCRIBE) page.api[name]((payload) => seen.push([kind, payload.n]));
  SUBSCRIBE.forEach(([, kind], i) => page.win.__quillomarRorovadEmit(kind, { n: i }));
  assert.deepEqual(seen, SUBSCRIBE.map(([, kind], i) => [kind, i]));
});

test('subscribers form a set, run in order, and can leave', () => {
  const page = makePage();
  const emit = page.win.__quillomarRorovadEmit;
  const seen = [];
  const a = (p) => seen.push(`a${p}`);
  const b = (p) => seen.push(`b${p}`);
  const offA = page.api.onFolderChange(a);
  page.api.onFolderChange(b);
  const offA2 = page.api.onFolderChange(a); // held once, keeps its first place
  let offSelf = null;
  const once = (p) => { seen.push(`once${p}`); offSelf(); };
  offSelf = page.api.onFolderChange(once);
  emit('folderChange', 1);
  emit('folderChange', 2);
  assert.deepEqual(seen, ['a1', 'b1', 'once1', 'a2', 'b2']);

  seen.length = 0;
  offA();
  emit('folderChange', 3);
  offA2(); // removing twice is harmless
  assert.deepEqual(seen, ['b3']);

  // One leaving during delivery takes another with it: the removed one is not called.
  seen.length = 0;
  let offB = null;
  const c = () => { seen.push('c'); offB(); };
  const page2 = makePage();
  page2.api.onDeepLink(c);
  offB = page2.api.onDeepLink(b);
  page2.win.__quillomarRorovadEmit('deepLink', 1);
  page2.win.__quillomarRorovadEmit('deepLink', 2);
  assert.deepEqual(seen, ['c', 'c']);
});

test('a throwing subscriber is logged and the others still run; unknown kinds do nothing', () => {
  const page = makePage();
  const emit = page.win.__quillomarRorovadEmit;
  const seen = [];
  const boom = new Error('boom');
  page.api.onDownload(() => { throw boom; });
  page.api.onDownload((p) => seen.push(p.id));
  emit('download', { id: 'd1', fileName: 'a.pdf', ok: true });
  assert.deepEqual(seen, ['d1']);
  assert.deepEqual(page.errors, [['[quillomarRorovad]', boom]]);

  for (const kind of ['nope', 'Download', 'toString', '__proto__', 'constructor', undefined, null, {}]) {
    assert.equal(emit(kind, {}), undefined);
  }
  assert.deepEqual(seen, ['d1']);
  assert.equal(page.errors.length, 1);
});

test('the emit function is a fixed, hidden property of the window', () => {
  const { win } = makePage();
  const d = Object.getOwnPropertyDescriptor(win, '__quillomarRorovadEmit');
  assert.equal(typeof d.value, 'function');
  assert.equal(d.enumerable, false);
  assert.equal(d.writable, false);
  assert.equal(d.configurable, false);
  assert.ok(!Object.keys(win).includes('__quillomarRorovadEmit'));
});

test('notice scripts built natively reach the subscribers intact', () => {
  const page = makePage();
  const seen = [];
  page.api.onDeepLink((p) => seen.push(p.text));
  const hex = (s) => Buffer.from(s, 'latin1').toString('hex');
  const utf8hex = (s) => Buffer.from(s, 'utf8').toString('hex');
  const tricky = 'a"b\'c</script><!--\\\n\u2028\u2029\u0000é😀';
  const emitJs = (kindHex, textHex) => execFileSync(TOOL, ['emit', kindHex, textHex], { encoding: 'utf8' });
  page.run(emitJs(utf8hex('deepLink'), utf8hex(tricky)));
  page.run(emitJs(utf8hex('deepLink'), hex('x\xffy\xc3')));
  assert.deepEqual(seen, [tricky, 'x\ufffdy\ufffd']);
  // Invalid bytes in the kind make it some other kind: ignored.
  page.run(emitJs(hex('deepLink\xfe'), utf8hex('z')));
  assert.equal(seen.length, 2);

  // A page without the bridge ignores notices.
  const bare = makePage({ before: { quillomarRorovad: {} } });
  assert.equal(bare.run(emitJs(utf8hex('deepLink'), utf8hex('z'))), undefined);
});

// ---- start of the page ---------------------------------------------------------------------

test('a page that already has the page object is left alone', () => {
  const own = { mine: true };
  const page = makePage({ before: { quillomarRorovad: own }, readyState: 'complete' });
  const root = page.doc.documentElement;
  page.doc.body.appendChild(page.doc.createElement('header')).appendChild(page.doc.createElement('nav'));
  assert.equal(page.win.quillomarRorovad, own);
  assert.equal(root.hasAttribute('data-rorovad'), false);
  assert.equal(root.hasAttribute('data-desktop-inset-fallback'), false);
  assert.equal(page.doc.head.childNodes.length, 0);
  assert.equal(page.observers.length, 0);
  assert.equal(Object.getOwnPropertyDescriptor(page.win, '__quillomarRorovadEmit'), undefined);
  assert.equal(page.win.fetch, page.pageFetch);
  assert.equal(page.XHR.prototype.send.name, 'send');
});

test('header inset fallback: set for a bare header nav, removed by the inset marker, checked once per frame', () => {
  const page = makePage({ readyState: 'loading' });
  const { doc } = page;
  const root = doc.documentElement;
  assert.equal(root.getAttribute('data-rorovad'), 'macos'); // before the page renders
  const nav = doc.body.appendChild(doc.createElement('header')).appendChild(doc.createElement('nav'));
  assert.equal(root.hasAttribute('data-desktop-inset-fallback'), false);
  assert.equal(page.observers.length, 0);

  doc.finishParsing();
  assert.equal(root.getAttribute('data-desktop-inset-fallback'), '');
  const style = doc.head.childNodes.find((n) => n.tagName === 'STYLE');
  assert.equal(style.textContent,
    'html[data-desktop-inset-fallback] header > nav { padding-left: 88px !important; }');
  const [observer] = page.observers;
  assert.equal(observer.target, doc.body);
  assert.deepStrictEqual(here(observer.options), { childList: true, subtree: true });

  const marker = doc.createElement('div');
  marker.className = 'top rorovad-titlebar-inset';
  nav.appendChild(marker);
  observer.fire();
  observer.fire();
  observer.fire();
  assert.equal(page.frames.length, 1);
  assert.equal(root.hasAttribute('data-desktop-inset-fallback'), true);
  page.frame();
  assert.equal(root.hasAttribute('data-desktop-inset-fallback'), false);

  nav.removeChild(marker);
  observer.fire();
  page.frame();
  assert.equal(root.getAttribute('data-desktop-inset-fallback'), '');

  // The nav going away changes nothing.
  nav.parentNode.removeChild(nav);
  observer.fire();
  page.frame();
  assert.equal(root.getAttribute('data-desktop-inset-fallback'), '');
  observer.fire();
  assert.equal(page.frames.length, 1);
});

test('header inset fallback without head or body uses the root element', () => {
  const page = makePage({ head: false, body: false });
  const root = page.doc.documentElement;
  assert.equal(root.childNodes[0].tagName, 'STYLE');
  assert.equal(page.observers[0].target, root);
  assert.equal(root.hasAttribute('data-desktop-inset-fallback'), false);
});

// ---- offline bar -------------------------------------------------------------------------

test('the offline bar shows at once when the page loads offline, in the page language', async () => {
  const cases = [
    [{ lang: null, language: 'en-US' }, 'en'],
    [{ lang: null, language: 'ja' }, 'ja'],
    [{ lang: 'ja-JP', language: 'en-US' }, 'ja'],
    [{ lang: 'JA', language: 'en-US' }, 'ja'],
    [{ lang: 'jam', language: 'ja' }, 'en'],
    [{ lang: '', language: 'ja-JP' }, 'ja'],
    [{ lang: 'en', language: 'ja' }, 'en'],
    [{ lang: null, language: undefined }, 'en']
  ];
  const TEXTS = {
    en: ["You're offline", 'Quillomar will reconnect when you\u2019re back online.', 'Try again'],
    ja: ['オフラインです', '接続が戻ると Quillomar は自動的に再接続します。', 'もう一度試す']
  };
  for (const [{ lang, language }, want] of cases) {
    const page = makePage({ onLine: false, language, readyState: 'loading' });
    if (lang !== null) page.doc.documentElement.setAttribute('lang', lang);
    assert.equal(page.shown(), false);
    page.doc.finishParsing();
    assert.equal(page.shown(), true, `${lang} ${language}`);
    const { host, bar, title, body, button } = page.barParts();
    assert.equal(host.shadowMode, 'closed');
    assert.equal(bar.getAttribute('role'), 'status');
    assert.equal(bar.getAttribute('aria-live'), 'polite');
    assert.deepEqual([title.textContent, body.textContent, button.textContent], TEXTS[want], `${lang} ${language}`);
    assert.equal(page.fetches.length, 0, 'shown without a probe');
  }
});

test('a check disables the button, probes the origin and hides the bar when it answers', async () => {
  const page = makePage({ onLine: false });
  const { button } = page.barParts();
  button.dispatch('click');
  assert.equal(button.disabled, true);
  assert.equal(button.textContent, 'Checking…');
  button.dispatch('click'); // one check at a time
  const probes = page.probes();
  assert.equal(probes.length, 1);
  const [url, init] = probes[0].args;
  assert.equal(url, 'https://app.example/');
  assert.equal(init.mode, 'no-cors');
  assert.equal(init.cache, 'no-store');
  assert.equal(init.signal.aborted, false);

  probes[0].resolve({ type: 'opaque', status: 0 });
  await page.advance(0);
  assert.equal(page.shown(), false);
  assert.equal(button.disabled, false);
  assert.equal(button.textContent, 'Try again');
  // No repeat checks once hidden.
  await page.advance(60_000);
  assert.equal(page.fetches.length, 1);
});

test('while shown the bar checks every 10 s; a probe with no answer in 10 s is aborted and fails', async () => {
  const page = makePage({ onLine: false });
  await page.advance(3_000);
  page.barParts().button.dispatch('click');
  page.probes()[0].reject(new TypeError('Load failed'));
  await page.advance(0);
  // Shown again: the repeat count starts anew from this show.
  await page.advance(9_999);
  assert.equal(page.probes().length, 1);
  await page.advance(1);
  assert.equal(page.probes().length, 2);
  const [, init] = page.probes()[1].args;
  await page.advance(9_999);
  assert.equal(init.signal.aborted, false);
  assert.equal(page.barParts().button.disabled, true);
  await page.advance(1);
  assert.equal(init.signal.aborted, true);
  assert.equal(page.shown(), true);
  assert.equal(page.barParts().button.disabled, false);

  // An answer with any status is reachable.
  await page.advance(9_999);
  assert.equal(page.probes().length, 2);
  await page.advance(1);
  assert.equal(page.probes().length, 3);
  page.probes()[2].resolve({ status: 503 });
  await page.advance(0);
  assert.equal(page.shown(), false);
});

test('request failures start a check at most every 30 s; aborts and HTTP errors do not', async () => {
  const page = makePage();
  const { win } = page;
  const pageRequest = async (outcome) => {
    const call = win.fetch('/api/x', { method: 'POST' });
    const pending = page.fetches.at(-1);
    assert.deepEqual(pending.args, ['/api/x', { method: 'POST' }]);
    outcome(pending);
    const result = await call.then((value) => ({ value }), (error) => ({ error }));
    await page.advance(0);
    return result;
  };

  const abort = Object.assign(new Error('aborted'), { name: 'AbortError' });
  assert.deepEqual(await pageRequest((f) => f.reject(abort)), { error: abort });
  const answer = { status: 500 };
  assert.deepEqual(await pageRequest((f) => f.resolve(answer)), { value: answer });
  assert.equal(page.probes().length, 0);

  const offline = new TypeError('Load failed');
  assert.deepEqual(await pageRequest((f) => f.reject(offline)), { error: offline });
  assert.equal(page.probes().length, 1);
  await pageRequest((f) => f.reject(offline)); // a check is running
  page.probes()[0].resolve({ status: 200 });
  await page.advance(0);
  await page.advance(29_000);
  await pageRequest((f) => f.reject(offline)); // 29 s after the last one that started a check
  assert.equal(page.probes().length, 1);
  await page.advance(1_000);
  await pageRequest((f) => f.reject(undefined)); // no error at all counts too
  assert.equal(page.probes().length, 2);

  // The probe fails: the bar shows, and further failures start nothing while it does.
  page.probes()[1].reject(new TypeError('Load failed'));
  await page.advance(0);
  assert.equal(page.shown(), true);
  for (let round = 0; round < 4; ++round) { // repeat checks, each failing at once
    await page.advance(10_000);
    page.probes().at(-1).reject(new TypeError('Load failed'));
    await page.advance(0);
  }
  assert.equal(page.probes().length, 6);
  await pageRequest((f) => f.reject(offline));
  assert.equal(page.probes().length, 6);
});

test('XMLHttpRequest error and timeout events are failures, an abort is not', async () => {
  const page = makePage();
  const send = (event) => {
    const xhr = new page.win.XMLHttpRequest();
    xhr.send('body');
    assert.equal(xhr.sent, 1);
    assert.equal(xhr.body, 'body');
    xhr.fire(event);
  };
  send('abort');
  send('load');
  assert.equal(page.probes().length, 0);
  send('timeout');
  assert.equal(page.probes().length, 1);
  page.probes()[0].resolve({});
  await page.advance(30_000);
  send('error');
  assert.equal(page.probes().length, 2);
});

test('offline and back online within 2 s shows nothing; a lasting offline shows the bar', async () => {
  const page = makePage();
  page.win.navigator.onLine = false;
  page.fire('offline');
  await page.advance(1_500);
  page.win.navigator.onLine = true;
  page.fire('online');
  await page.advance(10_000);
  assert.equal(page.shown(), false);
  assert.equal(page.fetches.length, 0);

  page.win.navigator.onLine = false;
  page.fire('offline');
  await page.advance(1_000);
  page.fire('offline'); // the wait starts anew
  await page.advance(1_999);
  assert.equal(page.shown(), false);
  await page.advance(1);
  assert.equal(page.shown(), true);
  assert.equal(page.fetches.length, 0);

  // Back online while shown: check at once.
  page.win.navigator.onLine = true;
  page.fire('online');
  assert.equal(page.probes().length, 1);
  page.probes()[0].resolve({});
  await page.advance(0);
  assert.equal(page.shown(), false);

  // "offline" but the browser has the connection again by the time the wait ends: a check.
  page.fire('offline');
  await page.advance(2_000);
  assert.equal(page.probes().length, 2);
  assert.equal(page.shown(), false);
});

test('pages that are not http or https get no offline bar', async () => {
  const page = makePage({ protocol: 'qmapp:', origin: 'qmapp://localhost', onLine: false });
  page.fire('offline');
  await page.advance(5_000);
  assert.equal(page.shown(), false);
  assert.equal(page.win.fetch, page.pageFetch);
  assert.equal(page.XHR.prototype.send.name, 'send');
  assert.equal(typeof page.api.listDir, 'function');
});

test('the bar waits for a body', async () => {
  const page = makePage({ onLine: false, body: false });
  assert.equal(page.shown(), false);
  page.fire('offline');
  await page.advance(2_000);
  assert.equal(page.doc.documentElement.childNodes.some((n) => n.shadow), false);
});
