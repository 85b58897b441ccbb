#!/usr/bin/python3
"""Drives the status page in headless Chromium (Selenium) for one case of the browser tests.

Run by status_page_browser_test with /usr/bin/python3. Exit status: 0 the case passed, 1 it
failed (the reason on standard error), 77 the browser could not be started (skip).

Where the case needs the test to act on the server (stop the simulator, stop the server) the
script prints "WAITING <name>" and waits until the test has created the file <work>/<name>.
"""

import argparse
import http.client
import os
import re
import sys
import time
import urllib.parse

EXIT_FAILED = 1
EXIT_NO_BROWSER = 77
CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
ACTION_TIMEOUT_S = 60
PAGE_READY_TIMEOUT_S = 30
PAGE_SIZE = 50  # rows of the device table the page shows at once (status.js)
# The two screens the layout is made for: a common laptop and a phone.
LAPTOP = {'width': 1366, 'height': 768, 'deviceScaleFactor': 1, 'mobile': False}
PHONE = {'width': 390, 'height': 844, 'deviceScaleFactor': 1, 'mobile': True}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Page:
    """The browser on the status page, with the few reads the cases share."""

    def __init__(self, args):
        self.args = args
        self.driver = start_browser(args)

    def close(self):
        try:
            self.driver.quit()
        except Exception:  # the browser may be gone already; the driver is stopped by its pid
            pass

    def shot(self, step):
        path = os.path.join(self.args.shots, f'{self.args.case}-{step}.png')
        self.driver.save_screenshot(path)
        print(f'screenshot {path}', flush=True)

    def js(self, script, *arguments):
        return self.driver.execute_script(script, *arguments)

    def wait(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        last_error = None
        while time.monotonic() < deadline:
            try:
                value = condition()
                if value:
                    return value
            except Exception as error:  # elements are redrawn every 2 s; try again
                last_error = error
            time.sleep(0.1)
        raise Failure(f'timed out after {timeout} s waiting for {what}'
                      + (f' (last error: {last_error})' if last_error else '')
                      + f'\n--- page text:\n{self.body_text()}')

    def body_text(self):
        try:
            return self.js('return document.body ? document.body.innerText : "(no body)";')
        except Exception as error:
            return f'(page text unavailable: {error})'

    def visible(self, element_id):
        return self.js('const e = document.getElementById(arguments[0]);'
                       'return Boolean(e) && !e.hidden && e.offsetParent !== null;', element_id)

    def text(self, element_id):
        return self.js('const e = document.getElementById(arguments[0]);'
                       'return e ? e.textContent : null;', element_id)

    def rows(self):
        return self.js(
            'return Array.from(document.querySelectorAll("#devices-body tr[data-id]")).map(r =>'
            ' ({id: r.dataset.id, lost: r.classList.contains("lost"),'
            '   cells: Array.from(r.cells).map(c => c.textContent)}));')

    def row(self, device_id):
        for row in self.rows():
            if row['id'] == device_id:
                return row
        return None

    def open(self):
        wait_for_http(self.args.url)
        self.driver.get(self.args.url + '/')
        self.wait(lambda: self.visible('key-section') or self.visible('main'), 10,
                  'the page to show the key prompt or the devices')

    def enter_key(self, key):
        self.wait(lambda: self.visible('key-section'), 10, 'the key prompt')
        field = self.driver.find_element('id', 'key-input')
        field.clear()
        field.send_keys(key)
        self.driver.find_element('id', 'key-submit').click()

    def open_with_key(self, key):
        self.open()
        self.enter_key(key)
        self.wait(lambda: self.visible('main') and self.text('updated') not in ('–', None), 10,
                  'the devices after the key was given')

    def click_row(self, device_id):
        self.js('document.querySelector(`#devices-body tr[data-id="${arguments[0]}"]`).click();',
                device_id)
        self.wait(lambda: self.visible('device-panel') and self.text('device-id') == device_id, 10,
                  f'the panel of device {device_id}')

    def severe_console_lines(self):
        return [entry['message'] for entry in self.driver.get_log('browser')
                if entry.get('level') == 'SEVERE']


def start_browser(args):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as error:
        print(f'SKIP: python3-selenium is not installed ({error}); scripts/setup.sh installs it',
              flush=True)
        sys.exit(EXIT_NO_BROWSER)
    if not os.path.exists(CHROMIUM) or not os.path.exists(CHROMEDRIVER):
        print(f'SKIP: {CHROMIUM} or {CHROMEDRIVER} is missing; scripts/setup.sh installs chromium '
              'and chromium-driver', flush=True)
        sys.exit(EXIT_NO_BROWSER)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--window-size=1400,1050', '--no-first-run', '--no-default-browser-check',
                     '--disable-extensions', '--disable-background-networking',
                     '--password-store=basic', '--lang=en-US',
                     f'--user-data-dir={os.path.join(args.work, "chromium-profile")}'):
        options.add_argument(argument)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    service = Service(executable_path=CHROMEDRIVER, port=args.driver_port,
                      log_path=os.path.join(args.work, 'chromedriver.log'))
    try:
        return webdriver.Chrome(service=service, options=options)
    except Exception as error:
        try:
            service.stop()
        except Exception:
            pass
        print(f'SKIP: headless chromium cannot start here: {error}', flush=True)
        sys.exit(EXIT_NO_BROWSER)


def http_get(url, path, headers=None):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        # The path goes out exactly as given (no normalisation by a client library).
        connection.putrequest('GET', path, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        body = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, body
    finally:
        connection.close()


def wait_for_http(url):
    deadline = time.monotonic() + PAGE_READY_TIMEOUT_S
    last = None
    while time.monotonic() < deadline:
        try:
            status, _, _ = http_get(url, '/healthz')
            if status == 200:
                return
            last = f'status {status}'
        except OSError as error:
            last = str(error)
        time.sleep(0.1)
    raise Failure(f'the REST server at {url} did not answer /healthz: {last}')


def wait_for_test(args, name):
    print(f'WAITING {name}', flush=True)
    marker = os.path.join(args.work, name)
    deadline = time.monotonic() + ACTION_TIMEOUT_S
    while not os.path.exists(marker):
        check(time.monotonic() < deadline, f'the test did not do "{name}"')
        time.sleep(0.05)


# ---- cases ----

def case_page_takes_key(page, args):
    # The files themselves: no key, their own media types, the policy, and nothing else served.
    for path, media_type in (('/', 'text/html'), ('/index.html', 'text/html'),
                             ('/status.js', 'text/javascript'), ('/status.css', 'text/css'),
                             ('/favicon.svg', 'image/svg+xml')):
        status, headers, _ = http_get(args.url, path)
        check(status == 200, f'GET {path}: {status}')
        check(headers.get('content-type', '').startswith(media_type),
              f'GET {path}: Content-Type {headers.get("content-type")}')
        check(headers.get('x-content-type-options') == 'nosniff', f'GET {path}: no nosniff')
        policy = headers.get('content-security-policy', '')
        check("script-src 'self'" in policy and 'unsafe' not in policy,
              f'GET {path}: Content-Security-Policy {policy!r}')
    for path in ('/api_keys', '/settings.ini', '/logs/log.txt', '/web/index.html',
                 '/status.js/', '/../api_keys', '/%2e%2e/api_keys', '/..%2fapi_keys',
                 '/database/app_db.db'):
        status, _, body = http_get(args.url, path)
        check(status in (400, 404), f'GET {path}: {status}')
        check(b'admin' not in body and b'[General]' not in body, f'GET {path} leaked {body!r}')

    page.open()
    check(page.visible('key-section'), 'no key prompt on a first visit')
    check(not page.visible('main'), 'the devices are shown before a key was given')
    page.shot('prompt')
    page.enter_key(args.key)
    page.wait(lambda: page.visible('main') and page.text('updated') != '–', 10,
              'the page after the key')
    check(not page.visible('key-section'), 'the key prompt stays after a good key')
    check(page.js('return sessionStorage.getItem("calmnest.apiKey");') == args.key,
          'the key is not kept in sessionStorage')
    check(page.js('return localStorage.length;') == 0, 'something was put in localStorage')
    page.wait(lambda: 'No device has connected yet.' in page.text('devices-body'), 10,
              'the empty device table')
    check(page.text('mqtt-state') == 'disconnected', f'MQTT: {page.text("mqtt-state")}')
    check(re.fullmatch(r'\d+\.\d\d', page.text('http-rate') or ''),
          f'HTTP rate: {page.text("http-rate")!r}')
    check(page.text('device-count') == '0 of 0', f'devices: {page.text("device-count")!r}')
    page.shot('accepted')

    # A reload keeps the key of this tab; "Forget key" drops it.
    page.driver.refresh()
    page.wait(lambda: page.visible('main') and page.text('updated') != '–', 10,
              'the devices after a reload, without a prompt')
    page.driver.find_element('id', 'forget-key').click()
    page.wait(lambda: page.visible('key-section'), 10, 'the prompt after "Forget key"')
    check(page.js('return sessionStorage.getItem("calmnest.apiKey");') is None,
          'the key stays in sessionStorage after "Forget key"')

    violations = [line for line in page.severe_console_lines()
                  if 'Content Security Policy' in line or 'Refused' in line]
    check(not violations, 'the page breaks its own policy: ' + '\n'.join(violations))


def case_device_listed(page, args):
    page.open()
    page.enter_key(args.key)
    started = time.monotonic()
    page.wait(lambda: (page.row(args.device) or {}).get('cells', [None] * 4)[3] == 'connected', 5,
              f'device {args.device} listed as connected within 5 s')
    print(f'listed after {time.monotonic() - started:.2f} s', flush=True)
    row = page.row(args.device)
    cells = row['cells']
    check(re.fullmatch(r'ID: \[\d+, \d+\]', cells[0]), f'label {cells[0]!r}')
    check(cells[2] == 'Calmnest', f'protocol {cells[2]!r}')
    check(cells[4] == '127.0.0.1', f'ip {cells[4]!r}')
    check(re.fullmatch(r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d', cells[5]), f'first connect {cells[5]!r}')
    check(cells[7] == '–', f'last lost {cells[7]!r} for a device never lost')
    check(not row['lost'], 'a connected device is marked lost')
    page.wait(lambda: len(page.rows()) == args.devices, 10, f'{args.devices} devices listed')
    page.shot('listed')

    # Sorting by id both ways, filtering by text and by state.
    page.driver.find_element('css selector', '#devices th[data-sort="id"]').click()
    ascending = [row['id'] for row in page.rows()]
    check(ascending == sorted(ascending), f'ids not ascending: {ascending}')
    page.driver.find_element('css selector', '#devices th[data-sort="id"]').click()
    descending = [row['id'] for row in page.rows()]
    check(descending == sorted(ascending, reverse=True), f'ids not descending: {descending}')
    field = page.driver.find_element('id', 'filter')
    field.send_keys(args.device.upper())
    page.wait(lambda: [row['id'] for row in page.rows()] == [args.device], 5,
              'the filter to keep only the first device')
    field.clear()
    field.send_keys('no-such-device')
    page.wait(lambda: 'No device matches the filter.' in page.text('devices-body'), 5,
              'the filter to show no device')
    field.clear()
    page.js('const s = document.getElementById("state-filter"); s.value = "lost";'
            's.dispatchEvent(new Event("change"));')
    page.wait(lambda: page.rows() == [], 5, 'no lost device while all are connected')


def case_device_lost(page, args):
    page.open_with_key(args.key)
    page.wait(lambda: (page.row(args.device) or {}).get('cells', [None] * 4)[3] == 'connected', 10,
              'the device listed as connected')
    wait_for_test(args, 'stop-device')
    page.wait(lambda: page.row(args.device) and page.row(args.device)['lost']
              and page.row(args.device)['cells'][3] == 'lost'
              and page.row(args.device)['cells'][7] != '–', 20,
              'the device marked lost, with its time of loss, and still listed')
    page.shot('lost')

    # Reading the registers of the lost device: 503 shown as a message.
    page.click_row(args.device)
    page.driver.find_element('id', 'read-submit').click()
    page.wait(lambda: page.visible('register-message')
              and '503' in (page.text('register-message') or ''), 15,
              'the 503 of a register read on a lost device')
    page.shot('offline-read')

    # The server goes away: a message, and the last data stays on the page.
    wait_for_test(args, 'stop-server')
    page.wait(lambda: page.visible('message')
              and 'cannot be reached' in (page.text('message') or ''), 15,
              'the message that the server cannot be reached')
    check(page.row(args.device) is not None, 'the table was emptied when the server went away')
    page.wait(lambda: page.visible('stale-note')
              and re.fullmatch(r'stale since .+', page.text('stale-note') or ''), 5,
              'the header saying since when the data is stale')
    badges = page.js('const muted = getComputedStyle(document.querySelector("#summary dt")).color;'
                     'return Array.from(document.querySelectorAll("#summary dd:not(#stale-note)"))'
                     '.filter(d => getComputedStyle(d).color !== muted).map(d => d.id);')
    check(badges == [], f'header badges still coloured as live while stale: {badges}')
    check(page.visible('device-stale') and 'stale since' in page.text('device-stale'),
          'the open details are not marked stale')
    page.shot('server-gone')


def case_registers(page, args):
    page.open_with_key(args.key)
    page.wait(lambda: (page.row(args.device) or {}).get('cells', [None] * 4)[3] == 'connected', 10,
              'the device listed as connected')
    page.click_row(args.device)
    page.wait(lambda: page.visible('write-form'), 10, 'the write form for a write key')
    page.driver.find_element('id', 'read-submit').click()

    def values():
        return page.js(
            'return Array.from(document.querySelectorAll("#registers-body tr")).map(r =>'
            ' [r.cells[0].textContent, r.cells[1].textContent, r.cells[2].textContent]);')

    expected = [[str(a), str(a), f'0x{a:04X}'] for a in range(100, 110)]
    page.wait(lambda: values() == expected, 15, f'registers 100-109 shown as {expected}')
    page.shot('read')

    address = page.driver.find_element('id', 'write-address')
    address.send_keys('105')
    value = page.driver.find_element('id', 'write-value')
    value.send_keys('0xBEEF')
    page.driver.find_element('id', 'write-submit').click()
    expected[5] = ['105', '48879', '0xBEEF']
    page.wait(lambda: values() == expected, 15, 'register 105 read back as 48879 after the write')
    page.shot('written')


def case_wrong_key(page, args):
    page.open()
    page.enter_key(args.key)
    page.wait(lambda: page.visible('message') and '401' in (page.text('message') or ''), 10,
              'the message that the key was refused')
    check(page.visible('key-section'), 'no key prompt after a refused key')
    check(not page.visible('main'), 'the devices are shown for a refused key')
    check(page.js('return sessionStorage.getItem("calmnest.apiKey");') is None,
          'a refused key is kept')
    page.shot('refused')

    # A read key next: the devices, and no write form.
    page.enter_key(args.read_key)
    page.wait(lambda: page.visible('main') and not page.visible('message'), 10,
              'the devices after a good key, without the old message')
    page.wait(lambda: (page.row(args.device) or {}).get('cells', [None] * 4)[3] == 'connected', 10,
              'the device listed as connected')
    page.click_row(args.device)
    page.wait(lambda: page.visible('read-form'), 5, 'the read form')
    check(not page.visible('write-form'), 'a read key is offered the write form')
    page.shot('read-only')


def case_hostile_text(page, args):
    page.open_with_key(args.key)
    page.wait(lambda: page.row(args.device) is not None, 10, 'the stored device listed')
    row = page.row(args.device)
    check(row['cells'][4] == args.hostile_ip, f'ip shown as {row["cells"][4]!r}')
    check(row['lost'], 'the stored device is not marked lost')
    page.click_row(args.device)
    page.wait(lambda: page.text('device-peer') == args.hostile_peer, 10, 'the peer shown as text')
    page.shot('as-text')
    injected = page.js('return {flag: window.calmnestXss === undefined ? null : window.calmnestXss,'
                       ' elements: document.querySelectorAll("main script, main img, main svg,'
                       ' main iframe").length};')
    check(injected['flag'] is None, f'device text ran as script: window.calmnestXss = '
          f'{injected["flag"]}')
    check(injected['elements'] == 0, f'device text became {injected["elements"]} element(s)')


def case_cluster_nodes(page, args):
    page.open_with_key(args.key)
    page.wait(lambda: page.visible('node-column'), 10, 'the Node column of a node of a cluster')

    def device_row(device_id):
        return page.js(
            'const r = document.querySelector(`#devices-body tr[data-id="${arguments[0]}"],'
            ' #devices-body tr[data-remote-id="${arguments[0]}"]`);'
            'return r ? {remote: r.classList.contains("remote"),'
            ' cells: Array.from(r.cells).map(c => c.textContent)} : null;', device_id)

    def node_of(device_id):
        return (device_row(device_id) or {}).get('cells', [None] * 4)[3]

    page.wait(lambda: node_of(args.device) == args.node, 10,
              f'device {args.device} owned by {args.node}')
    page.wait(lambda: node_of(args.remote_device) == args.remote_node, 10,
              f'device {args.remote_device} of the other node owned by {args.remote_node}')
    check(not device_row(args.device)['remote'], 'this node\'s own device shown as remote')
    remote = device_row(args.remote_device)
    check(remote['remote'], 'the other node\'s device not marked remote')
    check(re.fullmatch(r'ID: \[\d+, \d+\]', remote['cells'][0]), f'label {remote["cells"][0]!r}')
    check(remote['cells'][2] == 'Calmnest', f'protocol {remote["cells"][2]!r}')
    page.shot('nodes')


def label_key(label):
    """The numbers of "ID: [high, low]", as the natural order compares them."""
    found = re.fullmatch(r'ID: \[(\d+), (\d+)\]', label)
    check(found, f'label {label!r}')
    return int(found.group(1)), int(found.group(2))


def in_viewport(page, selector):
    return page.js('const e = document.querySelector(arguments[0]); if (!e) return false;'
                   'const r = e.getBoundingClientRect();'
                   'return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0'
                   ' && r.top < innerHeight && r.right <= document.documentElement.clientWidth;',
                   selector)


def cut_columns(page):
    """The header and first-row cells that reach past the right edge of the page."""
    return page.js(
        'const width = document.documentElement.clientWidth;'
        'const cells = Array.from(document.querySelectorAll("#devices thead th:not([hidden]),'
        ' #devices-body tr:first-child td"));'
        'return cells.filter(c => c.getBoundingClientRect().right > width + 0.5)'
        '.map(c => c.className + " " + Math.round(c.getBoundingClientRect().right));')


def click_scrolled_row(page, device_id, block):
    """Scrolls the row of the device to `block` of the viewport and clicks it as a user would."""
    def click():
        row = page.driver.find_element('css selector', f'#devices-body tr[data-id="{device_id}"]')
        page.js('arguments[0].scrollIntoView({block: arguments[1]});', row, block)
        row.click()  # the rows are redrawn every refresh: a stale one is found again
        return True
    page.wait(click, 10, f'a click on the row of {device_id}')
    page.wait(lambda: page.visible('device-panel') and page.text('device-id') == device_id, 10,
              f'the details of {device_id}')


def list_devices(args, query, tag=None):
    headers = {'Authorization': 'Bearer ' + args.key}
    if tag:
        headers['If-None-Match'] = tag
    return http_get(args.url, '/api/v1/devices?' + query, headers)


def case_many_devices(page, args):
    # The server takes a key file made while it runs within a second or so; more so while a
    # thousand devices dial in.
    wait_for_http(args.url)
    deadline = time.monotonic() + PAGE_READY_TIMEOUT_S
    while list_devices(args, 'limit=1')[0] != 200:
        check(time.monotonic() < deadline, 'the key was not taken by the server')
        time.sleep(0.1)
    page.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', LAPTOP)
    page.open_with_key(args.key)
    page.wait(lambda: (page.text('page-range') or '').endswith(f'of {args.devices}'), 120,
              f'{args.devices} devices known to the server')

    # A fresh start of the page with every device known: one page of rows, not the whole list.
    page.driver.refresh()
    page.wait(lambda: page.js('return window.calmnestTimings.firstRows;') is not None, 10,
              'the first rows after a reload')
    print(f'measured: first rows {page.js("return window.calmnestTimings.firstRows;"):.0f} ms after the key '
          f'was taken', flush=True)
    page.wait(lambda: len(page.rows()) == PAGE_SIZE, 10, f'a page of {PAGE_SIZE} rows')
    print(f'measured: page height {page.js("return document.documentElement.scrollHeight;")} px', flush=True)

    # Labels in natural order, across the pages too.
    first_page = [label_key(row['cells'][0]) for row in page.rows()]
    check(first_page == sorted(first_page), f'labels not in natural order: {first_page}')
    page.driver.find_element('id', 'page-next').click()
    page.wait(lambda: page.text('page-range') == f'{PAGE_SIZE + 1}–{2 * PAGE_SIZE} of '
              f'{args.devices}', 10, 'the second page')
    page.wait(lambda: page.rows() and label_key(page.rows()[0]['cells'][0]) >= first_page[-1], 10,
              'the second page continuing the order of the first')
    second_page = [label_key(row['cells'][0]) for row in page.rows()]
    check(second_page == sorted(second_page), f'second page not in order: {second_page}')

    # Every column inside a 1366 px screen.
    cut = cut_columns(page)
    check(not cut, f'columns cut at {LAPTOP["width"]} px: {cut}')
    page.shot('laptop')

    # A row low on the page: its details open where the user is.
    ids = [row['id'] for row in page.rows()]
    click_scrolled_row(page, ids[len(ids) * 3 // 4], 'center')
    page.wait(lambda: page.js('return window.calmnestTimings.details;') is not None, 10,
              'the details drawn from the server\'s answer')
    print(f'measured: details {page.js("return window.calmnestTimings.details;"):.0f} ms after the click',
          flush=True)
    check(in_viewport(page, '#device-title'), 'the details open outside the viewport')
    check(in_viewport(page, '#read-submit'), 'the register form opens outside the viewport')
    page.shot('laptop-details')
    page.driver.find_element('id', 'device-close').click()
    page.wait(lambda: not page.visible('device-panel'), 5, 'the details closed')

    # The search is the server's: a device of a later page is found by a part of its id.
    status, _, body = list_devices(args, f'offset={args.devices - 1}&limit=1')
    check(status == 200, f'the last device: {status} {body!r}')
    wanted = re.search(rb'"id":"([0-9a-f]{32})"', body).group(1).decode()
    field = page.driver.find_element('id', 'filter')
    field.send_keys(wanted.upper())
    page.wait(lambda: [row['id'] for row in page.rows()] == [wanted], 10,
              f'the search to find {wanted}, a device of the last page')
    check(page.text('page-range') == '1–1 of 1', f'search range {page.text("page-range")!r}')
    field.clear()
    field.send_keys(' ')  # an input event with an empty search
    page.wait(lambda: len(page.rows()) == PAGE_SIZE, 10, 'the whole list again')

    # A refresh of an unchanged page is a 304 without a body.
    status, headers, body = list_devices(args, 'q=' + wanted)
    tag = headers.get('etag')
    check(status == 200 and tag and wanted.encode() in body, f'search: {status} {tag} {body!r}')
    status, _, body = list_devices(args, 'q=' + wanted, tag)
    check(status == 304 and body == b'', f'the same list again: {status} {body!r}')

    # A phone: cards with the state first, nothing off the side.
    page.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', PHONE)
    page.js('window.scrollTo(0, 0);')
    page.wait(lambda: in_viewport(page, '#devices-body tr:first-child td.col-connected'), 5,
              f'the state of the first device on a {PHONE["width"]} px screen')
    check(in_viewport(page, '#devices-body tr:first-child td.col-label'),
          'the label of the first device off the phone\'s screen')
    order = page.js('const r = document.querySelector("#devices-body tr:first-child");'
                    'const s = r.querySelector(".col-connected").getBoundingClientRect();'
                    'const l = r.querySelector(".col-label").getBoundingClientRect();'
                    'return [s.top <= l.top, s.left <= l.left];')
    check(order == [True, True], f'the state does not come first on a phone: {order}')
    wide = page.js('return document.documentElement.scrollWidth;')
    check(wide <= PHONE['width'], f'the phone page is {wide} px wide')
    page.shot('phone')
    click_scrolled_row(page, page.rows()[-1]['id'], 'end')
    check(in_viewport(page, '#device-title'), 'the details open outside the phone\'s viewport')
    page.shot('phone-details')

    # The journal breaks lines between words; only a token longer than the line anywhere.
    wrap = page.js('const s = getComputedStyle(document.getElementById("journal"));'
                   'return [s.whiteSpace, s.overflowWrap, s.wordBreak];')
    check(wrap == ['pre-wrap', 'anywhere', 'normal'], f'journal wrapping {wrap}')


CASES = {
    'many_devices': case_many_devices,
    'cluster_nodes': case_cluster_nodes,
    'page_takes_key': case_page_takes_key,
    'device_listed': case_device_listed,
    'device_lost': case_device_lost,
    'registers': case_registers,
    'wrong_key': case_wrong_key,
    'hostile_text': case_hostile_text,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--case', required=True, choices=sorted(CASES))
    parser.add_argument('--url', required=True, help='http://127.0.0.1:PORT of the REST server')
    parser.add_argument('--shots', required=True, help='directory for the screenshots')
    parser.add_argument('--work', required=True, help="the case's scratch directory")
    parser.add_argument('--driver-port', type=int, required=True)
    parser.add_argument('--key', required=True)
    parser.add_argument('--read-key', default='')
    parser.add_argument('--device', default='', help='device id, 32 lower-case hex digits')
    parser.add_argument('--devices', type=int, default=1)
    parser.add_argument('--node', default='', help="this node's name in a cluster")
    parser.add_argument('--remote-device', default='', help='a device another node owns')
    parser.add_argument('--remote-node', default='', help='the node that owns it')
    parser.add_argument('--hostile-ip', default='')
    parser.add_argument('--hostile-peer', default='')
    args = parser.parse_args()
    os.makedirs(args.shots, exist_ok=True)

    page = Page(args)
    try:
        CASES[args.case](page, args)
    except Failure as failure:
        try:
            page.shot('failed')
        except Exception:
            pass
        print(f'FAILED: {failure}', file=sys.stderr, flush=True)
        # The reason's first line on standard output as well: page texts make stderr long.
        print(f'FAILED: {str(failure).splitlines()[0]}', flush=True)
        return EXIT_FAILED
    finally:
        page.close()
    print('PASSED', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
