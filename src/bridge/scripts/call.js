// Callback registry, call function and both routes. The key lives only in this closure, and
// no function or accessor a page can replace (Array and Map methods, JSON, prototypes' getters)
// is ever handed a value that holds it or a function that sends with it.
(function () {
  'use strict';
  var KEY = '@KEY@';
  var internals = window['@INTERNALS@'];
  var sendText = internals.takeCallSender();
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var create = Object.create;
  var keys = Object.keys;
  var apply = Reflect.apply;
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var MapCtor = Map;
  var mapGet = Map.prototype.get;
  var mapSet = Map.prototype.set;
  var mapHas = Map.prototype.has;
  var mapDelete = Map.prototype.delete;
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

  var CALL_BASE = '@CALL_BASE@';
  var JSON_TYPE = 'application/json';
  var BYTES_TYPE = 'application/octet-stream';
  var TEXT_TYPE = 'text/plain';
  var KEY_HEADER = '@KEY_HEADER@';
  var CALLBACK_HEADER = '@CALLBACK_HEADER@';
  var ERROR_HEADER = '@ERROR_HEADER@';
  var OUTCOME_HEADER = '@OUTCOME_HEADER@';
  var HOOK = '@HOOK@';
  var RESERVED = [KEY_HEADER.toLowerCase(), CALLBACK_HEADER.toLowerCase(), ERROR_HEADER.toLowerCase(), 'content-type'];
  var NOT_BYTES = 'arrays sent as call arguments must hold byte values from 0 to 255';

  var callbacks = new MapCtor();
  // Calls waiting for a transport, in an object without a prototype.
  var queue = create(null);
  var queueCount = 0;
  var polling = false;
  var useMessageRoute = false;

  function randomId() {
    var buffer = new Uint32ArrayCtor(1);
    apply(getRandomValues, cryptoObject, [buffer]);
    return buffer[0];
  }

  function transformCallback(callback, once) {
    var id;
    do { id = randomId(); } while (apply(mapHas, callbacks, [id]));
    apply(mapSet, callbacks, [id, function (data) {
      if (once) apply(mapDelete, callbacks, [id]);
      if (typeof callback === 'function') return callback(data);
    }]);
    return id;
  }

  function unregisterCallback(id) {
    apply(mapDelete, callbacks, [id]);
  }

  function runCallback(id, data) {
    var callback = apply(mapGet, callbacks, [id]);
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
      var lower = name.toLowerCase();
      for (var r = 0; r < RESERVED.length; r++) if (RESERVED[r] === lower) return;
      out[name] = '' + value;
    }
    var i;
    if (isArray(extra)) {
      for (i = 0; i < extra.length; i++) add(extra[i][0], extra[i][1]);
    } else if (typeof extra.forEach === 'function') {
      extra.forEach(function (value, name) { add(name, value); });
    } else {
      var names = keys(extra);
      for (i = 0; i < names.length; i++) add(names[i], extra[names[i]]);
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
    if (typeof sendText !== 'function') throw new Error('the application message handler is not available');
    var options = create(null);
    options.headers = extraHeaders(message.options);
    options.requestRouteBlocked = true;
    // Assembled from pieces rather than one stringify of an object so that the payload goes
    // through toJson exactly as on the request route (the same replacer, and null for a value
    // JSON cannot hold), now, as the call is made. The key joins them only as the text leaves,
    // so no text that holds it waits for the document token.
    var head = '{"cmd":' + stringify('' + message.cmd) +
      ',"callback":' + message.callback +
      ',"error":' + message.error +
      ',"payload":' + toJson(message.payload) +
      ',"options":' + stringify(options) +
      ',"invokeKey":"';
    sendText(function () { return head + KEY + '"}'; });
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
    return !!(handlers && handlers['@HANDLER@']);
  }

  function flush() {
    if (!transportReady()) {
      apply(setTimer, window, [flush, 50]);
      return;
    }
    polling = false;
    var pending = queue;
    var count = queueCount;
    queue = create(null);
    queueCount = 0;
    for (var i = 0; i < count; i++) send(pending[i]);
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
      if (queueCount === 0 && transportReady()) {
        send(message);
      } else {
        queue[queueCount] = message;
        queueCount++;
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
