// The main window's script: the connection form, the acceleration state, the
// program's replies and events, traffic rates and the window's own chrome.
//
// The program's functions (eQrvsJsonCall, eWindowMsg, ...) are looked up at
// every call: a build that lacks one gets a notice, never an exception. The
// password and the key live only in their inputs and in the command text
// handed to eQrvsJsonCall; nothing here stores or prints them.
(function () {
  'use strict';

  var STATE_NAMES = ['Idle', 'Starting', 'Accelerating', 'Stopping'];
  var TICK_MS = 1000;
  var MAX_ERRORS = 100;
  var MAX_LOG = 50;

  // Rule documents of the presets; "custom" keeps what the user wrote.
  var PRESETS = {
    global: {
      type: 'rule', RuleMode: 'global', nat_dns: false,
      rules: [{type: 'ip_data', priority: 10, default_target: 'remote'}]
    },
    direct: {
      type: 'rule', RuleMode: 'direct', nat_dns: false,
      rules: [{type: 'ip_data', priority: 10, default_target: 'local'}]
    }
  };

  // What each program function is needed for, for the notice when it is
  // missing.
  var PURPOSES = {
    eQrvsJsonCall: 'connecting, disconnecting and the version and channel',
    eQrvsGetAccelerateStatus: 'the acceleration state',
    eQrvsGetSendReadSize: 'traffic rates and totals',
    eGetMachineID: 'the machine id',
    eWindowMsg: 'moving, minimising, closing and raising the window',
    eIsWindowMinimize: 'restoring the window when it is minimised'
  };

  function $(id) { return document.getElementById(id); }

  function setText(id, text) { $(id).textContent = text; }

  // ---- notices of the page itself ---------------------------------------

  var shownNotices = {};

  function addNotice(text) {
    if (shownNotices[text]) return;
    shownNotices[text] = true;
    var li = document.createElement('li');
    li.textContent = text;
    $('notices').appendChild(li);
  }

  // ---- program functions --------------------------------------------------

  // Runs use(fn) with the program function `name`. Returns {ok, value}; ok
  // is false when the function is missing or threw (a notice says so).
  function callProgram(name, use) {
    var fn = window[name];
    if (typeof fn !== 'function') {
      addNotice('This program has no ' + name + ': ' + (PURPOSES[name] || 'it') + ' cannot work.');
      return {ok: false, value: undefined};
    }
    try {
      return {ok: true, value: use(fn)};
    } catch (e) {
      addNotice(name + ' failed: ' + (e && e.message ? e.message : String(e)));
      return {ok: false, value: undefined};
    }
  }

  function windowCommand(command) {
    return callProgram('eWindowMsg', function (fn) { return fn(command); }).ok;
  }

  // ---- state ----------------------------------------------------------------

  var state = null;  // null while unknown

  function setState(value) {
    if (typeof value !== 'number' || !isFinite(value)) return;
    state = value;
    var name = STATE_NAMES[value] || ('State ' + value);
    setText('state', name);
    $('state').setAttribute('data-state', String(value));
    document.body.setAttribute('data-state', String(value));
    // Known states steer the buttons; while unknown both stay usable.
    $('connect').disabled = value === 1 || value === 2 || value === 3;
    $('disconnect').disabled = value === 0;
  }

  function readState() {
    var r = callProgram('eQrvsGetAccelerateStatus', function (fn) { return fn(); });
    if (r.ok) setState(r.value);
  }

  // ---- commands -------------------------------------------------------------

  var contextSeq = 0;
  // context -> {type, answered}, for the requests still waiting.
  var pending = {};

  // Sends one command document. The program may answer inside the call
  // (zQrvsCallBack runs before eQrvsJsonCall returns) or later.
  function post(type, fields) {
    var context = 'view-' + (++contextSeq);
    var doc = {type: type, context: context};
    for (var k in fields) {
      if (Object.prototype.hasOwnProperty.call(fields, k)) doc[k] = fields[k];
    }
    var request = {type: type, answered: false};
    pending[context] = request;
    var r = callProgram('eQrvsJsonCall', function (fn) { return fn(0, 0, JSON.stringify(doc)); });
    if (!r.ok) {
      delete pending[context];
      return false;
    }
    if (r.value !== true && !request.answered) {
      addNotice('The program did not take the "' + type + '" command.');
    }
    if (r.value !== true) delete pending[context];
    return r.value === true;
  }

  function formMessage(text) { setText('form-message', text); }

  function readRules() {
    var text = $('rules').value.trim();
    if (text === '') return {rule: null};
    var rule;
    try {
      rule = JSON.parse(text);
    } catch (e) {
      return {error: 'The rules are not valid JSON: ' + e.message};
    }
    if (rule === null || typeof rule !== 'object' || Array.isArray(rule)) {
      return {error: 'The rules must be a JSON object.'};
    }
    return {rule: rule};
  }

  function connect() {
    formMessage('');
    var port = $('node-port').value.trim();
    if (!/^[+-]?[0-9]+$/.test(port)) {
      formMessage('The port must be a whole number.');
      return;
    }
    var rules = readRules();
    if (rules.error) {
      formMessage(rules.error);
      return;
    }
    var fields = {
      'node.connect.parameter': {
        'type': 'tcp.windivert',
        'encrypt.key': $('key').value,
        'username': $('user').value,
        'password': $('password').value,
        'node.ip': $('node-address').value.trim(),
        'node.port': Number(port)
      }
    };
    if (rules.rule !== null) fields.rule = rules.rule;
    post('accelerate', fields);
    readState();
  }

  function disconnect() {
    formMessage('');
    post('accelerate.close', {});
    readState();
  }

  // ---- replies and events ---------------------------------------------------

  function addError(text) {
    var li = document.createElement('li');
    var time = document.createElement('span');
    time.className = 'time';
    time.textContent = new Date().toLocaleTimeString();
    var span = document.createElement('span');
    span.className = 'text';
    span.textContent = text;
    li.appendChild(time);
    li.appendChild(span);
    var list = $('errors');
    list.insertBefore(li, list.firstChild);
    while (list.children.length > MAX_ERRORS) list.removeChild(list.lastChild);
  }

  function logReply(text) {
    var li = document.createElement('li');
    li.textContent = text;
    var list = $('log');
    list.insertBefore(li, list.firstChild);
    while (list.children.length > MAX_LOG) list.removeChild(list.lastChild);
  }

  function textOf(value) {
    if (value === undefined || value === null) return '';
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  function onStatus(reply) {
    setState(reply.accelerate_status);
    setText('last-status', textOf(reply.status));
    setText('last-message', textOf(reply.message));
    setText('last-code', textOf(reply['error.code']));
    setText('call-source', textOf(reply.call_source));
    if (reply.status === 'error') {
      addError(textOf(reply['error.message']) || textOf(reply.message));
    } else if (reply.status === 'stopped' && textOf(reply.message) !== '') {
      // A start that failed ends with "stopped" and the reason.
      addError(textOf(reply.message));
    }
  }

  function onQuery(id, reply) {
    if (reply['error.code'] === 0) {
      setText(id, textOf(reply.channel));
    } else {
      addError(textOf(reply['error.message']));
    }
  }

  function handleReply(text) {
    var reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      reply = null;
    }
    if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) {
      addNotice('The program sent a reply the page cannot read: ' + String(text));
      return;
    }
    logReply(String(text));
    var request = typeof reply.context === 'string' ? pending[reply.context] : undefined;
    if (request) {
      request.answered = true;
      delete pending[reply.context];
    }
    switch (reply.type) {
      case 'error':
        addError(textOf(reply.message));
        break;
      case 'accelerate.status':
        onStatus(reply);
        break;
      case 'get.version.response':
        onQuery('version', reply);
        break;
      case 'get.channel.response':
        onQuery('channel', reply);
        break;
      default:
        break;  // kept in the log only
    }
  }

  // ---- traffic ----------------------------------------------------------------

  var UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

  function formatBytes(n) {
    var i = 0;
    while (n >= 1024 && i < UNITS.length - 1) {
      n /= 1024;
      ++i;
    }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(1)) + ' ' + UNITS[i];
  }

  // Totals arrive as decimal text of 64-bit counters: BigInt keeps them
  // exact where the engine has it.
  var hasBigInt = typeof BigInt === 'function';

  function parseTotal(text) {
    if (typeof text !== 'string' || !/^[0-9]+$/.test(text)) return null;
    return hasBigInt ? BigInt(text) : Number(text);
  }

  var previous = null;  // {sent, read, at}

  function showTotal(id, value) {
    $(id).setAttribute('data-bytes', String(value));
    setText(id, formatBytes(Number(value)));
  }

  function showRate(id, perSecond) {
    $(id).setAttribute('data-bytes', String(perSecond));
    setText(id, formatBytes(perSecond) + '/s');
  }

  function readTraffic() {
    var r = callProgram('eQrvsGetSendReadSize', function (fn) { return fn(); });
    if (!r.ok || r.value === null || typeof r.value !== 'object') return;
    var sent = parseTotal(r.value.sendsize);
    var read = parseTotal(r.value.readsize);
    if (sent === null || read === null) return;
    var now = Date.now();
    showTotal('total-up', sent);
    showTotal('total-down', read);
    if (previous !== null && now > previous.at) {
      var seconds = (now - previous.at) / 1000;
      // A new session starts its totals again from zero.
      var up = sent >= previous.sent ? sent - previous.sent : sent;
      var down = read >= previous.read ? read - previous.read : read;
      showRate('rate-up', Math.round(Number(up) / seconds));
      showRate('rate-down', Math.round(Number(down) / seconds));
    }
    previous = {sent: sent, read: read, at: now};
  }

  function tick() {
    readTraffic();
    readState();
  }

  // ---- window ---------------------------------------------------------------

  var closeConfirmed = false;
  var activations = 0;

  function raiseWindow() {
    var minimised = callProgram('eIsWindowMinimize', function (fn) { return fn(0); });
    if (minimised.ok && minimised.value === 2) windowCommand('MinSize');
    windowCommand('Activa');
  }

  // ---- hooks the program calls ------------------------------------------------

  window.zQrvsCallBack = function (text) {
    try {
      handleReply(text);
    } catch (e) {
      addNotice('A reply could not be shown: ' + (e && e.message ? e.message : String(e)));
    }
  };

  window.zNewSelfRun = function () {
    activations += 1;
    setText('activations', String(activations));
    raiseWindow();
  };

  // false keeps the window open: a running session is ended only when the
  // user confirms.
  window.zWindowCloseing = function () {
    if (!closeConfirmed && (state === 1 || state === 2)) {
      $('close-confirm').hidden = false;
      return false;
    }
    return true;
  };

  // ---- wiring ---------------------------------------------------------------

  function showPreset(name) {
    if (PRESETS[name]) $('rules').value = JSON.stringify(PRESETS[name], null, 2);
  }

  function start() {
    $('connect-form').addEventListener('submit', function (e) {
      e.preventDefault();
      connect();
    });
    $('disconnect').addEventListener('click', disconnect);
    $('rule-preset').addEventListener('change', function () { showPreset($('rule-preset').value); });
    $('rules').addEventListener('input', function () { $('rule-preset').value = 'custom'; });
    $('clear-errors').addEventListener('click', function () { $('errors').textContent = ''; });

    $('titlebar').addEventListener('mousedown', function (e) {
      if (e.button !== 0 || (e.target && e.target.closest && e.target.closest('button'))) return;
      e.preventDefault();
      windowCommand('move');
    });
    $('win-min').addEventListener('click', function () { windowCommand('min'); });
    $('win-close').addEventListener('click', function () { windowCommand('close'); });
    $('close-anyway').addEventListener('click', function () {
      closeConfirmed = true;
      $('close-confirm').hidden = true;
      windowCommand('close');
    });
    $('keep-open').addEventListener('click', function () { $('close-confirm').hidden = true; });

    showPreset($('rule-preset').value);

    var id = callProgram('eGetMachineID', function (fn) { return fn(); });
    setText('machine-id', id.ok ? textOf(id.value) : 'unavailable');
    if (!post('get.version', {}) && $('version').textContent === '\u2014') setText('version', 'unavailable');
    if (!post('get.channel', {}) && $('channel').textContent === '\u2014') setText('channel', 'unavailable');
    tick();
    window.setInterval(tick, TICK_MS);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
