// Runs the bridge scripts of src/bridge/scripts/ in node against a fake web engine (message
// handler, fetch) and checks what a page can and cannot do with them.
// Usage: node harness.js <dir>, where <dir> holds key.txt, answer_ok.js and script0.js..
// script3.js: the scripts as the app fills them in (written by the C++ test), which must equal
// the files filled in here.
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const dir = process.argv[2];
const KEY = fs.readFileSync(path.join(dir, 'key.txt'), 'utf8');
const answerOk = fs.readFileSync(path.join(dir, 'answer_ok.js'), 'utf8');
// What the app runs in each committed document to hand it its token ('doc-"1</script>').
const tokenScript = fs.readFileSync(path.join(dir, 'token.js'), 'utf8');
const TOKEN = 'doc-"1</script>';

// What the app puts in place of each '@NAME@' string literal, as a JSON value.
const VALUES = {
  FLAG: '__CORVANE__',
  INTERNALS: '__CORVANE_INTERNALS__',
  PORT: '__CORVANE_IPC__',
  GLOBAL: 'corvane',
  HANDLER: 'corvane',
  HOOK: '__CORVANE_TO_IPC__',
  WINDOW: 'main',
  WEBVIEW: 'main',
  CALL_BASE: 'corvane-ipc://localhost/',
  KEY_HEADER: 'Corvane-Invoke-Key',
  CALLBACK_HEADER: 'Corvane-Callback',
  ERROR_HEADER: 'Corvane-Error',
  OUTCOME_HEADER: 'Corvane-Outcome',
  KEY,
};
const SCRIPT_DIR = path.join(__dirname, '..', '..', 'src', 'bridge', 'scripts');
const SCRIPT_FILES = ['base.js', 'call.js', 'notification.js', 'global.js'];
const scripts = SCRIPT_FILES.map((file) =>
  fs.readFileSync(path.join(SCRIPT_DIR, file), 'utf8').replace(/'@([A-Z_]+)@'/g, (marker, name) => {
    if (!(name in VALUES)) throw new Error(`${file}: unknown placeholder ${marker}`);
    return JSON.stringify(VALUES[name]).replace(/</g, '\\u003c').replace(/>/g, '\\u003e');
  }));

let failures = 0;
function check(cond, what) {
  if (cond) {
    console.log('ok   ' + what);
  } else {
    failures++;
    console.log('FAIL ' + what);
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- The fake engine: a native side that grants `attention` only. ------------------------
const posted = [];
const fetches = [];
const warnings = [];
let blockFetch = false;

function nativeAnswer(command, headers) {
  if (headers['Corvane-Invoke-Key'] !== KEY) return null;
  if (command === 'attention') return { outcome: 'ok', type: 'application/json', body: 'null' };
  return { outcome: 'error', type: 'application/json', body: JSON.stringify(`Command ${command} not allowed by ACL`) };
}

function response(answer) {
  const headers = { 'corvane-outcome': answer.outcome, 'content-type': answer.type };
  return {
    headers: { get: (name) => headers[name.toLowerCase()] ?? null },
    json: () => Promise.resolve(JSON.parse(answer.body)),
    text: () => Promise.resolve(answer.body),
    arrayBuffer: () => Promise.resolve(new ArrayBuffer(0)),
  };
}

globalThis.window = globalThis;
globalThis.webkit = { messageHandlers: { corvane: { postMessage(text) { posted.push(text); } } } };
globalThis.fetch = function (url, init) {
  fetches.push({ url, init });
  if (blockFetch) return Promise.reject(new TypeError('Refused to connect: content security policy'));
  const command = decodeURIComponent(url.replace('corvane-ipc://localhost/', ''));
  const answer = nativeAnswer(command, init.headers);
  return answer ? Promise.resolve(response(answer)) : new Promise(() => {});
};
console.warn = (...args) => warnings.push(args.join(' '));

scripts.forEach((s, i) => {
  const filled = fs.readFileSync(path.join(dir, `script${i}.js`), 'utf8');
  check(filled === s, `the app fills ${SCRIPT_FILES[i]} as the harness does`);
});
for (const s of scripts) vm.runInThisContext(s);

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, value: e };
  }
}

function throwsOrKeeps(fn, read, expected) {
  try {
    fn();
  } catch (e) {
    return read() === expected;
  }
  return read() === expected;
}

// Every value reachable from the page-visible objects, functions' source text included.
function keyVisibleAnywhere(roots) {
  const seen = new Set();
  const stack = [...roots];
  while (stack.length) {
    const v = stack.pop();
    if (v === null || (typeof v !== 'object' && typeof v !== 'function')) {
      if (typeof v === 'string' && v.includes(KEY)) return true;
      continue;
    }
    if (seen.has(v)) continue;
    seen.add(v);
    if (typeof v === 'function' && Function.prototype.toString.call(v).includes(KEY)) return true;
    for (const k of Reflect.ownKeys(v)) {
      const d = Object.getOwnPropertyDescriptor(v, k);
      if ('value' in d) stack.push(d.value);
      if (d.get) {
        stack.push(d.get);
        try { stack.push(d.get.call(v)); } catch (e) { /* accessors of host objects */ }
      }
      if (d.set) stack.push(d.set);
    }
    const proto = Object.getPrototypeOf(v);
    if (proto && proto !== Object.prototype && proto !== Function.prototype) stack.push(proto);
  }
  return false;
}

async function main() {
  // Names and tamper resistance.
  check(window.__CORVANE__ === true, 'application flag is true');
  check(throwsOrKeeps(() => { window.__CORVANE__ = false; }, () => window.__CORVANE__, true), 'flag cannot be overwritten');
  check(throwsOrKeeps(() => { delete window.corvane; }, () => typeof window.corvane, 'object'), 'bridge cannot be deleted');
  check(throwsOrKeeps(() => { window.corvane = {}; }, () => Object.isFrozen(window.corvane), true), 'bridge cannot be replaced');
  let redefined = false;
  try { Object.defineProperty(window, '__CORVANE_INTERNALS__', { value: {} }); redefined = true; } catch (e) { /* expected */ }
  check(!redefined, 'internals cannot be redefined');
  const frozen = [corvane, corvane.core, corvane.event, corvane.app, corvane.window, __CORVANE_INTERNALS__,
    __CORVANE_INTERNALS__.metadata, __CORVANE_INTERNALS__.metadata.currentWindow, __CORVANE_IPC__, Notification];
  check(frozen.every(Object.isFrozen), 'bridge objects are frozen');
  check(throwsOrKeeps(() => { corvane.core.invoke = () => 1; }, () => corvane.core.invoke, __CORVANE_INTERNALS__.invoke),
        'invoke cannot be swapped');
  check(__CORVANE_INTERNALS__.metadata.currentWindow.label === 'main' &&
        __CORVANE_INTERNALS__.metadata.currentWebview.label === 'main', 'labels are main');
  check(typeof __CORVANE_IPC__.postMessage === 'function' && Object.keys(__CORVANE_IPC__).length === 1,
        'message port has one function');
  check(!keyVisibleAnywhere([window.corvane, window.__CORVANE_INTERNALS__, window.__CORVANE_IPC__, window.Notification]),
        'invoke key is reachable from no property or function source');

  // Request route.
  const r1 = await settle(corvane.core.invoke('attention', { count: 3 }));
  check(r1.ok && r1.value === null, 'attention resolves with null');
  const f1 = fetches[fetches.length - 1];
  check(f1.url === 'corvane-ipc://localhost/attention', 'POST goes to the call scheme');
  check(f1.init.method === 'POST' && f1.init.body === '{"count":3}', 'JSON body');
  check(Object.getPrototypeOf(f1.init) === null && Object.getPrototypeOf(f1.init.headers) === null,
        'request objects have no prototype for page code to hook');
  check(f1.init.headers['Content-Type'] === 'application/json', 'JSON content type');
  check(/^\d+$/.test(f1.init.headers['Corvane-Callback']) && /^\d+$/.test(f1.init.headers['Corvane-Error']) &&
        f1.init.headers['Corvane-Callback'] !== f1.init.headers['Corvane-Error'], 'numeric, distinct callback ids');

  const r2 = await settle(corvane.event.listen('updated', () => {}));
  check(!r2.ok && r2.value === 'Command plugin:event|listen not allowed by ACL', 'event subscription rejects with the ACL text');
  check(fetches[fetches.length - 1].url === 'corvane-ipc://localhost/plugin%3Aevent%7Clisten', 'command is percent-encoded');
  const r3 = await settle(corvane.event.emitTo('main', 'x', 1));
  check(!r3.ok && r3.value === 'Command plugin:event|emit_to not allowed by ACL', 'emitTo is a call of the event service');

  await settle(corvane.core.invoke('attention', new Uint8Array([1, 2, 3])));
  let f = fetches[fetches.length - 1];
  check(f.init.headers['Content-Type'] === 'application/octet-stream' && f.init.body.length === 3, 'bytes go raw');
  await settle(corvane.core.invoke('attention', [4, 5]));
  f = fetches[fetches.length - 1];
  check(f.init.headers['Content-Type'] === 'application/octet-stream' && f.init.body[1] === 5, 'byte arrays go raw');
  const r4 = await settle(corvane.core.invoke('attention', [1, 300]));
  check(!r4.ok && typeof r4.value === 'string', 'arrays that are not bytes reject with a text');
  await settle(corvane.core.invoke('attention', { m: new Map([['a', 1]]), b: new Uint8Array([9]) }));
  check(fetches[fetches.length - 1].init.body === '{"m":{"a":1},"b":[9]}', 'maps and byte arrays inside JSON');
  await settle(corvane.core.invoke('x', {}, { headers: { 'X-Extra': 'y', 'corvane-invoke-key': 'forged' } }));
  f = fetches[fetches.length - 1];
  check(f.init.headers['X-Extra'] === 'y' && !('corvane-invoke-key' in f.init.headers) &&
        f.init.headers['Corvane-Invoke-Key'] === KEY, 'extra headers pass, reserved ones cannot be forged');

  // Page code hooking common places never sees the key.
  const hooked = [];
  for (const name of ['cache', 'credentials', 'signal', 'window', 'mode', 'headers', 'body', 'method']) {
    Object.defineProperty(Object.prototype, name, { configurable: true, get() { hooked.push(this); return undefined; } });
  }
  const stringify = JSON.stringify;
  const stringified = [];
  JSON.stringify = function (...args) { stringified.push(args[0]); return stringify.apply(this, args); };
  const encode = globalThis.encodeURIComponent;
  globalThis.encodeURIComponent = (s) => { stringified.push(s); return encode(s); };
  await settle(corvane.core.invoke('attention', { count: 1 }));
  JSON.stringify = stringify;
  globalThis.encodeURIComponent = encode;
  for (const name of ['cache', 'credentials', 'signal', 'window', 'mode', 'headers', 'body', 'method']) {
    delete Object.prototype[name];
  }
  const leaked = hooked.concat(stringified).some((v) => {
    try { return stringify(v).includes(KEY); } catch (e) { return false; }
  });
  check(!leaked, 'hooked prototypes and globals never see the key');

  // Notifications.
  check(Notification.permission === 'default', 'Notification.permission reads default');
  check(throwsOrKeeps(() => { Notification.permission = 'granted'; }, () => Notification.permission, 'default'),
        'permission is read-only');
  const before = fetches.length;
  const n = new Notification('Hi', { body: 'there' });
  check(n.title === 'Hi' && n.body === 'there', 'a notification object is made');
  await sleep(10);
  const notify = fetches.slice(before).find((x) => x.url.endsWith('plugin%3Anotification%7Cnotify'));
  check(!!notify && notify.init.body === '{"options":{"body":"there","title":"Hi"}}', 'constructing one calls notify');
  check(warnings.some((w) => w.includes('not allowed by ACL')), 'the refused notification is reported on the console');
  let callbackValue = null;
  const p = await Notification.requestPermission((v) => { callbackValue = v; });
  check(p === 'default' && callbackValue === 'default', 'requestPermission resolves default');
  let threw = false;
  try { Notification('x'); } catch (e) { threw = e instanceof TypeError; }
  check(threw, 'Notification needs new');

  // Answers for ids the page no longer knows only warn.
  const w0 = warnings.length;
  __CORVANE_INTERNALS__.runCallback(12345, null);
  check(warnings.length === w0 + 1, 'unknown callback id writes a warning');

  // Blocked request route: falls back to the message route for the rest of the page's life.
  blockFetch = true;
  const w1 = warnings.length;
  const pending = corvane.core.invoke('attention', { count: 7 });
  await sleep(10);
  check(warnings.length === w1 + 1 && warnings[w1].includes('blocked'), 'the blocked route writes one warning');
  check(posted.length === 0, 'messages wait until the app has handed the document its token');
  vm.runInThisContext(tokenScript);
  check(posted.length === 1 && posted[0].document === TOKEN && typeof posted[0].text === 'string',
        'the call is sent again as a message, with the document token');
  const message = JSON.parse(posted[0].text);
  check(message.cmd === 'attention' && message.invokeKey === KEY && message.payload.count === 7 &&
        message.options.requestRouteBlocked === true && message.callback !== message.error, 'message shape');
  vm.runInThisContext(answerOk.replace('runCallback(4242,', `runCallback(${message.callback},`));
  const r5 = await settle(pending);
  check(r5.ok && r5.value.text === '</script>\u2028<!--' && r5.value.n === 1, 'the native answer script resolves the call');
  const fetchCount = fetches.length;
  corvane.core.invoke('attention', { count: 8 });
  await sleep(10);
  check(fetches.length === fetchCount && posted.length === 2 && posted[1].document === TOKEN,
        'later calls go straight to the message route');
  __CORVANE_INTERNALS__.setDocumentToken('doc-2');
  __CORVANE_IPC__.postMessage('raw');
  check(posted.length === 3 && posted[2].document === 'doc-2' && posted[2].text === 'raw',
        'a newer token replaces the old one, for the port\'s own messages too');

  // A fresh page where the transport is not there yet: calls wait and go once it is.
  const posted2 = [];
  const ctx = vm.createContext({ console: { warn() {}, error() {} }, setTimeout, crypto: globalThis.crypto });
  vm.runInContext('globalThis.window = globalThis;', ctx);
  for (const s of scripts) vm.runInContext(s, ctx);
  vm.runInContext("corvane.core.invoke('attention', { count: 2 });", ctx);
  await sleep(30);
  check(posted2.length === 0, 'calls are queued while the transport is missing');
  ctx.webkit = { messageHandlers: { corvane: { postMessage(text) { posted2.push(text); } } } };
  await sleep(120);
  check(posted2.length === 0, 'calls wait for the document token too');
  // The app's script may run before the bridge exists: it looks again until it does.
  const early = vm.createContext({ setTimeout });
  vm.runInContext('globalThis.window = globalThis;', early);
  vm.runInContext(tokenScript, early);
  await sleep(60);
  vm.runInContext(scripts[0], early);
  vm.runInContext("var got = []; webkit = { messageHandlers: { corvane: { postMessage(m) { got.push(m); } } } };" +
                  "__CORVANE_IPC__.postMessage('x');", early);
  await sleep(60);
  check(vm.runInContext('got.length === 1 && got[0].document', early) === TOKEN,
        'a token handed over before the bridge existed still arrives');
  vm.runInContext(tokenScript, ctx);
  const cmds = posted2.map((t) => JSON.parse(t.text).cmd);
  check(cmds.length === 2 && cmds[0] === 'plugin:notification|is_permission_granted' && cmds[1] === 'attention',
        'queued calls are sent in order within the poll interval');

  // A page that replaces, before its first call, every built-in the bridge might reach for
  // (array, map, function and string methods, JSON, Promise, accessors on the prototypes) with
  // one that keeps what it is given. Its calls wait for the document token, then go.
  const records = [];
  const posted3 = [];
  const hostile = vm.createContext({
    console: { warn() {}, error() {} }, setTimeout, crypto: globalThis.crypto,
    record: (name, self, args) => { records.push({ name, self, args }); },
  });
  vm.runInContext('globalThis.window = globalThis;', hostile);
  hostile.webkit = { messageHandlers: { corvane: { postMessage(m) { posted3.push(m); } } } };
  for (const s of scripts) vm.runInContext(s, hostile);
  vm.runInContext(`(function () {
    var rapply = Reflect.apply, rdefine = Reflect.defineProperty, keep = record;
    var methods = [
      [Array.prototype, ['push', 'forEach', 'map', 'indexOf', 'concat', 'join', 'slice', 'splice', 'shift', 'pop']],
      [Map.prototype, ['get', 'set', 'has', 'delete', 'forEach']],
      [Function.prototype, ['call', 'apply', 'bind']],
      [String.prototype, ['concat', 'toLowerCase', 'replace', 'split']],
      [Promise.prototype, ['then', 'catch']],
      [JSON, ['stringify', 'parse']],
      [Object, ['keys', 'create', 'defineProperty', 'freeze', 'assign']],
      [Reflect, ['apply']]];
    for (var m = 0; m < methods.length; m++) {
      for (var n = 0; n < methods[m][1].length; n++) {
        (function (target, name) {
          var original = target[name];
          target[name] = function () {
            var args = []; for (var i = 0; i < arguments.length; i++) rdefine(args, i, { value: arguments[i] });
            keep(name, this, args);
            return rapply(original, this, arguments);
          };
        })(methods[m][0], methods[m][1][n]);
      }
    }
    var names = ['0', '1', '2', '3', 'document', 'text', 'kind', 'value', 'toJSON', 'headers', 'options',
                 'cmd', 'payload', 'invokeKey', 'callback', 'error', 'requestRouteBlocked'];
    [Object.prototype, Array.prototype].forEach(function (proto) {
      names.forEach(function (name) {
        Object.defineProperty(proto, name, {
          __proto__: null,  // the accessor named 'value' must not make this a value as well
          configurable: true,
          get: function () { keep('get ' + name, this, []); return undefined; },
          set: function (v) {
            keep('set ' + name, this, [v]);
            rdefine(this, name, { value: v, writable: true, enumerable: true, configurable: true });
          }
        });
      });
    });
  })();`, hostile);
  records.length = 0;
  vm.runInContext("corvane.core.invoke('attention', { count: 1 });" +
                  "corvane.core.invoke('attention', new Map([['a', 1]]), { headers: [['X-A', 'b']] });" +
                  "__CORVANE_IPC__.postMessage('raw');", hostile);
  await sleep(60);
  check(posted3.length === 0, 'under a hostile page, calls still wait for the document token');
  vm.runInContext(tokenScript, hostile);
  const texts = posted3.map((m) => m.text);
  const sent = texts.filter((t) => t !== 'raw').map((t) => JSON.parse(t));
  check(posted3.length === 4 && posted3.every((m) => m.document === TOKEN) && texts[3] === 'raw' &&
        sent.every((m) => m.invokeKey === KEY) && sent[0].cmd === 'plugin:notification|is_permission_granted' &&
        sent[1].payload.count === 1 && sent[2].payload.a === 1 && sent[2].options.headers['X-A'] === 'b',
        'under a hostile page, the waiting calls and the port\'s text go in order, with the key');
  // Nothing any replaced built-in or accessor was handed holds the key...
  function holdsKey(v, seen = new Set()) {
    if (typeof v === 'string') return v.includes(KEY);
    if (v === null || (typeof v !== 'object' && typeof v !== 'function') || seen.has(v)) return false;
    seen.add(v);
    if (typeof v === 'function' && Function.prototype.toString.call(v).includes(KEY)) return true;
    for (const k of Reflect.ownKeys(v)) {
      const d = Reflect.getOwnPropertyDescriptor(v, k);
      if (d && 'value' in d && holdsKey(d.value, seen)) return true;
    }
    return false;
  }
  const handed = records.filter((r) => holdsKey(r.self) || holdsKey(r.args)).map((r) => r.name);
  check(records.length > 0 && handed.length === 0,
        `no replaced built-in or accessor is handed the key (${[...new Set(handed)].join(', ') || 'none'})`);
  // ...nor a function that sends with it or makes a text with it.
  const captured = new Set();
  const seenHanded = new Set();
  const collect = (v) => {
    if (v === null || (typeof v !== 'object' && typeof v !== 'function') || seenHanded.has(v)) return;
    seenHanded.add(v);
    if (typeof v === 'function') captured.add(v);
    for (const k of Reflect.ownKeys(v)) {
      const d = Reflect.getOwnPropertyDescriptor(v, k);
      if (d && 'value' in d) collect(d.value);
    }
  };
  for (const r of records) collect([r.self, ...r.args]);
  const before3 = posted3.length;
  const probe = vm.runInContext("({ cmd: 'probe', callback: 1, error: 2, payload: {}, options: {} })", hostile);
  let madeKeyText = false;
  for (const fn of captured) {
    try { if (holdsKey(Reflect.apply(fn, undefined, [probe]))) madeKeyText = true; } catch (e) { /* not callable so */ }
  }
  await sleep(10);
  const probeSent = posted3.slice(before3).some((m) => typeof m.text === 'string' && m.text.includes(KEY) &&
                                                          m.text.includes('"probe"'));
  check(captured.size > 0 && !madeKeyText && !probeSent,
        'no function a replaced built-in was handed sends a page\'s message with the key');

  console.log(`done ${failures} failures`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.log('FAIL harness error: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
