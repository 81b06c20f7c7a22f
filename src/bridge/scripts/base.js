// Application flag, internal object with the labels, and the message port.
(function () {
  'use strict';
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var apply = Reflect.apply;
  function constant(target, name, value) {
    defineProperty(target, name, { value: value, writable: false, configurable: false, enumerable: false });
  }
  constant(window, '@FLAG@', true);
  var internals = {};
  constant(internals, 'metadata', freeze({
    currentWindow: freeze({ label: '@WINDOW@' }),
    currentWebview: freeze({ windowLabel: '@WINDOW@', label: '@WEBVIEW@' })
  }));
  constant(window, '@INTERNALS@', internals);
  var handler = null;
  var post = null;
  function findHandler() {
    if (!handler) {
      var handlers = window.webkit && window.webkit.messageHandlers;
      handler = handlers ? handlers['@HANDLER@'] || null : null;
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
  constant(window, '@PORT@', freeze({
    postMessage: function (text) {
      if (!findHandler()) throw new Error('the application message handler is not available');
      if (token === null) waiting.push(text); else deliver(text);
    }
  }));
})();
