// The page's standard notifications become calls of the notification service.
(function () {
  'use strict';
  var internals = window['@INTERNALS@'];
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
