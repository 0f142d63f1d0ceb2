// The reference assistant page: the page side of the "nimbo-" page protocol over the overlay's
// page API (window.nimbo.postMessage / window.nimbo.onmessage), and the assistant as a player
// sees it. Plain JavaScript, no build step.
'use strict';
(function () {
  const overlay = window.nimbo;
  const $ = (id) => document.getElementById(id);
  const startedAt = performance.now();

  const STATES = {
    closed: ['CLOSED', '已关闭'],
    listening: ['LISTENING', '聆听中'],
    'user-speaking': ['YOU ARE SPEAKING', '请说'],
    thinking: ['THINKING', '思考中'],
    speaking: ['ANSWERING', '回答中'],
  };
  const HOTKEY_RESULTS = {
    0: 'hotkey registered',
    1: 'not a hotkey',
    2: 'needs CTRL or ALT',
    3: 'reserved by the system',
    4: 'taken by another program',
    5: 'keyboard hook unavailable',
  };

  const page = {
    linked: false,        // a hello came
    hello: null,
    heartbeat: 0,
    nextRequest: 1,
    pending: new Map(),   // request_id -> {resolve, reject}
    received: 0,          // texts from the module
    unparsed: 0,          // texts from the module that are not JSON objects
    answer: null,         // the assistant bubble being streamed
    hotkeyActivations: 0,
    battle: false,
    settings: null,
    micEnabled: true,
    speakerMuted: false,
    largePanel: false,
    bench: null,
  };
  window.nimboPage = page;  // for the host's tests and benchmarks: read-only use

  // ---- protocol ----
  function post(obj) {
    if (overlay) overlay.postMessage(JSON.stringify(obj));
  }
  function request(type, fields) {
    const id = 'p' + page.nextRequest++;
    return new Promise((resolve, reject) => {
      page.pending.set(id, { resolve, reject });
      post(Object.assign({ type: type, request_id: id }, fields || {}));
    });
  }
  function service(cmd, body) {
    return request('nimbo-service', { cmd: cmd, body: body || {} }).then((r) => r.body);
  }
  function call(cmd, body) {
    return service(cmd, body).catch((e) => notice('service ' + cmd + ' failed: ' + (e && e.code)));
  }

  function onText(text) {
    page.received++;
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      msg = null;
    }
    if (!msg || typeof msg !== 'object') {
      page.unparsed++;
      return;
    }
    switch (msg.type) {
      case 'nimbo-hello': return onHello(msg);
      case 'nimbo-reply': return settle(msg, true);
      case 'nimbo-error': return settle(msg, false);
      case 'nimbo-heartbeat':
        page.heartbeat = msg.seq;
        $('heartbeat').textContent = String(msg.seq);
        return;
      case 'nimbo-broadcast': return onNotice(msg.cmd, msg.body || {});
      default:
        notice('host: ' + text.slice(0, 80));
    }
  }
  function settle(msg, ok) {
    const p = page.pending.get(msg.request_id);
    if (!p) return;
    page.pending.delete(msg.request_id);
    if (ok) p.resolve(msg);
    else p.reject(msg);
  }
  function onHello(msg) {
    const first = !page.linked;
    page.linked = true;
    page.hello = msg;
    document.body.dataset.pageState = 'linked';
    $('link-state').textContent = 'linked, view ' + msg.view_id + ' ' + msg.width + 'x' + msg.height;
    if (!first) return;
    call('Srv_InGame_WebLog', { log: 'page loaded in ' + Math.round(performance.now() - startedAt) + ' ms' });
    call('Srv_InGame_WebInit', {}).then(() => {
      document.body.dataset.pageState = 'ready';
    });
  }

  // ---- what the module tells ----
  function parseRaw(raw) {
    if (typeof raw !== 'string' || raw === '') return {};
    try {
      const v = JSON.parse(raw);
      return v && typeof v === 'object' ? v : { content: String(v) };
    } catch (e) {
      return { content: raw };
    }
  }
  function onNotice(cmd, body) {
    switch (cmd) {
      case 'Msg_InGame_AIVoiceInputting':
        setLive('');
        return setState('user-speaking');
      case 'Msg_InGame_AIVoiceContent':
        setLive(body.content || '');
        if (body.definite) {
          if (body.content) addBubble('user', body.content, true);
          setLive('');
        }
        return;
      case 'Msg_InGame_AIVoiceStopInputting':
        return setState('thinking');
      case 'Msg_InGame_AIVoiceWaiting':
        return setState('listening');
      case 'Msg_InGame_AIVoiceClosed':
        finishAnswer();
        setLive('');
        return setState('closed');
      case 'Msg_InGame_AIModelResponse':
        if (!body.type) return onAnswerText(parseRaw(body.raw), !!body.is_done);
        return onScene(body.type, parseRaw(body.raw));
      case 'Msg_InGame_AIStructuredResponse':
        // Plain text comes through the model channel too; only other kinds are shown from here.
        if (body.type && body.type !== 'text') onScene(body.type, parseRaw(body.raw));
        return;
      case 'Msg_InGame_AIReport': {
        const r = parseRaw(body.raw);
        if (r.topic) notice('topic: ' + r.topic);
        return;
      }
      case 'Msg_InGame_ClientMessage':
        return onClientMessage(body.type, body.code | 0);
      case 'Msg_InGame_NoticeHelperSetting':
        return onSettings(body);
      case 'Msg_InGame_NoticeUserContext':
        $('context').textContent = 'game ' + body.game_id + ' · ' + body.account_type;
        return;
      case 'Msg_InGame_NoticeLoginTicket':
        $('link').dataset.ticket = body.ticket ? '1' : '0';
        return;
      case 'Msg_InGame_ResolutionChange':
        $('link').dataset.resolution = body.width + 'x' + body.height;
        return;
      case 'Msg_InGame_SettingChanged':
        notice('settings changed in the helper');
        return;
      default:
        notice(cmd);
    }
  }
  function onAnswerText(raw, isDone) {
    const content = typeof raw.content === 'string' ? raw.content : '';
    if (content === '[done]') return finishAnswer();
    if (content) {
      if (!page.answer) page.answer = addBubble('assistant', '', false);
      page.answer.textContent += content;
      setState('speaking');
    }
    if (isDone || raw.is_done) finishAnswer();
  }
  function finishAnswer() {
    if (!page.answer) return;
    page.answer.dataset.done = '1';
    page.answer = null;
    if ($('state').dataset.state === 'speaking') setState('listening');
  }
  function onScene(type, raw) {
    const li = document.createElement('li');
    li.dataset.type = type;
    if (Array.isArray(raw.switch)) {
      const parts = [];
      raw.switch.forEach((g) => (g.setting || []).forEach((s) => parts.push(s.id + '=' + s.state)));
      li.textContent = (raw.id || type) + ': ' + parts.join(', ');
    } else {
      li.textContent = type + ': ' + (raw.content || JSON.stringify(raw)).slice(0, 200);
    }
    $('scenes').appendChild(li);
    while ($('scenes').children.length > 4) $('scenes').firstChild.remove();
  }
  function onClientMessage(type, code) {
    if (type === 'in_battle') {
      page.battle = code !== 0;
      $('battle').hidden = !page.battle;
      document.body.dataset.battle = page.battle ? '1' : '0';
    } else if (type === 'hotkey_activation') {
      page.hotkeyActivations++;
      $('hotkey-toast').hidden = false;
      $('hotkey-toast-combo').textContent = $('hotkey').value;
      $('hotkey-toast').dataset.count = String(page.hotkeyActivations);
    } else if (type === 'hotkey_register_result') {
      const r = $('hotkey-result');
      r.dataset.code = String(code);
      r.textContent = HOTKEY_RESULTS[code] || 'hotkey result ' + code;
    } else {
      notice('message ' + type + ' ' + code);
    }
  }
  function onSettings(s) {
    page.settings = s;
    page.micEnabled = s.mic_enabled === 1;
    page.speakerMuted = !s.vol_enabled;
    const mic = $('mic');
    mic.setAttribute('aria-pressed', page.micEnabled ? 'true' : 'false');
    mic.dataset.state = String(s.mic_enabled);
    mic.textContent = s.mic_enabled === 1 ? 'MIC ON' : s.mic_enabled === 0 ? 'MIC OFF' : 'NO MIC';
    $('volume').value = String(s.vol);
    $('volume-value').textContent = String(s.vol);
    const sp = $('speaker');
    sp.setAttribute('aria-pressed', page.speakerMuted ? 'true' : 'false');
    sp.textContent = page.speakerMuted ? 'SOUND OFF' : 'SOUND ON';
    if (document.activeElement !== $('hotkey')) $('hotkey').value = s.hotkey || '';
    setSwitch('switch-helper', 'assistant', s.ai_helper_new);
    setSwitch('switch-tips', 'beginner tips', s.beginner_tips_new);
  }
  function setSwitch(id, name, on) {
    $(id).dataset.on = on ? '1' : '0';
    $(id).textContent = name + ': ' + (on ? 'on' : 'off');
  }

  // ---- drawing ----
  function setState(s) {
    const el = $('state');
    el.dataset.state = s;
    $('state-label').textContent = STATES[s][0];
    $('state-label-zh').textContent = STATES[s][1];
  }
  function setLive(text) {
    $('live-text').textContent = text;
    $('live').dataset.empty = text ? '0' : '1';
  }
  function addBubble(who, text, done) {
    const li = document.createElement('li');
    li.className = who;
    li.dataset.done = done ? '1' : '0';
    li.textContent = text;
    const list = $('conversation');
    list.appendChild(li);
    while (list.children.length > 6) list.firstChild.remove();
    return li;
  }
  function notice(text) {
    const li = document.createElement('li');
    li.textContent = text;
    $('notices').appendChild(li);
    while ($('notices').children.length > 3) $('notices').firstChild.remove();
  }

  // ---- what the player does ----
  $('ask').addEventListener('submit', (e) => {
    e.preventDefault();
    const q = $('query').value.trim();
    if (!q) return;
    $('query').value = '';
    call('Srv_InGame_SendQuery', { query: q, type: 'text', images: [] });
  });
  $('listen').addEventListener('click', () => call('Srv_InGame_OpenVoiceListen', {}));
  $('stop-listen').addEventListener('click', () => call('Srv_InGame_CloseVoiceListen', {}));
  $('stop-answer').addEventListener('click', () => call('Srv_InGame_ButtonClick', { action: 'stop_model_response' }));
  $('voice-button').addEventListener('click', () => call('Srv_InGame_ButtonClick', { action: 'click_voice_helper' }));
  $('panel').addEventListener('click', () => {
    page.largePanel = !page.largePanel;
    $('panel').setAttribute('aria-pressed', page.largePanel ? 'true' : 'false');
    call('Srv_InGame_ButtonClick', { action: page.largePanel ? 'open_large_panel' : 'close_large_panel' });
  });
  $('mic').addEventListener('click', () => call('Srv_InGame_SetMicMuted', { muted: page.micEnabled }));
  $('speaker').addEventListener('click', () => call('Srv_InGame_SetSpeakerMuted', { muted: !page.speakerMuted }));
  $('volume').addEventListener('change', () => call('Srv_InGame_SetSpeakerVolume', { value: Number($('volume').value) }));
  $('hotkey-apply').addEventListener('click', () =>
    call('Srv_InGame_SettingChanged', { params: JSON.stringify({ hotkey: $('hotkey').value }) }));
  $('switches').addEventListener('click', () => call('Srv_InGame_ButtonClick', { action: 'helper_setting' }));
  $('detail').addEventListener('click', () => {
    const url = new URL('panel.html', location.href).href;
    call('Srv_InGame_OpenWebPanel', { url: url, title: '攻略 Guide', x: 200, y: 120, width: 640, height: 400 });
  });

  // ---- measurements for the host's benchmark ----
  // Round trips of "nimbo-ping": each waits for the module's reply before the next is sent. When
  // done the page tells the host with a text that is not a page command ({"type":"bench-done"}).
  page.startRoundTrips = function (n) {
    page.bench = { times: [], done: false };
    let i = 0;
    const one = () => {
      if (i++ >= n) {
        page.bench.done = true;
        overlay.postMessage(JSON.stringify({ type: 'bench-done', n: n }));
        return;
      }
      const t0 = performance.now();
      request('nimbo-ping', { page_ms: Math.round(t0) }).then(() => {
        page.bench.times.push(performance.now() - t0);
        one();
      }, one);
    };
    one();
    return true;
  };

  if (!overlay) {
    $('link-state').textContent = 'no overlay: open this page inside the assistant view';
    return;
  }
  overlay.onmessage = onText;
  setState('closed');
  setLive('');
  post({ type: 'nimbo-page-ready', request_id: 'ready-' + page.nextRequest++ });
})();
