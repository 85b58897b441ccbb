// Calmnest status page: reads the REST API with the key the user gives and redraws every 2 s.
// Everything a device or the server sends is put on the page with textContent, never as markup.
// The device table shows one page of the server's list at a time: search, order and paging are
// the server's (?q=, ?sort=, ?offset=, ?limit=), and a refresh of an unchanged page is a 304.
'use strict';

(function () {
  const KEY_STORAGE = 'calmnest.apiKey';
  const REFRESH_MS = 2000;
  const JOURNAL_LINES = 200;
  const MAX_READ_COUNT = 700;
  const MAX_REGISTER = 65535;
  const CALMNEST_PROTOCOL = 'calmnest_protocol';
  const PROTOCOL_NAMES = { calmnest_protocol: 'Calmnest', modbus_tcp: 'Modbus TCP' };
  const PAGE_SIZE = 50;
  // The largest page the cluster view gives (the REST API's maximum limit).
  const CLUSTER_PAGE_SIZE = 10000;
  const SEARCH_DELAY_MS = 250;  // typing pauses this long before the server is asked
  // The columns in table order; `title` heads the cell on a phone, where the table is cards.
  const COLUMNS = [
    { key: 'label', title: 'Label' },
    { key: 'id', title: 'ID' },
    { key: 'protocol', title: 'Protocol' },
    { key: 'node', title: 'Node' },
    { key: 'connected', title: 'State' },
    { key: 'ip', title: 'IP' },
    { key: 'first_connect', title: 'First connect' },
    { key: 'last_connect', title: 'Last connect' },
    { key: 'last_lost', title: 'Last lost' },
    { key: 'clients', title: 'Clients' },
    { key: 'requests_per_sec', title: 'Req/s' },
    { key: 'registers_per_sec', title: 'Regs/s' },
    { key: 'mqtt_registers', title: 'MQTT regs' },
  ];
  // Labels such as "ID: [1186, 7]" compare with their numbers as numbers, as the server orders.
  const NATURAL = new Intl.Collator('en', { numeric: true });

  const state = {
    key: null,
    scope: 'read',
    devices: [],     // the page on show, in the server's order, plus remote ones on the last
    total: 0,        // devices matching the search and state filter on the server
    offset: 0,       // of the page on show
    listTag: null,   // the ETag of the page on show, with the query it answers
    listQuery: null,
    selectedRecord: null,  // the chosen device as last read, when it is not on the page
    staleSince: null,      // when the first failed refresh of a run of failures happened
    searchTimer: null,
    cluster: null,  // {node} when the server is a node of a cluster
    sortKey: 'label',
    sortAscending: true,
    selected: null,
    timer: null,
    generation: 0,  // bumped when the key changes, so late answers for the old key are dropped
    lastRead: null, // {id, start, count} of the register range on show
    refreshing: false,
    refreshAgain: false,
    clickedAt: null,  // performance.now() of the last row chosen, until its details are drawn
    local: [],        // this node's devices of the page on show, as the server sent them
    known: null,      // devices this node knows, from the last list without search or filter
  };
  // What the browser tests read (ms, performance.now): from the key given to the first rows
  // drawn, and from a row chosen to its details drawn.
  window.calmnestTimings = { keyGiven: null, firstRows: null, details: null };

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

  // With `tag`, an unchanged answer is 304 and comes back as null.
  async function api(method, path, body, tag) {
    const headers = { Authorization: 'Bearer ' + state.key, Accept: 'application/json' };
    if (tag) headers['If-None-Match'] = tag;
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
    if (response.status === 304) return null;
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
    if (tag !== undefined && parsed) parsed.etag = response.headers.get('ETag');
    return parsed;
  }

  function listQuery() {
    const parts = ['offset=' + state.offset, 'limit=' + PAGE_SIZE,
                   'sort=' + (state.sortAscending ? '' : '-') + state.sortKey];
    const needle = $('filter').value.trim();
    if (needle) parts.push('q=' + encodeURIComponent(needle));
    const shown = $('state-filter').value;
    if (shown !== 'all') parts.push('connected=' + (shown === 'connected'));
    return '/api/v1/devices?' + parts.join('&');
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
    window.calmnestTimings.keyGiven = performance.now();
    window.calmnestTimings.firstRows = null;
    state.key = key;
    state.generation += 1;
    state.selected = null;
    state.lastRead = null;
    sessionStorage.setItem(KEY_STORAGE, key);
    $('key-section').hidden = true;
    $('main').hidden = false;
    $('summary').hidden = false;
    $('forget-key').hidden = false;
    state.selectedRecord = null;
    state.local = [];
    state.known = null;
    state.offset = 0;
    state.listTag = null;
    state.listQuery = null;
    state.staleSince = null;
    showPanel(false);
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
      const query = listQuery();
      const requests = [
        api('GET', query, undefined, query === state.listQuery ? state.listTag : null),
        api('GET', '/api/v1/status'),
        api('GET', '/api/v1/journal'),
        clusterView(),
      ];
      if (state.selected) {
        requests.push(api('GET', '/api/v1/devices/' + encodeURIComponent(state.selected)));
      }
      const [devices, status, journal, cluster, detail] = await Promise.all(requests);
      if (generation !== state.generation) return;
      if (devices) {  // null: the page is as it was (304)
        state.local = Array.isArray(devices.devices) ? devices.devices : [];
        state.total = typeof devices.total === 'number' ? devices.total : state.local.length;
        state.listTag = devices.etag;
        state.listQuery = query;
        if (!/[?&](q|connected)=/.test(query)) state.known = state.total;
      }
      if (state.offset > 0 && state.offset >= state.total) {
        // The list shrank under the page on show: go to its last page.
        state.offset = Math.max(0, Math.floor((state.total - 1) / PAGE_SIZE) * PAGE_SIZE);
        state.refreshAgain = true;
      }
      if (detail) state.selectedRecord = detail;
      mergeCluster(cluster);
      renderStatus(status || {});
      renderDevices();
      renderJournal(journal && Array.isArray(journal.journal) ? journal.journal : []);
      if (detail) renderDetail(detail);
      markStale(false);
      hideMessage($('message'));
      setText($('updated'), new Date().toLocaleTimeString());
    } catch (error) {
      if (generation !== state.generation) return;
      if (error instanceof ApiError && error.status === 401) {
        askForKey(describe(error) + ' Enter another key.');
        return;
      }
      markStale(true);
      showMessage($('message'), describe(error) + ' (showing the last data received; retrying)');
    }
  }

  // Everything on the page is from the last good refresh: greyed, and the header says since when.
  function markStale(stale) {
    if (stale && state.staleSince === null) state.staleSince = new Date();
    if (!stale) state.staleSince = null;
    document.body.classList.toggle('stale', stale);
    $('stale-badge').hidden = !stale;
    $('device-stale').hidden = !stale;
    if (stale) {
      const since = 'stale since ' + state.staleSince.toLocaleTimeString();
      setText($('stale-note'), since);
      setText($('device-stale'), 'These details are ' + since + '.');
    }
  }

  // In a cluster every device gets the node that owns it, and the devices other nodes own that this
  // node never saw join the list (marked remote: their details live on their owner).
  // The devices other nodes own follow the last page (marked remote: their details live on their
  // owner), narrowed by the same search as the server's list. One this node also knows (it was
  // connected here once) shows on its own page of the list as well.
  // The whole cluster view: its pages one after another, following each page's "next" cursor.
  async function clusterView() {
    const first = await api('GET', '/api/v1/cluster?limit=' + CLUSTER_PAGE_SIZE);
    let page = first;
    while (page && page.cluster === true && Array.isArray(page.devices) &&
           typeof page.next === 'string') {
      page = await api('GET', '/api/v1/cluster?limit=' + CLUSTER_PAGE_SIZE + '&after=' +
                       encodeURIComponent(page.next));
      if (page && Array.isArray(page.devices)) first.devices.push(...page.devices);
    }
    return first;
  }

  function mergeCluster(cluster) {
    state.devices = (state.local || []).slice();
    if (!cluster || cluster.cluster !== true || !Array.isArray(cluster.devices)) {
      state.cluster = null;
      return;
    }
    const owners = new Map();
    for (const device of cluster.devices) owners.set(String(device.id), device);
    for (const device of state.devices) {
      const owner = owners.get(String(device.id));
      device.node = owner ? String(owner.node) : null;
    }
    state.cluster = { node: String(cluster.node) };
    if (state.offset + PAGE_SIZE < state.total || $('state-filter').value === 'lost') return;
    const known = new Set(state.devices.map((device) => String(device.id)));
    const needle = $('filter').value.trim().toLowerCase();
    for (const [id, owner] of owners) {
      if (known.has(id) || owner.here) continue;
      const remote = {
        id, label: owner.label, protocol: owner.protocol, node: String(owner.node),
        connected: true, remote: true,
      };
      if (needle && !(id.includes(needle) || String(remote.label).toLowerCase().includes(needle))) {
        continue;
      }
      state.devices.push(remote);
    }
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
    setText($('device-count'), (status.devices_connected ?? '–') + ' of ' + (state.known ?? '–'));
    setText($('client-count'), status.clients_connected ?? '–');
    state.scope = status.key_scope === 'write' ? 'write' : 'read';
    $('write-form').hidden = state.scope !== 'write' || !selectedIsCalmnest();
  }

  // The order the server gives, applied to the page on show at once when a column title is
  // clicked, so that the table answers before the server does.
  function compareDevices(a, b) {
    const key = state.sortKey;
    const x = key === 'connected' ? (a.connected ? 1 : 0) : a[key];
    const y = key === 'connected' ? (b.connected ? 1 : 0) : b[key];
    const missingX = x === null || x === undefined;
    const missingY = y === null || y === undefined;
    if (missingX || missingY) return missingX === missingY ? 0 : (missingX ? 1 : -1);
    let order;
    if (typeof x === 'number' && typeof y === 'number') {
      order = x - y;
    } else if (key === 'label' || key === 'ip') {
      order = NATURAL.compare(String(x), String(y));
    } else {
      order = String(x) < String(y) ? -1 : (String(x) > String(y) ? 1 : 0);
    }
    return state.sortAscending ? order : -order;
  }

  function column(key) {
    return COLUMNS.find((entry) => entry.key === key);
  }

  function deviceCell(row, key, value, className) {
    const td = cell(row, value, 'col-' + key + (className ? ' ' + className : ''));
    td.dataset.title = column(key).title;
    return td;
  }

  function renderDevices() {
    const body = $('devices-body');
    const rows = [];
    const clustered = state.cluster !== null;
    $('node-column').hidden = !clustered;
    for (const device of state.devices) {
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
      deviceCell(row, 'label', device.label);
      deviceCell(row, 'id', device.id, 'mono');
      deviceCell(row, 'protocol', formatProtocol(device.protocol));
      if (clustered) deviceCell(row, 'node', device.node ?? '–', 'node');
      deviceCell(row, 'connected', device.connected ? 'connected' : 'lost',
          device.connected ? 'state state-connected' : 'state state-lost');
      deviceCell(row, 'ip', device.ip);
      deviceCell(row, 'first_connect', formatTime(device.first_connect), 'time');
      deviceCell(row, 'last_connect', formatTime(device.last_connect), 'time');
      deviceCell(row, 'last_lost', formatTime(device.last_lost), 'time');
      deviceCell(row, 'clients', device.clients, 'num');
      deviceCell(row, 'requests_per_sec', formatRate(device.requests_per_sec), 'num');
      deviceCell(row, 'registers_per_sec', formatRate(device.registers_per_sec), 'num');
      deviceCell(row, 'mqtt_registers', device.mqtt_registers, 'num');
      rows.push(row);
    }
    const searching = $('filter').value.trim() !== '' || $('state-filter').value !== 'all';
    if (rows.length === 0) {
      const row = document.createElement('tr');
      const td = cell(row, searching ? 'No device matches the filter.'
                                     : 'No device has connected yet.', 'muted');
      td.colSpan = clustered ? 13 : 12;
      rows.push(row);
    }
    body.replaceChildren(...rows);
    if (window.calmnestTimings.firstRows === null && state.devices.length > 0) {
      window.calmnestTimings.firstRows = performance.now() - window.calmnestTimings.keyGiven;
    }
    const first = state.total === 0 ? 0 : state.offset + 1;
    const last = Math.min(state.offset + PAGE_SIZE, state.total);
    setText($('page-range'), first + '–' + last + ' of ' + state.total);
    $('page-previous').disabled = state.offset === 0;
    $('page-next').disabled = state.offset + PAGE_SIZE >= state.total;
    $('pager').hidden = state.total <= PAGE_SIZE && state.offset === 0;
    setText($('device-total'), state.total + (searching ? ' devices match' : ' devices'));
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

  // The chosen device from the page on show, or as last read on its own when it is elsewhere.
  function selectedDevice() {
    return state.devices.find((device) => device.id === state.selected && !device.remote) ||
        (state.selectedRecord && state.selectedRecord.id === state.selected
            ? state.selectedRecord : null);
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
    renderSelectedSummary(selectedDevice() || detail);
    if (state.clickedAt !== null) {
      window.calmnestTimings.details = performance.now() - state.clickedAt;
      state.clickedAt = null;
    }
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

  // The details open beside the table, wherever the user has scrolled to: a fixed side panel
  // (the whole width on a phone) that Escape or its close button shuts.
  function showPanel(shown) {
    $('device-drawer').hidden = !shown;
    $('device-panel').hidden = !shown;
    if (!shown) {
      state.selected = null;
      state.selectedRecord = null;
      for (const row of document.querySelectorAll('#devices-body tr.selected')) {
        row.classList.remove('selected');
      }
    }
  }

  function selectDevice(id) {
    state.clickedAt = performance.now();
    if (state.selected !== id) {
      state.selected = id;
      state.selectedRecord = null;
      state.lastRead = null;
      $('registers').hidden = true;
      $('registers-body').replaceChildren();
      hideMessage($('register-message'));
      $('client-list').replaceChildren();
    }
    showPanel(true);
    renderDevices();
    $('device-close').focus({ preventScroll: true });
    refresh();
  }

  // A new search, order or state filter starts again at the first page.
  function relist(toFirstPage) {
    if (toFirstPage) state.offset = 0;
    state.devices.sort(compareDevices);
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
      // With partial=1 a register the device did not deliver in time comes as null, listed in
      // `missing`, instead of failing the whole read.
      const answer = await api('GET', '/api/v1/devices/' + encodeURIComponent(id) +
          '/registers?partial=1&addresses=' + encodeURIComponent(addresses));
      if (id !== state.selected) return;
      const registers = answer && answer.registers ? answer.registers : {};
      const rows = [];
      for (let address = start; address < start + count; address += 1) {
        const value = registers[String(address)];
        const row = document.createElement('tr');
        row.dataset.address = String(address);
        cell(row, address, 'num');
        cell(row, typeof value === 'number' ? value : '—', 'num value');
        cell(row, typeof value === 'number'
            ? '0x' + value.toString(16).toUpperCase().padStart(4, '0') : '', 'num mono');
        rows.push(row);
      }
      $('registers-body').replaceChildren(...rows);
      $('registers').hidden = false;
      state.lastRead = { id, start, count };
      const missing = answer && Array.isArray(answer.missing) ? answer.missing.length : 0;
      showMessage(message, 'Registers ' + addresses + ' read at ' +
          new Date().toLocaleTimeString() + '.' + (missing > 0
          ? ' ' + missing + ' not delivered by the device in time (—).' : ''), missing === 0);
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
      showMessage(message, 'Register ' + address + ' = ' + value + ' written by the device.', true);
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
    $('filter').addEventListener('input', () => {
      clearTimeout(state.searchTimer);
      state.searchTimer = setTimeout(() => relist(true), SEARCH_DELAY_MS);
    });
    $('state-filter').addEventListener('change', () => relist(true));
    $('page-previous').addEventListener('click', () => {
      state.offset = Math.max(0, state.offset - PAGE_SIZE);
      relist(false);
    });
    $('page-next').addEventListener('click', () => {
      if (state.offset + PAGE_SIZE < state.total) state.offset += PAGE_SIZE;
      relist(false);
    });
    $('device-close').addEventListener('click', () => showPanel(false));
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && !$('device-drawer').hidden) showPanel(false);
    });
    for (const th of document.querySelectorAll('#devices th[data-sort]')) {
      th.addEventListener('click', () => {
        if (state.sortKey === th.dataset.sort) {
          state.sortAscending = !state.sortAscending;
        } else {
          state.sortKey = th.dataset.sort;
          state.sortAscending = true;
        }
        relist(true);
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
