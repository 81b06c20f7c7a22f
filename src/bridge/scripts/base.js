// Application flag, internal object with the labels, and the message port.
(function () {
  'use strict';
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var create = Object.create;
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
  // sender. Messages wait here until the token has come: in an object without a prototype,
  // walked by a plain loop, so that no function or accessor of the page ever sees one.
  var token = null;
  var waiting = create(null);
  var waitingCount = 0;
  // Entries are the port's own texts or the call machinery's builders, which make their text
  // (the invoke key in it) only when it goes.
  function wait(kind, value) {
    var entry = create(null);
    entry.kind = kind;
    entry.value = value;
    waiting[waitingCount] = entry;
    waitingCount++;
  }
  function deliver(text) {
    apply(post, handler, [{ document: token, text: text }]);
  }
  function deliverEntry(kind, value) {
    if (kind === 'text') {
      deliver(value);
      return;
    }
    var text = value();
    if (typeof text === 'string') deliver(text);
  }
  constant(internals, 'setDocumentToken', function (value) {
    if (typeof value !== 'string') return;
    token = value;
    var pending = waiting;
    var count = waitingCount;
    waiting = create(null);
    waitingCount = 0;
    for (var i = 0; i < count; i++) {
      try {
        deliverEntry(pending[i].kind, pending[i].value);
      } catch (error) {
        // One message the engine cannot take does not hold back the rest.
      }
    }
  });
  function send(kind, value) {
    if (!findHandler()) throw new Error('the application message handler is not available');
    if (token === null) wait(kind, value); else deliverEntry(kind, value);
  }
  constant(window, '@PORT@', freeze({
    postMessage: function (text) { send('text', text); }
  }));
  // The call machinery, injected next and before any page script, takes this once: it posts
  // builders, so that a text with the invoke key never waits in a queue. Later callers get null.
  var senderTaken = false;
  constant(internals, 'takeCallSender', function () {
    if (senderTaken) return null;
    senderTaken = true;
    return function (build) {
      if (typeof build !== 'function') throw new TypeError('the call sender takes a function');
      send('build', build);
    };
  });
})();
