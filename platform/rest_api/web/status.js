// Calmnest status page: reads the REST API with the key the user gives and redraws every 2 s.
// Everything a device or the server sends is put on the page with textContent, never as markup.
'use strict';

(function () {
  const KEY_STORAGE = 'calmnest.apiKey';
  const REFRESH_MS = 2000;
  const JOURNAL_LINES = 200;
  const MAX_READ_COUNT = 700;
  const MAX_REGISTER = 65535;
  const CALMNEST_PROTOCOL = 'calmnest_protocol';
  const PROTOCOL_NAMES = { calmnest_protocol: 'Calmnest', modbus_tcp: 'Modbus TCP' };

  const state = {
    key: null,
    scope: 'read',
    devices: [],
    cluster: null,  // {node, owners: Map of id to node} when the server is a node of a cluster
    sortKey: 'label',
    sortAscending: true,
    selected: null,
    timer: null,
    generation: 0,  // bumped when the key changes, so late answers for the old key are dropped
    lastRead: null, // {id, start, count} of the register range on show
    refreshing: false,
    refreshAgain: false,
  };

  const $ = (id) => document.getElementById(id);

  function setText(element, value) {
    element.textContent = value === null || value === undefined ? '' : String(value);
  }

  function cell(row, value, className) {
    const td = document.createElement('td');
    setText(td, value);
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  // "2026-12-14T04:05:06+01:00" as "2026-12-14 04:05:06"; a dash for never.
  function formatTime(value) {
    if (typeof value !== 'string' || value.length < 19) return '–';
    return value.slice(0, 10) + ' ' + value.slice(11, 19);
  }

  // The protocol as people name it; one the page does not know is shown as the server names it.
  function formatProtocol(value) {
    if (value === null || value === undefined) return '–';
    return Object.prototype.hasOwnProperty.call(PROTOCOL_NAMES, value)
        ? PROTOCOL_NAMES[value] : String(value);
  }

  function formatRate(value) {
    return typeof value === 'number' ? value.toFixed(2) : '–';
  }

  // ---- messages ----

  class ApiError extends Error {
    constructor(status, detail) {
      super(detail);
      this.status = status;
      this.detail = detail;
    }
  }

  function describe(error) {
    if (!(error instanceof ApiError)) return 'Unexpected error: ' + error;
    switch (error.status) {
      case 0:
        return 'The server cannot be reached: ' + error.detail;
      case 401:
        return 'The API key was refused (401): ' + error.detail;
      case 403:
        return 'Not allowed with this key (403): ' + error.detail;
      case 503:
        return 'Service unavailable (503): ' + error.detail;
      case 504:
        return 'The server gave up waiting (504): ' + error.detail;
      default:
        return 'Error ' + error.status + ': ' + error.detail;
    }
  }

  function showMessage(element, text, info) {
    setText(element, text);
    element.classList.toggle('info', Boolean(info));
    element.hidden = false;
  }

  function hideMessage(element) {
    element.hidden = true;
    setText(element, '');
  }

  // ---- the API ----

  async function api(method, path, body) {
    const headers = { Authorization: 'Bearer ' + state.key, Accept: 'application/json' };
    const init = { method, headers, cache: 'no-store', credentials: 'omit', redirect: 'error' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (failure) {
      throw new ApiError(0, failure && failure.message ? failure.message : 'network failure');
    }
    let parsed = null;
    try {
      parsed = await response.json();
    } catch (ignored) {
      parsed = null;
    }
    if (!response.ok) {
      const detail = parsed && typeof parsed.detail === 'string'
          ? parsed.detail : (response.statusText || 'no detail');
      throw new ApiError(response.status, detail);
    }
    return parsed;
  }

  // ---- key ----

  function askForKey(reason) {
    stopRefresh();
    state.refreshAgain = false;
    state.key = null;
    state.generation += 1;
    sessionStorage.removeItem(KEY_STORAGE);
    $('main').hidden = true;
    $('summary').hidden = true;
    $('forget-key').hidden = true;
    $('key-section').hidden = false;
    $('key-input').value = '';
    if (reason) {
      showMessage($('message'), reason);
    } else {
      hideMessage($('message'));
    }
    $('key-input').focus();
  }

  function useKey(key) {
    state.key = key;
    state.generation += 1;
    state.selected = null;
    state.lastRead = null;
    sessionStorage.setItem(KEY_STORAGE, key);
    $('key-section').hidden = true;
    $('main').hidden = false;
    $('summary').hidden = false;
    $('forget-key').hidden = false;
    $('device-panel').hidden = true;
    hideMessage($('message'));
    refresh();
  }

  // ---- refresh ----

  function stopRefresh() {
    if (state.timer !== null) clearTimeout(state.timer);
    state.timer = null;
  }

  // One refresh at a time: a refresh asked for while one is on its way runs right after it.
  async function refresh() {
    if (state.refreshing) {
      state.refreshAgain = true;
      return;
    }
    state.refreshing = true;
    stopRefresh();
    const generation = state.generation;
    try {
      await refreshOnce(generation);
    } finally {
      state.refreshing = false;
    }
    if (state.refreshAgain && state.key) {
      state.refreshAgain = false;
      refresh();
    } else if (generation === state.generation && state.key) {
      state.timer = setTimeout(refresh, REFRESH_MS);
    }
  }

  async function refreshOnce(generation) {
    try {
      const requests = [
        api('GET', '/api/v1/devices'),
        api('GET', '/api/v1/status'),
        api('GET', '/api/v1/journal'),
        api('GET', '/api/v1/cluster'),
      ];
      if (state.selected) {
        requests.push(api('GET', '/api/v1/devices/' + encodeURIComponent(state.selected)));
      }
      const [devices, status, journal, cluster, detail] = await Promise.all(requests);
      if (generation !== state.generation) return;
      state.devices = devices && Array.isArray(devices.devices) ? devices.devices : [];
      mergeCluster(cluster);
      renderStatus(status || {});
      renderDevices();
      renderJournal(journal && Array.isArray(journal.journal) ? journal.journal : []);
      if (detail) renderDetail(detail);
      $('main').classList.remove('stale');
      hideMessage($('message'));
      setText($('updated'), new Date().toLocaleTimeString());
    } catch (error) {
      if (generation !== state.generation) return;
      if (error instanceof ApiError && error.status === 401) {
        askForKey(describe(error) + ' Enter another key.');
        return;
      }
      $('main').classList.add('stale');
      showMessage($('message'), describe(error) + ' (showing the last data received; retrying)');
    }
  }

  // In a cluster every device gets the node that owns it, and the devices other nodes own that this
  // node never saw join the list (marked remote: their details live on their owner).
  function mergeCluster(cluster) {
    if (!cluster || cluster.cluster !== true || !Array.isArray(cluster.devices)) {
      state.cluster = null;
      return;
    }
    const owners = new Map();
    for (const device of cluster.devices) owners.set(String(device.id), device);
    const known = new Set();
    for (const device of state.devices) {
      known.add(String(device.id));
      const owner = owners.get(String(device.id));
      device.node = owner ? String(owner.node) : null;
    }
    for (const [id, owner] of owners) {
      if (known.has(id)) continue;
      state.devices.push({
        id, label: owner.label, protocol: owner.protocol, node: String(owner.node),
        connected: true, remote: true,
      });
    }
    state.cluster = { node: String(cluster.node) };
  }

  // ---- rendering ----

  function renderStatus(status) {
    const mqtt = status.mqtt || {};
    const mqttState = $('mqtt-state');
    setText(mqttState, mqtt.connected ? 'connected' : 'disconnected');
    mqttState.className = mqtt.connected ? 'mqtt-connected' : 'mqtt-disconnected';
    setText($('mqtt-connect'), formatTime(mqtt.last_connect));
    setText($('mqtt-lost'), formatTime(mqtt.last_lost));
    setText($('http-rate'), formatRate(status.http_requests_per_sec));
    const local = state.devices.filter((device) => !device.remote).length;
    setText($('device-count'), (status.devices_connected ?? '–') + ' of ' + local);
    setText($('client-count'), status.clients_connected ?? '–');
    state.scope = status.key_scope === 'write' ? 'write' : 'read';
    $('write-form').hidden = state.scope !== 'write' || !selectedIsCalmnest();
  }

  function sortValue(device, key) {
    const value = device[key];
    if (key === 'connected') return value ? 1 : 0;
    return value;
  }

  function compareDevices(a, b) {
    const x = sortValue(a, state.sortKey);
    const y = sortValue(b, state.sortKey);
    const missingX = x === null || x === undefined;
    const missingY = y === null || y === undefined;
    let order;
    if (missingX || missingY) {
      // Nothing sorts last whichever the direction.
      if (missingX && missingY) return 0;
      return missingX ? 1 : -1;
    } else if (typeof x === 'number' && typeof y === 'number') {
      order = x - y;
    } else {
      order = String(x).localeCompare(String(y));
    }
    if (order === 0) order = String(a.id).localeCompare(String(b.id));
    return state.sortAscending ? order : -order;
  }

  function matchesFilter(device) {
    const shown = $('state-filter').value;
    if (shown === 'connected' && !device.connected) return false;
    if (shown === 'lost' && device.connected) return false;
    const needle = $('filter').value.trim().toLowerCase();
    if (!needle) return true;
    return [device.label, device.id, device.ip, device.peer, device.protocol,
            formatProtocol(device.protocol), device.node]
        .some((field) => typeof field === 'string' && field.toLowerCase().includes(needle));
  }

  function renderDevices() {
    const body = $('devices-body');
    const shown = state.devices.filter(matchesFilter).sort(compareDevices);
    const rows = [];
    const clustered = state.cluster !== null;
    $('node-column').hidden = !clustered;
    for (const device of shown) {
      const row = document.createElement('tr');
      if (device.remote) {
        row.classList.add('remote');
        row.dataset.remoteId = String(device.id);
      } else {
        row.dataset.id = String(device.id);
        row.tabIndex = 0;
      }
      if (!device.connected) row.classList.add('lost');
      if (device.id === state.selected) row.classList.add('selected');
      cell(row, device.label);
      cell(row, device.id, 'mono');
      cell(row, formatProtocol(device.protocol));
      if (clustered) cell(row, device.node ?? '–', 'node');
      cell(row, device.connected ? 'connected' : 'lost',
          device.connected ? 'state state-connected' : 'state state-lost');
      cell(row, device.ip);
      cell(row, formatTime(device.first_connect));
      cell(row, formatTime(device.last_connect));
      cell(row, formatTime(device.last_lost));
      cell(row, device.clients, 'num');
      cell(row, formatRate(device.requests_per_sec), 'num');
      cell(row, formatRate(device.registers_per_sec), 'num');
      cell(row, device.mqtt_registers, 'num');
      rows.push(row);
    }
    if (rows.length === 0) {
      const row = document.createElement('tr');
      const td = cell(row, state.devices.length === 0 ? 'No device has connected yet.'
                                                       : 'No device matches the filter.',
                      'muted');
      td.colSpan = clustered ? 13 : 12;
      rows.push(row);
    }
    body.replaceChildren(...rows);
    const connected = state.devices.filter((device) => device.connected).length;
    setText($('device-total'), state.devices.length + ' devices, ' + connected + ' connected');
    for (const th of document.querySelectorAll('#devices th[data-sort]')) {
      if (th.dataset.sort === state.sortKey) {
        th.setAttribute('aria-sort', state.sortAscending ? 'ascending' : 'descending');
      } else {
        th.removeAttribute('aria-sort');
      }
    }
    if (state.selected) {
      const device = selectedDevice();
      if (device) renderSelectedSummary(device);
    }
  }

  function renderJournal(lines) {
    const pre = $('journal');
    const atBottom = pre.scrollHeight - pre.scrollTop - pre.clientHeight < 4;
    const tail = lines.slice(-JOURNAL_LINES).map((line) => String(line));
    setText(pre, tail.length ? tail.join('\n') : 'The journal is empty.');
    if (atBottom) pre.scrollTop = pre.scrollHeight;
  }

  // ---- the chosen device ----

  function selectedDevice() {
    return state.devices.find((device) => device.id === state.selected) || null;
  }

  function selectedIsCalmnest() {
    const device = selectedDevice();
    return Boolean(device) && device.protocol === CALMNEST_PROTOCOL;
  }

  function renderSelectedSummary(device) {
    setText($('device-title'), device.label);
    setText($('device-id'), device.id);
    setText($('device-protocol'), formatProtocol(device.protocol));
    const stateCell = $('device-state');
    setText(stateCell, device.connected ? 'connected' : 'lost');
    stateCell.className = device.connected ? 'state-connected' : 'state-lost';
    setText($('device-peer'), device.peer ?? '');
    const calmnest = device.protocol === CALMNEST_PROTOCOL;
    const note = $('register-note');
    if (!calmnest) {
      setText(note, device.protocol === null || device.protocol === undefined
          ? 'The device has not connected since the server started; its registers cannot be read.'
          : 'This device speaks ' + formatProtocol(device.protocol) +
            '; its registers are reached by its own clients, not from here.');
    }
    note.hidden = calmnest;
    $('read-form').hidden = !calmnest;
    $('write-form').hidden = !calmnest || state.scope !== 'write';
  }

  function renderDetail(detail) {
    if (!detail || detail.id !== state.selected) return;
    const items = [];
    for (const client of Array.isArray(detail.client_list) ? detail.client_list : []) {
      const item = document.createElement('li');
      setText(item, String(client.peer) + ' – ' + (client.connected ? 'connected' : 'lost') +
          ', since ' + formatTime(client.connected_at) +
          (client.last_lost ? ', lost ' + formatTime(client.last_lost) : ''));
      items.push(item);
    }
    if (items.length === 0) {
      const item = document.createElement('li');
      item.className = 'muted';
      setText(item, 'No client has been admitted to this device.');
      items.push(item);
    }
    $('client-list').replaceChildren(...items);
  }

  function selectDevice(id) {
    if (state.selected !== id) {
      state.selected = id;
      state.lastRead = null;
      $('registers').hidden = true;
      $('registers-body').replaceChildren();
      hideMessage($('register-message'));
      $('client-list').replaceChildren();
    }
    $('device-panel').hidden = false;
    renderDevices();
    refresh();
  }

  function parseWhole(text, min, max) {
    const trimmed = String(text).trim();
    let value;
    if (/^0x[0-9a-f]+$/i.test(trimmed)) {
      value = parseInt(trimmed.slice(2), 16);
    } else if (/^[0-9]+$/.test(trimmed)) {
      value = parseInt(trimmed, 10);
    } else {
      return null;
    }
    return value >= min && value <= max ? value : null;
  }

  async function readRegisters(id, start, count) {
    const message = $('register-message');
    const addresses = count === 1 ? String(start) : start + '-' + (start + count - 1);
    showMessage(message, 'Reading registers ' + addresses + '…', true);
    try {
      const answer = await api('GET', '/api/v1/devices/' + encodeURIComponent(id) +
          '/registers?addresses=' + encodeURIComponent(addresses));
      if (id !== state.selected) return;
      const registers = answer && answer.registers ? answer.registers : {};
      const rows = [];
      for (let address = start; address < start + count; address += 1) {
        const value = registers[String(address)];
        const row = document.createElement('tr');
        row.dataset.address = String(address);
        cell(row, address, 'num');
        cell(row, value, 'num value');
        cell(row, typeof value === 'number'
            ? '0x' + value.toString(16).toUpperCase().padStart(4, '0') : '', 'num mono');
        rows.push(row);
      }
      $('registers-body').replaceChildren(...rows);
      $('registers').hidden = false;
      state.lastRead = { id, start, count };
      showMessage(message, 'Registers ' + addresses + ' read at ' +
          new Date().toLocaleTimeString() + '.', true);
    } catch (error) {
      if (id !== state.selected) return;
      showMessage(message, describe(error));
      if (error instanceof ApiError && error.status === 401) askForKey(describe(error));
    }
  }

  async function writeRegister(id, address, value) {
    const message = $('register-message');
    try {
      await api('PUT', '/api/v1/devices/' + encodeURIComponent(id) + '/registers',
          { registers: { [String(address)]: value } });
      if (id !== state.selected) return;
      showMessage(message, 'Register ' + address + ' = ' + value + ' handed to the device.', true);
      const last = state.lastRead;
      if (last && last.id === id && address >= last.start && address < last.start + last.count) {
        await readRegisters(id, last.start, last.count);
      }
    } catch (error) {
      if (id !== state.selected) return;
      showMessage(message, describe(error));
      if (error instanceof ApiError && error.status === 401) askForKey(describe(error));
    }
  }

  // ---- wiring ----

  function start() {
    $('key-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const key = $('key-input').value.trim();
      if (!key) {
        showMessage($('message'), 'Enter an API key first.');
        return;
      }
      useKey(key);
    });
    $('forget-key').addEventListener('click', () => askForKey(null));
    $('filter').addEventListener('input', renderDevices);
    $('state-filter').addEventListener('change', renderDevices);
    for (const th of document.querySelectorAll('#devices th[data-sort]')) {
      th.addEventListener('click', () => {
        if (state.sortKey === th.dataset.sort) {
          state.sortAscending = !state.sortAscending;
        } else {
          state.sortKey = th.dataset.sort;
          state.sortAscending = true;
        }
        renderDevices();
      });
    }
    const body = $('devices-body');
    const choose = (event) => {
      const row = event.target.closest('tr[data-id]');
      if (row) selectDevice(row.dataset.id);
    };
    body.addEventListener('click', choose);
    body.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        choose(event);
      }
    });
    $('read-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const start = parseWhole($('read-start').value, 0, MAX_REGISTER);
      const count = parseWhole($('read-count').value, 1, MAX_READ_COUNT);
      if (start === null || count === null || start + count - 1 > MAX_REGISTER) {
        showMessage($('register-message'), 'Give a first register 0–65535 and a count 1–' +
            MAX_READ_COUNT + ' that stays within register 65535.');
        return;
      }
      if (state.selected) readRegisters(state.selected, start, count);
    });
    $('write-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const address = parseWhole($('write-address').value, 0, MAX_REGISTER);
      const value = parseWhole($('write-value').value, 0, 0xFFFF);
      if (address === null || value === null) {
        showMessage($('register-message'),
            'Give a register 0–65535 and a value 0–65535 (decimal or 0x hexadecimal).');
        return;
      }
      if (state.selected) writeRegister(state.selected, address, value);
    });

    const stored = sessionStorage.getItem(KEY_STORAGE);
    if (stored) {
      useKey(stored);
    } else {
      askForKey(null);
    }
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
