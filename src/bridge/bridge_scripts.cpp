#include "bridge/bridge_scripts.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/bridge_texts.h"
#include "bridge/script_json.h"
#include "config/configuration.h"

namespace corvane::bridge {
namespace {

// Application flag, internal object with the labels, and the message port.
constexpr std::string_view kBaseScript = R"js((function () {
  'use strict';
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var apply = Reflect.apply;
  function constant(target, name, value) {
    defineProperty(target, name, { value: value, writable: false, configurable: false, enumerable: false });
  }
  constant(window, @FLAG@, true);
  var internals = {};
  constant(internals, 'metadata', freeze({
    currentWindow: freeze({ label: @WINDOW@ }),
    currentWebview: freeze({ windowLabel: @WINDOW@, label: @WEBVIEW@ })
  }));
  constant(window, @INTERNALS@, internals);
  var handler = null;
  var post = null;
  function findHandler() {
    if (!handler) {
      var handlers = window.webkit && window.webkit.messageHandlers;
      handler = handlers ? handlers[@HANDLER@] || null : null;
      post = handler ? handler.postMessage : null;
    }
    return handler !== null && typeof post === 'function';
  }
  findHandler();
  // The app hands each committed document a token of its own and takes only messages that
  // carry the current one, so a message is never credited to a page that replaced its
  // sender. Messages wait here until the token has come.
  var token = null;
  var waiting = [];
  function deliver(text) {
    apply(post, handler, [{ document: token, text: text }]);
  }
  constant(internals, 'setDocumentToken', function (value) {
    if (typeof value !== 'string') return;
    token = value;
    var pending = waiting;
    waiting = [];
    pending.forEach(deliver);
  });
  constant(window, @PORT@, freeze({
    postMessage: function (text) {
      if (!findHandler()) throw new Error('the application message handler is not available');
      if (token === null) waiting.push(text); else deliver(text);
    }
  }));
})();
)js";

// Callback registry, call function and both routes. The key lives only in this closure.
constexpr std::string_view kCallScript = R"js((function () {
  'use strict';
  var KEY = @KEY@;
  var internals = window[@INTERNALS@];
  var port = window[@PORT@];
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var create = Object.create;
  var keys = Object.keys;
  var apply = Reflect.apply;
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var MapCtor = Map;
  var Uint8ArrayCtor = Uint8Array;
  var Uint32ArrayCtor = Uint32Array;
  var ArrayBufferCtor = ArrayBuffer;
  var isView = ArrayBuffer.isView;
  var isArray = Array.isArray;
  var arrayFrom = Array.from;
  var DataViewCtor = DataView;
  var nativeFetch = window.fetch;
  var cryptoObject = window.crypto;
  var getRandomValues = cryptoObject.getRandomValues;
  var encodeComponent = encodeURIComponent;
  var setTimer = window.setTimeout;
  var warn = console.warn;
  var consoleObject = console;

  var CALL_BASE = @CALL_BASE@;
  var JSON_TYPE = 'application/json';
  var BYTES_TYPE = 'application/octet-stream';
  var TEXT_TYPE = 'text/plain';
  var KEY_HEADER = @KEY_HEADER@;
  var CALLBACK_HEADER = @CALLBACK_HEADER@;
  var ERROR_HEADER = @ERROR_HEADER@;
  var OUTCOME_HEADER = @OUTCOME_HEADER@;
  var HOOK = @HOOK@;
  var RESERVED = [KEY_HEADER.toLowerCase(), CALLBACK_HEADER.toLowerCase(), ERROR_HEADER.toLowerCase(), 'content-type'];
  var NOT_BYTES = 'arrays sent as call arguments must hold byte values from 0 to 255';

  var callbacks = new MapCtor();
  var queue = [];
  var polling = false;
  var useMessageRoute = false;

  function randomId() {
    var buffer = new Uint32ArrayCtor(1);
    apply(getRandomValues, cryptoObject, [buffer]);
    return buffer[0];
  }

  function transformCallback(callback, once) {
    var id;
    do { id = randomId(); } while (callbacks.has(id));
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      if (typeof callback === 'function') return callback(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    var callback = callbacks.get(id);
    if (callback) {
      callback(data);
    } else {
      apply(warn, consoleObject, ['[Corvane] No callback with id ' + id + ' is registered; ' +
        'the page may have been reloaded while a call was pending.']);
    }
  }

  function replacer(key, value) {
    if (value instanceof MapCtor) {
      var object = {};
      value.forEach(function (v, k) { object[k] = v; });
      return object;
    }
    if (value instanceof ArrayBufferCtor) return arrayFrom(new Uint8ArrayCtor(value));
    if (value instanceof DataViewCtor) return arrayFrom(new Uint8ArrayCtor(value.buffer, value.byteOffset, value.byteLength));
    if (isView(value)) return arrayFrom(value);
    if (value !== null && typeof value === 'object' && typeof value[HOOK] === 'function') return value[HOOK]();
    return value;
  }

  function toJson(value) {
    var text = stringify(value, replacer);
    return text === undefined ? 'null' : text;
  }

  function encode(payload) {
    if (payload instanceof ArrayBufferCtor) return { type: BYTES_TYPE, body: new Uint8ArrayCtor(payload) };
    if (isView(payload)) {
      return { type: BYTES_TYPE, body: new Uint8ArrayCtor(payload.buffer, payload.byteOffset, payload.byteLength) };
    }
    if (isArray(payload)) {
      var bytes = new Uint8ArrayCtor(payload.length);
      for (var i = 0; i < payload.length; i++) {
        var b = payload[i];
        if (typeof b !== 'number' || b !== (b & 255)) throw NOT_BYTES;
        bytes[i] = b;
      }
      return { type: BYTES_TYPE, body: bytes };
    }
    return { type: JSON_TYPE, body: toJson(payload) };
  }

  function extraHeaders(options) {
    var out = create(null);
    var extra = options !== null && typeof options === 'object' ? options.headers : undefined;
    if (extra === null || typeof extra !== 'object') return out;
    function add(name, value) {
      name = '' + name;
      if (RESERVED.indexOf(name.toLowerCase()) === -1) out[name] = '' + value;
    }
    if (isArray(extra)) {
      extra.forEach(function (pair) { add(pair[0], pair[1]); });
    } else if (typeof extra.forEach === 'function') {
      extra.forEach(function (value, name) { add(name, value); });
    } else {
      keys(extra).forEach(function (name) { add(name, extra[name]); });
    }
    return out;
  }

  function readAnswer(message, response) {
    var ok = response.headers.get(OUTCOME_HEADER) === 'ok';
    var type = (response.headers.get('Content-Type') || '').split(';')[0].trim().toLowerCase();
    var body = type === JSON_TYPE ? response.json() : type === TEXT_TYPE ? response.text() : response.arrayBuffer();
    return body.then(function (data) {
      runCallback(ok ? message.callback : message.error, data);
    });
  }

  function sendByRequest(message) {
    var encoded = encode(message.payload);
    var headers = extraHeaders(message.options);
    headers['Content-Type'] = encoded.type;
    headers[CALLBACK_HEADER] = '' + message.callback;
    headers[ERROR_HEADER] = '' + message.error;
    headers[KEY_HEADER] = KEY;
    // Null-prototype objects: the engine reads them without running any page code.
    var init = create(null);
    init.method = 'POST';
    init.body = encoded.body;
    init.headers = headers;
    apply(nativeFetch, window, [CALL_BASE + encodeComponent('' + message.cmd), init]).then(function (response) {
      return readAnswer(message, response).catch(function (error) {
        runCallback(message.error, '' + (error && error.message ? error.message : error));
      });
    }, function (error) {
      apply(warn, consoleObject, ['[Corvane] The call route is blocked in this page (' + error +
        '); sending calls as messages from now on.']);
      useMessageRoute = true;
      send(message);
    });
  }

  function sendByMessage(message) {
    var headers = extraHeaders(message.options);
    var plain = {};
    keys(headers).forEach(function (name) { plain[name] = headers[name]; });
    var text = '{"cmd":' + stringify('' + message.cmd) +
      ',"callback":' + message.callback +
      ',"error":' + message.error +
      ',"payload":' + toJson(message.payload) +
      ',"options":' + stringify({ headers: plain, requestRouteBlocked: true }) +
      ',"invokeKey":"' + KEY + '"}';
    port.postMessage(text);
  }

  function send(message) {
    try {
      if (typeof nativeFetch !== 'function') useMessageRoute = true;
      if (useMessageRoute) sendByMessage(message); else sendByRequest(message);
    } catch (error) {
      runCallback(message.error, '' + (error && error.message ? error.message : error));
    }
  }

  function transportReady() {
    if (typeof nativeFetch === 'function') return true;
    var handlers = window.webkit && window.webkit.messageHandlers;
    return !!(handlers && handlers[@HANDLER@]);
  }

  function flush() {
    if (!transportReady()) {
      apply(setTimer, window, [flush, 50]);
      return;
    }
    polling = false;
    var pending = queue;
    queue = [];
    pending.forEach(send);
  }

  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    return new PromiseCtor(function (resolve, reject) {
      var error = 0;
      var callback = transformCallback(function (result) {
        unregisterCallback(error);
        resolve(result);
      }, true);
      error = transformCallback(function (failure) {
        unregisterCallback(callback);
        reject(failure);
      }, true);
      var message = { cmd: cmd, callback: callback, error: error, payload: args, options: options };
      if (queue.length === 0 && transportReady()) {
        send(message);
      } else {
        queue.push(message);
        if (!polling) {
          polling = true;
          apply(setTimer, window, [flush, 50]);
        }
      }
    });
  }

  // Streamed results: the native side sends each piece to the channel's callback.
  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError("Channel must be constructed with 'new'");
    var self = this;
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    defineProperty(this, 'id', {
      value: transformCallback(function (message) { self.onmessage(message); }, false),
      writable: false, configurable: false, enumerable: true
    });
  }
  defineProperty(Channel.prototype, HOOK, {
    value: function () { return '__CHANNEL__:' + this.id; },
    writable: false, configurable: false, enumerable: false
  });
  freeze(Channel.prototype);
  freeze(Channel);

  // A handle to a native resource, released with close().
  function Resource(rid) {
    if (!(this instanceof Resource)) throw new TypeError("Resource must be constructed with 'new'");
    defineProperty(this, 'rid', { value: rid, writable: false, configurable: false, enumerable: true });
  }
  defineProperty(Resource.prototype, 'close', {
    value: function () { return invoke('plugin:resources|close', { rid: this.rid }); },
    writable: false, configurable: false, enumerable: false
  });
  freeze(Resource.prototype);
  freeze(Resource);

  function constant(name, value) {
    defineProperty(internals, name, { value: value, writable: false, configurable: false, enumerable: true });
  }
  constant('invoke', invoke);
  constant('transformCallback', transformCallback);
  constant('unregisterCallback', unregisterCallback);
  constant('runCallback', runCallback);
  constant('Channel', Channel);
  constant('Resource', Resource);
  freeze(internals);
})();
)js";

// The page's standard notifications become calls of the notification service.
constexpr std::string_view kNotificationScript = R"js((function () {
  'use strict';
  var internals = window[@INTERNALS@];
  var invoke = internals.invoke;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var assign = Object.assign;
  var warn = console.warn;
  var consoleObject = console;
  var apply = Reflect.apply;
  var PromiseCtor = Promise;
  var permission = 'default';

  function setPermission(value) {
    if (value === 'granted' || value === 'denied' || value === 'default') permission = value;
  }

  function Notification(title, options) {
    if (!(this instanceof Notification)) {
      throw new TypeError("Failed to construct 'Notification': Please use the 'new' operator.");
    }
    if (arguments.length === 0) {
      throw new TypeError("Failed to construct 'Notification': 1 argument required, but only 0 present.");
    }
    var opts = options !== null && typeof options === 'object' ? options : {};
    var text = '' + title;
    defineProperty(this, 'title', { value: text, enumerable: true });
    defineProperty(this, 'body', { value: opts.body === undefined ? '' : '' + opts.body, enumerable: true });
    defineProperty(this, 'icon', { value: opts.icon === undefined ? '' : '' + opts.icon, enumerable: true });
    defineProperty(this, 'tag', { value: opts.tag === undefined ? '' : '' + opts.tag, enumerable: true });
    this.onclick = null;
    this.onshow = null;
    this.onerror = null;
    this.onclose = null;
    invoke('plugin:notification|notify', { options: assign({}, opts, { title: text }) }).catch(function (error) {
      apply(warn, consoleObject, ['[Corvane] The notification was not shown: ' + error]);
    });
  }
  defineProperty(Notification, 'permission', {
    get: function () { return permission; },
    enumerable: true, configurable: false
  });
  defineProperty(Notification, 'maxActions', { value: 0, enumerable: true });
  defineProperty(Notification, 'requestPermission', {
    value: function (callback) {
      return new PromiseCtor(function (resolve) {
        invoke('plugin:notification|request_permission').then(function (answer) {
          setPermission(answer);
        }, function () {}).then(function () {
          if (typeof callback === 'function') callback(permission);
          resolve(permission);
        });
      });
    },
    writable: false, configurable: false, enumerable: true
  });
  defineProperty(Notification.prototype, 'close', {
    value: function () {}, writable: false, configurable: false, enumerable: false
  });
  freeze(Notification.prototype);
  freeze(Notification);
  defineProperty(window, 'Notification', { value: Notification, writable: false, configurable: false, enumerable: false });

  invoke('plugin:notification|is_permission_granted').then(function (granted) {
    if (granted === true) setPermission('granted');
    else if (granted === false) setPermission('denied');
  }, function () {});
})();
)js";

// The public bridge object. Every function is a call of a command and returns a promise.
constexpr std::string_view kGlobalScript = R"js((function () {
  'use strict';
  var internals = window[@INTERNALS@];
  var invoke = internals.invoke;
  var transformCallback = internals.transformCallback;
  var unregisterCallback = internals.unregisterCallback;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var keys = Object.keys;
  var assign = Object.assign;
  var WINDOW = internals.metadata.currentWindow.label;
  var WEBVIEW = internals.metadata.currentWebview.label;

  function calls(prefix, names, fixed) {
    var module = {};
    keys(names).forEach(function (name) {
      var command = prefix + names[name];
      module[name] = function (args, options) {
        var merged = fixed ? assign({}, args === undefined ? {} : args, fixed) : args;
        return invoke(command, merged, options);
      };
    });
    return freeze(module);
  }

  function unlisten(event, eventId) {
    return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
  }
  function listen(event, handler, options) {
    var target = options && options.target !== undefined
      ? (typeof options.target === 'string' ? { kind: 'AnyLabel', label: options.target } : options.target)
      : { kind: 'Any' };
    var id = transformCallback(handler, false);
    return invoke('plugin:event|listen', { event: event, target: target, handler: id }).then(function (eventId) {
      return function () {
        unregisterCallback(id);
        return unlisten(event, eventId);
      };
    }, function (error) {
      unregisterCallback(id);
      throw error;
    });
  }
  function once(event, handler, options) {
    var stop = null;
    return listen(event, function (e) {
      if (stop) stop();
      if (typeof handler === 'function') handler(e);
    }, options).then(function (unlistenFn) {
      stop = unlistenFn;
      return unlistenFn;
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload });
  }
  function emitTo(target, event, payload) {
    var resolved = typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target;
    return invoke('plugin:event|emit_to', { target: resolved, event: event, payload: payload });
  }

  function toPhysical(value, scaleFactor) { return value * scaleFactor; }
  function toLogical(value, scaleFactor) { return value / scaleFactor; }

  var bridge = {
    core: freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      Channel: internals.Channel,
      Resource: internals.Resource,
      isCorvane: function () { return true; }
    }),
    event: freeze({ listen: listen, once: once, unlisten: unlisten, emit: emit, emitTo: emitTo }),
    app: calls('plugin:app|', {
      getName: 'name', getVersion: 'version', getIdentifier: 'identifier', show: 'app_show', hide: 'app_hide'
    }),
    window: calls('plugin:window|', {
      show: 'show', hide: 'hide', close: 'close', minimize: 'minimize', unminimize: 'unminimize',
      maximize: 'maximize', unmaximize: 'unmaximize', setFocus: 'set_focus', isVisible: 'is_visible',
      isFocused: 'is_focused', isMaximized: 'is_maximized', isMinimized: 'is_minimized', title: 'title',
      setTitle: 'set_title', innerSize: 'inner_size', outerPosition: 'outer_position', setSize: 'set_size',
      setPosition: 'set_position', setFullscreen: 'set_fullscreen', scaleFactor: 'scale_factor'
    }, { label: WINDOW }),
    webview: calls('plugin:webview|', {
      print: 'print', setZoom: 'set_webview_zoom', setFocus: 'set_webview_focus', reload: 'reload',
      clearBrowsingData: 'clear_all_browsing_data'
    }, { label: WEBVIEW }),
    path: calls('plugin:path|', {
      resolveDirectory: 'resolve_directory', resolve: 'resolve', normalize: 'normalize', join: 'join',
      dirname: 'dirname', extname: 'extname', basename: 'basename', isAbsolute: 'is_absolute'
    }),
    image: calls('plugin:image|', { fromBytes: 'from_bytes', fromPath: 'from_path', rgba: 'rgba', size: 'size' }),
    menu: calls('plugin:menu|', {
      create: 'new', append: 'append', prepend: 'prepend', insert: 'insert', remove: 'remove', items: 'items',
      popup: 'popup', setAsAppMenu: 'set_as_app_menu', setAsWindowMenu: 'set_as_window_menu'
    }),
    tray: calls('plugin:tray|', {
      create: 'new', getById: 'get_by_id', removeById: 'remove_by_id', setIcon: 'set_icon', setMenu: 'set_menu',
      setTooltip: 'set_tooltip', setTitle: 'set_title', setVisible: 'set_visible'
    }),
    dpi: freeze({ toPhysical: toPhysical, toLogical: toLogical }),
    autostart: calls('plugin:autostart|', { enable: 'enable', disable: 'disable', isEnabled: 'is_enabled' }),
    deepLink: calls('plugin:deep-link|', {
      getCurrent: 'get_current', register: 'register', unregister: 'unregister', isRegistered: 'is_registered'
    }),
    notification: calls('plugin:notification|', {
      isPermissionGranted: 'is_permission_granted', requestPermission: 'request_permission',
      sendNotification: 'notify'
    }),
    opener: calls('plugin:opener|', { openUrl: 'open_url', openPath: 'open_path', revealItemInDir: 'reveal_item_in_dir' }),
    updater: calls('plugin:updater|', { check: 'check', download: 'download', install: 'install', downloadAndInstall: 'download_and_install' }),
    windowState: calls('plugin:window-state|', { saveWindowState: 'save_window_state', restoreState: 'restore_state', filename: 'filename' })
  };
  defineProperty(window, @GLOBAL@, { value: freeze(bridge), writable: false, configurable: false, enumerable: false });
})();
)js";

void replace_all(std::string& text, std::string_view marker, std::string_view value) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
}

std::string js_string(std::string_view text) { return script_json(nlohmann::json(std::string(text))); }

}  // namespace

std::vector<std::string> bridge_scripts(std::string_view invoke_key, std::string_view window_label,
                                        std::string_view webview_label) {
  const std::pair<std::string_view, std::string> values[] = {
      {"@FLAG@", js_string(kAppFlagGlobal)},
      {"@INTERNALS@", js_string(kInternalsGlobal)},
      {"@PORT@", js_string(kMessagePortGlobal)},
      {"@GLOBAL@", js_string(kBridgeGlobal)},
      {"@HANDLER@", js_string(kMessageHandlerName)},
      {"@HOOK@", js_string(kSerializeHook)},
      {"@WINDOW@", js_string(window_label)},
      {"@WEBVIEW@", js_string(webview_label)},
      {"@CALL_BASE@", js_string(std::string(config::kCallScheme) + "://localhost/")},
      {"@KEY_HEADER@", js_string(texts::kInvokeKeyHeader)},
      {"@CALLBACK_HEADER@", js_string(texts::kCallbackHeader)},
      {"@ERROR_HEADER@", js_string(texts::kErrorHeader)},
      {"@OUTCOME_HEADER@", js_string(texts::kOutcomeHeader)},
      {"@KEY@", js_string(invoke_key)},
  };
  std::vector<std::string> scripts;
  for (const std::string_view source : {kBaseScript, kCallScript, kNotificationScript, kGlobalScript}) {
    std::string script(source);
    for (const auto& [marker, value] : values) replace_all(script, marker, value);
    scripts.push_back(std::move(script));
  }
  return scripts;
}

std::string document_token_script(const std::string& token) {
  // Runs in the committed document, possibly before the injected scripts have made the
  // internal object: look again for a few seconds.
  return "(function hand(tries) { var i = window[" + js_string(kInternalsGlobal) +
         "]; if (i && typeof i.setDocumentToken === 'function') i.setDocumentToken(" + js_string(token) +
         "); else if (tries < 200) setTimeout(function () { hand(tries + 1); }, 25); })(0);";
}

}  // namespace corvane::bridge
