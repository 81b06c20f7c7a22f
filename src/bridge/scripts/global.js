// The public bridge object. Every function is a call of a command and returns a promise.
(function () {
  'use strict';
  var internals = window['@INTERNALS@'];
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
  defineProperty(window, '@GLOBAL@', { value: freeze(bridge), writable: false, configurable: false, enumerable: false });
})();
