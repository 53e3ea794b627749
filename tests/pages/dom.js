// A small stand-in for the browser, just big enough for the pages' inline scripts:
// a parsed document, virtual timers, a recording command channel and a controllable fetch.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const PAGES = path.join(__dirname, "..", "..", "pages");
const VOID = new Set(["meta", "link", "input", "br", "img", "hr"]);
const RAW = new Set(["script", "style"]);

class Text {
  constructor(data) { this.data = data; this.parentNode = null; }
  get textContent() { return this.data; }
}

class Element {
  constructor(tag, ns) {
    this.tagName = tag.toUpperCase();
    this.namespaceURI = ns || "http://www.w3.org/1999/xhtml";
    this.attrs = new Map();
    this.childNodes = [];
    this.parentNode = null;
    this.listeners = {};
    this._checked = null;
    const el = this;
    this.classList = {
      contains: (c) => el._classes().includes(c),
      add: (c) => { if (!el.classList.contains(c)) el.className = [...el._classes(), c].join(" "); },
      remove: (c) => { el.className = el._classes().filter((x) => x !== c).join(" "); },
    };
  }
  _classes() { return (this.getAttribute("class") || "").split(/\s+/).filter(Boolean); }
  getAttribute(n) { return this.attrs.has(n) ? this.attrs.get(n) : null; }
  setAttribute(n, v) { this.attrs.set(n, String(v)); }
  hasAttribute(n) { return this.attrs.has(n); }
  removeAttribute(n) { this.attrs.delete(n); }
  _flag(n, on) { if (on) this.setAttribute(n, ""); else this.removeAttribute(n); }
  get id() { return this.getAttribute("id") || ""; }
  get className() { return this.getAttribute("class") || ""; }
  set className(v) { this.setAttribute("class", v); }
  get hidden() { return this.hasAttribute("hidden"); }
  set hidden(v) { this._flag("hidden", v); }
  get disabled() { return this.hasAttribute("disabled"); }
  set disabled(v) { this._flag("disabled", v); }
  get type() { return this.getAttribute("type") || ""; }
  set type(v) { this.setAttribute("type", v); }
  get title() { return this.getAttribute("title") || ""; }
  set title(v) { this.setAttribute("title", v); }
  get checked() { return this._checked === null ? this.hasAttribute("checked") : this._checked; }
  set checked(v) { this._checked = !!v; }
  get children() { return this.childNodes.filter((n) => n instanceof Element); }
  get firstChild() { return this.childNodes[0] || null; }
  get textContent() { return this.childNodes.map((n) => n.textContent).join(""); }
  set textContent(v) {
    this.childNodes.forEach((n) => { n.parentNode = null; });
    this.childNodes = [];
    this.appendChild(new Text(String(v)));
  }
  // The pages must never build markup from text: any use of these is a failure.
  set innerHTML(_) { throw new Error("innerHTML must not be used"); }
  get innerHTML() { throw new Error("innerHTML must not be used"); }
  insertAdjacentHTML() { throw new Error("insertAdjacentHTML must not be used"); }
  appendChild(n) {
    if (n.parentNode) n.parentNode.removeChild(n);
    n.parentNode = this;
    this.childNodes.push(n);
    return n;
  }
  removeChild(n) {
    const i = this.childNodes.indexOf(n);
    if (i < 0) throw new Error("not a child");
    this.childNodes.splice(i, 1);
    n.parentNode = null;
    return n;
  }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  dispatch(type) { for (const fn of this.listeners[type] || []) fn({ type, target: this }); }
  // A user's click: nothing on a disabled control; a checkbox toggles and reports a change.
  click() {
    if (this.disabled) return;
    if (this.tagName === "INPUT" && this.type === "checkbox") {
      this.checked = !this.checked;
      this.dispatch("click");
      this.dispatch("change");
      return;
    }
    this.dispatch("click");
  }
  *walk() {
    for (const c of this.children) { yield c; yield* c.walk(); }
  }
  querySelectorAll(sel) {
    let test;
    let m;
    if ((m = /^\[([\w-]+)\]$/.exec(sel))) test = (e) => e.hasAttribute(m[1]);
    else if ((m = /^#([\w-]+)$/.exec(sel))) test = (e) => e.id === m[1];
    else if ((m = /^\.([\w-]+)$/.exec(sel))) test = (e) => e.classList.contains(m[1]);
    else if (/^[a-z0-9]+$/i.test(sel)) test = (e) => e.tagName === sel.toUpperCase();
    else throw new Error("selector not supported: " + sel);
    return [...this.walk()].filter(test);
  }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
}

function decode(text) {
  return text.replace(/&(#\d+|#x[0-9a-f]+|amp|lt|gt|quot|apos);/gi, (_, e) => {
    const named = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" }[e.toLowerCase()];
    if (named) return named;
    return String.fromCodePoint(e[1] === "x" || e[1] === "X" ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
  });
}

// Parses the pages' own markup (well-formed, no omitted end tags) into Elements.
function parse(html) {
  const root = new Element("#document");
  const stack = [root];
  const scripts = [];
  const re = /<!--[\s\S]*?-->|<!doctype[^>]*>|<\/([\w-]+)\s*>|<([\w-]+)((?:\s+[\w:-]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)\s*(\/?)>|([^<]+)/gi;
  let m;
  while ((m = re.exec(html))) {
    const top = stack[stack.length - 1];
    if (m[1]) {
      const tag = m[1].toUpperCase();
      if (top.tagName !== tag) throw new Error(`unbalanced </${m[1]}> inside <${top.tagName}>`);
      stack.pop();
    } else if (m[2]) {
      const tag = m[2].toLowerCase();
      const el = new Element(tag, stack.some((e) => e.tagName === "SVG") || tag === "svg" ? "http://www.w3.org/2000/svg" : undefined);
      const attrRe = /([\w:-]+)(?:\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+)))?/g;
      let a;
      while ((a = attrRe.exec(m[3]))) el.setAttribute(a[1], decode(a[3] ?? a[4] ?? a[5] ?? ""));
      top.appendChild(el);
      if (RAW.has(tag)) {
        const end = html.indexOf(`</${tag}>`, re.lastIndex);
        const body = html.slice(re.lastIndex, end);
        el.appendChild(new Text(body));
        if (tag === "script") scripts.push(body);
        re.lastIndex = end + tag.length + 3;
      } else if (!VOID.has(tag) && !m[4]) {
        stack.push(el);
      }
    } else if (m[5]) {
      top.appendChild(new Text(decode(m[5])));
    }
  }
  if (stack.length !== 1) throw new Error("unclosed <" + stack[stack.length - 1].tagName + ">");
  return { root, scripts };
}

// Virtual clock: timers run only when the test advances time.
class Clock {
  constructor() { this.now = 0; this.timers = new Map(); this.seq = 0; }
  setTimeout(fn, ms) {
    const id = ++this.seq;
    this.timers.set(id, { at: this.now + Math.max(0, Number(ms) || 0), fn, id });
    return id;
  }
  clearTimeout(id) { this.timers.delete(id); }
  pending() { return this.timers.size; }
  async advance(ms) {
    const end = this.now + ms;
    await flush();
    for (;;) {
      const next = [...this.timers.values()].filter((t) => t.at <= end)
        .sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!next) break;
      this.timers.delete(next.id);
      this.now = next.at;
      next.fn();
      await flush();
    }
    this.now = end;
  }
}

function flush() { return new Promise((r) => setImmediate(r)); }

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

// Loads pages/NAME into a fresh context and runs its inline script.
// options: language, target (undefined = no global), ipc (false = no channel),
// answers: { command: (args) => value | Promise } for the channel.
function loadPage(name, options = {}) {
  const html = fs.readFileSync(path.join(PAGES, name), "utf8");
  const { root, scripts } = parse(html);
  const htmlEl = root.children[0];
  const body = htmlEl.querySelector("body") || htmlEl.children.find((e) => e.tagName === "BODY");
  const clock = new Clock();
  const calls = [];
  const fetches = [];
  const replaced = [];
  const winListeners = {};
  const answers = options.answers || {};

  const document = {
    documentElement: htmlEl,
    body,
    getElementById: (id) => root.querySelectorAll("#" + id)[0] || null,
    querySelectorAll: (s) => root.querySelectorAll(s),
    querySelector: (s) => root.querySelector(s),
    createElement: (tag) => new Element(tag),
    createElementNS: (ns, tag) => new Element(tag, ns),
  };
  const context = {
    document,
    navigator: { language: options.language },
    location: { replace: (url) => replaced.push({ url, at: clock.now }) },
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    Date: { now: () => clock.now },
    AbortController,
    fetch: (url, init) => {
      const d = deferred();
      const entry = { url, init, at: clock.now, ...d };
      fetches.push(entry);
      if (init && init.signal) {
        init.signal.addEventListener("abort", () => d.reject(new Error("aborted")));
      }
      return d.promise;
    },
    addEventListener: (type, fn) => { (winListeners[type] ||= []).push(fn); },
  };
  context.window = context;
  if (options.target !== undefined) context.__QUILLOMAR_TARGET__ = options.target;
  if (options.ipc !== false) {
    context.__QUILLOMAR_IPC__ = {
      invoke(command, args) {
        calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
        const answer = answers[command];
        if (!answer) return new Promise(() => {});
        return Promise.resolve().then(() => answer(args));
      },
    };
  }
  vm.createContext(context);
  const initialTexts = new Map(root.querySelectorAll("[data-t]").map((e) => [e, e.textContent]));
  for (const script of scripts) vm.runInContext(script, context, { filename: name });

  return {
    html, root, document, clock, calls, fetches, replaced, initialTexts,
    $: (id) => document.getElementById(id),
    fire: (type) => { for (const fn of winListeners[type] || []) fn({ type }); },
    callsOf: (command) => calls.filter((c) => c.command === command),
  };
}

module.exports = { loadPage, flush, deferred, Element };
