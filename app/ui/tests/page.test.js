// The page in Debian's Chromium, served by lockwren-ui-harness (the program's
// own resolver and policy), with a fake bridge that records every
// invoke(name, args) and answers with fixture view models that
// lockwren-ui-fixtures builds from real flow states.
//
// Environment (set by CTest): LOCKWREN_UI_HARNESS, LOCKWREN_UI_FIXTURES (the
// two programs), LOCKWREN_COMMAND_TABLE (command_table.hpp), LOCKWREN_UI_OUT
// (where fixtures and screenshots go).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const OUT = process.env.LOCKWREN_UI_OUT;
const WIDTH = 900;
const HEIGHT = 620;
const CODE = '123 456';

let harness;
let baseUrl;
let browser;
let fixtures;
let commands;
let shared;
const sent = new Set();

// name -> [[key, 'S' | 'L'], ...] from the one list of page commands.
function readCommandTable(file) {
  const table = new Map();
  for (const match of fs.readFileSync(file, 'utf8').matchAll(/^\s*C\((\w+)((?:,\s*[SL]\(\w+\))*)\)/gm)) {
    const args = [...match[2].matchAll(/([SL])\((\w+)\)/g)].map((m) => [m[2], m[1]]);
    table.set(match[1], args);
  }
  return table;
}

function startHarness() {
  return new Promise((resolve, reject) => {
    harness = spawn(process.env.LOCKWREN_UI_HARNESS, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    harness.on('error', reject);
    readline.createInterface({ input: harness.stdout }).once('line', (line) => resolve(line.trim()));
  });
}

before(async () => {
  commands = readCommandTable(process.env.LOCKWREN_COMMAND_TABLE);
  assert.equal(commands.size, 40);
  const dir = path.join(OUT, 'fixtures');
  execFileSync(process.env.LOCKWREN_UI_FIXTURES, [dir]);
  fixtures = new Map();
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
    fixtures.set(path.basename(file, '.json'), JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8')));
  }
  fs.mkdirSync(path.join(OUT, 'screens'), { recursive: true });
  baseUrl = await startHarness();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  shared = await newPage();
});

after(async () => {
  if (browser) await browser.close();
  if (harness) harness.kill();
});

// Runs in the page before any of its scripts: the recording bridge, then the
// prototype freeze the shell applies. The page's query names the fixture
// that answers (the harness ignores the query).
function fakeBridge(all) {
  const query = new URLSearchParams(location.search);
  const state = { calls: [], current: all[query.get('fixture')], plan: query.getAll('plan'), held: [] };
  window.__bridge = state;
  const copy = (value) => JSON.parse(JSON.stringify(value));
  const invoke = (name, args) => {
    state.calls.push({ name, args: copy(args), given: args, at: Date.now() });
    const step = state.plan.length ? state.plan.shift() : 'answer';
    if (step === 'fail') return Promise.reject(new Error('geweigerd'));
    if (step === 'hold') return new Promise((resolve) => state.held.push(() => resolve(copy(state.current))));
    return Promise.resolve(copy(state.current));
  };
  Object.defineProperty(window, 'lockwren', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
  Object.freeze(Object.prototype);
}

// A page of its own (a new page is slow to make on a busy machine, so most
// tests share one and only navigate it).
async function newPage({ clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: WIDTH, height: HEIGHT } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  if (clock) await page.clock.install();
  await page.addInitScript(fakeBridge, Object.fromEntries(fixtures));
  return page;
}

// `page` (the shared one by default) showing fixture `name`, its first
// toestand answered, with the calls taken.
async function open(name, page = shared) {
  page.errors.length = 0;
  await page.emulateMedia({ media: 'screen' });
  const response = await page.goto(`${baseUrl}?fixture=${name}`);
  await page.waitForSelector(`section[data-screen="${fixtures.get(name).screen}"]:not([hidden])`);
  const calls = await page.evaluate(() => window.__bridge.calls.splice(0));
  assert.deepEqual(calls.map((c) => c.name), ['toestand']);
  for (const c of calls) sent.add(c.name);
  page.response = response;
  return page;
}

async function close(page) {
  assert.deepEqual(page.errors, []);
  if (page !== shared) await page.context().close();
}

async function takeCalls(page, count = 1) {
  await page.waitForFunction((n) => window.__bridge.calls.length >= n, count);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  const calls = await page.evaluate(() => window.__bridge.calls.splice(0));
  for (const c of calls) sent.add(c.name);
  return calls;
}

// The call has the name and exactly the argument keys and types of the table.
function checkCall(call, name, args) {
  assert.equal(call.name, name);
  assert.ok(commands.has(name), `${name} is no command`);
  assert.deepEqual(call.args, args, name);
  const declared = commands.get(name);
  assert.deepEqual(Object.keys(call.args).sort(), declared.map(([k]) => k).sort(), `${name}: argument keys`);
  for (const [key, type] of declared) {
    if (type === 'S') assert.equal(typeof call.args[key], 'string', `${name}.${key}`);
    else assert.ok(Array.isArray(call.args[key]) && call.args[key].every((v) => typeof v === 'string'));
  }
}

async function codeFieldsEmpty(page) {
  const values = await page.$$eval('input[name="code"]', (inputs) => inputs.map((i) => i.value));
  assert.ok(values.length >= 6);
  assert.ok(values.every((v) => v === ''), `code fields: ${JSON.stringify(values)}`);
}

// No field keeps what was typed (the e-mail address the view model fills
// may stay), nor the arguments the page built from them.
async function typedFieldsEmpty(page, call) {
  const kept = await page.$$eval('input', (inputs) => inputs
    .filter((i) => !['checkbox', 'hidden', 'email'].includes(i.type) && i.value !== '').map((i) => i.name));
  assert.deepEqual(kept, [], 'fields that keep their text');
  for (const [key, value] of Object.entries(call.given)) {
    assert.ok(value === '' || (Array.isArray(value) && value.length === 0), `${call.name}.${key} kept`);
  }
}

async function fillCodes(page) {
  await page.$$eval('input[name="code"]', (inputs, code) => inputs.forEach((i) => { i.value = code; }), CODE);
}

test('every fixture shows the section its view model names, inside a 900x620 window', async () => {
  assert.ok(fixtures.size >= 24);
  const screens = new Set();
  for (const [name, model] of fixtures) {
    const page = await open(name);
    const shown = await page.$$eval('section[data-screen]', (all) => all.filter((s) => !s.hidden).map((s) => s.dataset.screen));
    assert.deepEqual(shown, [model.screen], name);
    screens.add(model.screen);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(OUT, 'screens', `${name}.png`) });

    const layout = await page.evaluate(() => {
      const section = document.querySelector('section:not([hidden])');
      const box = section.getBoundingClientRect();
      return {
        pageWidth: document.documentElement.scrollWidth,
        sectionOverflow: section.scrollWidth - section.clientWidth,
        box: { left: box.left, top: box.top, right: box.right, bottom: box.bottom },
        widest: Math.max(...[...section.querySelectorAll('*')].filter((e) => e.getClientRects().length)
          .map((e) => e.getBoundingClientRect().right)),
        // A screen that scrolls must not hide a button below its edge.
        lowestButton: Math.max(0, ...[...section.querySelectorAll('button')].filter((b) => b.getClientRects().length)
          .map((b) => b.getBoundingClientRect().bottom - Math.min(box.bottom, window.innerHeight))),
      };
    });
    assert.ok(layout.pageWidth <= WIDTH, `${name}: page ${layout.pageWidth}px wide`);
    assert.ok(layout.sectionOverflow <= 0, `${name}: section overflows by ${layout.sectionOverflow}px`);
    assert.ok(layout.box.left >= 0 && layout.box.top >= 0, `${name}: ${JSON.stringify(layout.box)}`);
    assert.ok(layout.box.right <= WIDTH && layout.box.bottom <= HEIGHT, `${name}: ${JSON.stringify(layout.box)}`);
    assert.ok(layout.widest <= WIDTH, `${name}: an element reaches ${layout.widest}px`);
    assert.ok(layout.lowestButton <= 0, `${name}: a button lies ${layout.lowestButton}px below the visible screen`);
    await close(page);
  }
  assert.equal(screens.size, 21);
});

test('every button with a command sends it without arguments and empties the code fields', async () => {
  const seen = new Set();
  for (const name of fixtures.keys()) {
    const page = await open(name);
    const buttons = await page.$$eval('section:not([hidden]) [data-cmd]',
      (all) => all.filter((b) => b.getClientRects().length).map((b) => b.dataset.cmd));
    for (const [index, command] of buttons.entries()) {
      const button = page.locator('section:not([hidden]) [data-cmd]').filter({ visible: true }).nth(index);
      if (command === 'herstelcode_verder') {
        assert.ok(await button.isDisabled(), 'Verder waits for the check box');
        await page.check('#written');
        assert.ok(await button.isEnabled());
        await page.uncheck('#written');
        assert.ok(await button.isDisabled());
        await page.check('#written');
      }
      await fillCodes(page);
      await button.click();
      const [call] = await takeCalls(page);
      checkCall(call, command, {});
      await codeFieldsEmpty(page);
      seen.add(command);
    }
    await close(page);
  }
  // Every button of the markup was reachable from some fixture.
  const page = await open('welkom');
  const markup = await page.$$eval('[data-cmd]', (all) => all.map((b) => b.dataset.cmd));
  await close(page);
  assert.deepEqual([...seen].sort(), [...new Set(markup)].sort());
});

// Each form: what is typed, and the command and arguments that must arrive.
const formCases = [
  { fixture: 'uitnodiging', command: 'uitnodiging_lezen', fill: { link: ' https://lockwren.nl/uitnodiging#abc ' },
    args: { link: ' https://lockwren.nl/uitnodiging#abc ' } },
  { fixture: 'wachtwoord', command: 'wachtwoord_kiezen', fill: { wachtwoord: 'paard batterij', herhaling: 'paard batterij!' },
    args: { wachtwoord: 'paard batterij', herhaling: 'paard batterij!' } },
  { fixture: 'code_app', command: 'code_app_bevestigen', fill: { code: CODE }, args: { code: CODE } },
  { fixture: 'herstel_controleren', command: 'herstelcode_controleren', fill: { antwoord0: 'R38E', antwoord1: ' 0m30' },
    args: { antwoorden: ['R38E', ' 0m30'] } },
  { fixture: 'inloggen', command: 'inloggen', fill: { wachtwoord: 'geheim wachtwoord' },
    args: { adres: 'anna@example.org', wachtwoord: 'geheim wachtwoord' } },
  { fixture: 'vorig_wachtwoord', command: 'vorig_wachtwoord', fill: { wachtwoord: 'oud' }, args: { wachtwoord: 'oud' } },
  { fixture: 'inlog_code', command: 'inlog_code', fill: { code: CODE }, args: { code: CODE }, enter: true },
  { fixture: 'wachtwoord_wijzigen', command: 'wachtwoord_wijzigen', fill: { huidig: 'a', nieuw: 'b', herhaal: 'c' },
    args: { huidig: 'a', nieuw: 'b', herhaal: 'c' } },
  { fixture: 'wachtwoord_code', command: 'wachtwoord_code', fill: { code: CODE }, args: { code: CODE } },
  { fixture: 'herstel_code', command: 'herstel_beginnen', fill: { adres: 'bram@example.org', herstelcode: '000g 40r4' },
    args: { adres: 'bram@example.org', herstelcode: '000g 40r4' } },
  { fixture: 'herstel_bevestigen', command: 'herstel_bevestigen', fill: { code: '12345678' }, args: { code: '12345678' } },
  { fixture: 'herstel_wachtwoord', command: 'herstel_wachtwoord', fill: { nieuw: 'x', herhaal: 'y' },
    args: { nieuw: 'x', herhaal: 'y' } },
  { fixture: 'nieuwe_herstelcode_code', command: 'nieuwe_herstelcode_code', fill: { code: CODE }, args: { code: CODE } },
  { fixture: 'apparaten', command: 'apparaat_afmelden', fill: { code: CODE },
    args: { writerId: '0b6f5a2e-2222-4222-8222-222222222222', code: CODE }, alsoButton: true },
];

test('every form sends its command with the arguments as typed, and nothing typed stays behind', async () => {
  for (const c of formCases) {
    const page = await open(c.fixture);
    const form = page.locator(`section:not([hidden]) form[data-submit="${c.command}"]`);
    for (const [field, value] of Object.entries(c.fill)) await form.locator(`[name="${field}"]`).fill(value);
    if (c.enter) await form.locator('input[name="code"]').press('Enter');
    else await form.locator('button[type="submit"]').click();
    const [call] = await takeCalls(page);
    checkCall(call, c.command, c.args);
    await codeFieldsEmpty(page);
    await typedFieldsEmpty(page, call);
    await close(page);
  }
});

test('device rows and invitation cards send their commands', async () => {
  let page = await open('apparaten');
  const rows = page.locator('#devices .card.device');
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(0).locator('button').count(), 0, 'this system has no button');
  assert.equal(await rows.nth(0).locator('.chip').textContent(), 'Dit systeem');
  await rows.nth(1).getByRole('button', { name: 'Afmelden' }).click();
  checkCall((await takeCalls(page))[0], 'apparaat_afmelden', { writerId: '0b6f5a2e-2222-4222-8222-222222222222', code: '' });
  await close(page);

  page = await open('status_invites');
  const cards = page.locator('#invites .invite-card');
  assert.equal(await cards.count(), 2);
  const first = fixtures.get('status_invites').invites[0];
  const second = fixtures.get('status_invites').invites[1];
  assert.equal(await cards.nth(1).locator('button').count(), 1, 'a postponed card has only Accepteren');
  assert.match(await cards.nth(1).getAttribute('class'), /\blater\b/);
  await cards.nth(0).getByRole('button', { name: 'Accepteren' }).click();
  checkCall((await takeCalls(page))[0], 'uitnodiging_accepteren', { folderId: first.folder_id, code: first.code });
  await cards.nth(0).getByRole('button', { name: 'Niet nu' }).click();
  checkCall((await takeCalls(page))[0], 'uitnodiging_later', { folderId: first.folder_id });
  await cards.nth(1).getByRole('button', { name: 'Accepteren' }).click();
  checkCall((await takeCalls(page))[0], 'uitnodiging_accepteren', { folderId: second.folder_id, code: second.code });
  await close(page);
});

test('a running command disables the screen, ignores more clicks and restores it afterwards', async () => {
  const page = await open('uitnodiging');
  const buttons = page.locator('section:not([hidden]) button');
  const spinner = page.locator('section:not([hidden]) span.spinner');
  await page.evaluate(() => window.__bridge.plan.push('hold'));
  await page.locator('input[name="link"]').fill('x');
  await page.locator('section:not([hidden]) button[type="submit"]').click();
  await page.waitForFunction(() => window.__bridge.held.length === 1);
  for (const b of await buttons.all()) assert.ok(await b.isDisabled());
  assert.ok(await spinner.isVisible());
  // A second action while busy sends nothing, not even from a form.
  await page.evaluate(() => document.querySelector('section:not([hidden]) form').requestSubmit());
  await page.evaluate(() => document.querySelector('[data-cmd="terug"]').click());
  assert.equal(await page.evaluate(() => window.__bridge.calls.length), 1);
  await page.evaluate(() => window.__bridge.held[0]());
  await page.waitForFunction(() => !document.querySelector('section:not([hidden]) button').disabled);
  for (const b of await buttons.all()) assert.ok(await b.isEnabled());
  assert.ok(await spinner.isHidden());
  await takeCalls(page);
  await close(page);
});

test('a failed command shows the error where the screen can show it, and code fields are emptied', async () => {
  const text = 'Er ging iets mis. Probeer het opnieuw.';
  const cases = [
    ['inlog_code', 'button[type="submit"]', '.notice.warn[data-bind="message"]'],
    ['status', '[data-cmd="map_openen"]', '#notices > .notice:first-child'],
    ['herstel_tonen', '[data-cmd="herstelcode_kopieren"]', '> .notice.warn:first-child'],
    ['herstel_tonen_nieuw', '[data-cmd="herstelcode_kopieren"]', '> .notice.warn:first-child'],
    ['aangemeld', '[data-cmd="klaar"]', '> .notice.warn:first-child'],
    ['welkom_terug', '[data-cmd="klaar"]', '> .notice.warn:first-child'],
    ['stoppen', '[data-cmd="stoppen"]', '> .notice.warn:first-child'],
  ];
  for (const [name, button, box] of cases) {
    const page = await open(name);
    const where = box.startsWith('#') ? box : `section:not([hidden]) ${box}`;
    await fillCodes(page);
    await page.evaluate(() => window.__bridge.plan.push('fail'));
    await page.locator(`section:not([hidden]) ${button}`).click();
    await takeCalls(page);
    await page.waitForFunction(() => !document.querySelector('section:not([hidden]) button:not(#recovery-next)').disabled);
    assert.equal(await page.locator(where).textContent(), text, name);
    assert.ok(await page.locator(where).isVisible(), name);
    await codeFieldsEmpty(page);
    // A second failure says nothing new: still one notice.
    await fillCodes(page);
    await page.evaluate(() => window.__bridge.plan.push('fail'));
    await page.locator(`section:not([hidden]) ${button}`).click();
    await takeCalls(page);
    await page.waitForFunction(() => !document.querySelector('section:not([hidden]) button:not(#recovery-next)').disabled);
    const shown = await page.evaluate((t) => [...document.querySelectorAll('.notice')]
      .filter((n) => n.getClientRects().length && n.textContent === t).length, text);
    assert.equal(shown, 1, `${name}: ${shown} notices`);
    // With the notice the screen still fits the window, its last button too.
    await page.screenshot({ path: path.join(OUT, 'screens', `${name}_fout.png`) });
    const bottom = await page.evaluate(() => Math.max(...[...document.querySelectorAll('section:not([hidden]) button')]
      .filter((b) => b.getClientRects().length).map((b) => b.getBoundingClientRect().bottom)));
    assert.ok(bottom <= HEIGHT, `${name}: a button ends at ${bottom}px`);
    // The next render shows the view model again.
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await takeCalls(page);
    await page.waitForFunction((t) => !document.body.innerText.includes(t), text);
    await close(page);
  }
});

test('toestand is polled every 2000 ms on the status screen only, and not while hidden', async () => {
  // The installed clock also moves on by itself, so a slow machine may see
  // more polls than the 6 s run gives; their spacing is what must hold.
  let page = await open('status', await newPage({ clock: true }));
  await page.clock.runFor(6000);
  const polls = await takeCalls(page, 3);
  assert.ok(polls.length >= 3, `${polls.length} polls`);
  assert.ok(polls.every((c) => c.name === 'toestand'));
  for (let i = 1; i < polls.length; i += 1) assert.ok(polls[i].at - polls[i - 1].at >= 2000, 'polls closer than 2000 ms');

  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    window.__bridge.calls.splice(0);  // a poll sent while still visible
  });
  await page.clock.runFor(6000);
  assert.equal(await page.evaluate(() => window.__bridge.calls.length), 0);

  const visibleAt = await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    return Date.now();
  });
  const refreshed = await takeCalls(page);
  assert.ok(refreshed.every((c) => c.name === 'toestand'));
  assert.ok(refreshed[0].at - visibleAt < 2000, 'the refresh waited for a poll');
  await close(page);

  page = await open('welkom', await newPage({ clock: true }));
  await page.clock.runFor(6000);
  assert.equal(await page.evaluate(() => window.__bridge.calls.length), 0);
  // A visibility refresh happens whatever the screen.
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  assert.deepEqual((await takeCalls(page)).map((c) => c.name), ['toestand']);
  await close(page);
});

test('the policy holds: the script runs by its hash, an added inline script does not', async () => {
  const page = await open('welkom');
  const policy = page.response.headers()['content-security-policy'];
  assert.match(policy, /^default-src 'self'; style-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; img-src 'self' data:$/);
  assert.ok(await page.evaluate(() => Object.isFrozen(Object.prototype)));

  const result = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (e) => resolve({ ran: window.__ran === true, directive: e.effectiveDirective }));
    const script = document.createElement('script');
    script.textContent = 'window.__ran = true;';
    document.body.append(script);
  }));
  assert.deepEqual(result, { ran: false, directive: 'script-src-elem' });
  await close(page);
});

test('printing shows only the code card', async () => {
  const page = await open('herstel_tonen');
  await page.emulateMedia({ media: 'print' });
  const visible = await page.evaluate(() => [...document.body.querySelectorAll('*')]
    .filter((e) => e.getClientRects().length && e.children.length === 0 && e.textContent.trim())
    .map((e) => ({ text: e.textContent.trim(), inCard: !!e.closest('.code-card') })));
  assert.ok(visible.length >= 2 + 8 * 2);
  assert.deepEqual(visible.filter((v) => !v.inCard), []);
  assert.ok(visible.some((v) => v.text === 'Lockwren herstelcode'));
  await page.screenshot({ path: path.join(OUT, 'screens', 'herstel_tonen_print.png') });
  await page.emulateMedia({ media: 'screen' });
  assert.ok(await page.locator('.print-title').isHidden());
  await close(page);
});

test('the context menu is suppressed outside inputs only', async () => {
  const page = await open('inloggen');
  const prevented = await page.evaluate(() => ['section:not([hidden]) h1', 'section:not([hidden]) input[name="adres"]', '.rail']
    .map((selector) => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.querySelector(selector).dispatchEvent(event);
      return event.defaultPrevented;
    }));
  assert.deepEqual(prevented, [true, false, true]);
  await close(page);
});

test('screens hold what the view model gives them', async () => {
  let page = await open('inloggen');
  assert.equal(await page.inputValue('section:not([hidden]) input[name="adres"]'), 'anna@example.org');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'wachtwoord');
  await close(page);

  page = await open('herstel_tonen');
  assert.deepEqual(await page.$$eval('#groups .g', (g) => g.map((e) => e.textContent)),
    fixtures.get('herstel_tonen').recovery_groups);
  await close(page);

  page = await open('herstel_controleren');
  const { challenge, group_count: count } = fixtures.get('herstel_controleren');
  assert.deepEqual(await page.$$eval('[data-label]', (l) => l.map((e) => e.textContent)),
    [`Groepje ${challenge[0]} van ${count}`, `Groepje ${challenge[1]} van ${count}`]);
  await close(page);

  page = await open('code_app');
  const qr = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(fixtures.get('code_app').qr_svg);
  assert.ok((await page.getAttribute('#qr', 'src')) === qr, 'the QR code is the view model\'s SVG as a data address');
  assert.ok(await page.locator('#qr').isVisible());
  assert.ok(await page.locator('#qr-wait').isHidden());
  assert.ok(await page.evaluate(() => document.querySelector('#qr').naturalWidth > 0), 'the QR picture loads under the policy');
  await close(page);

  page = await open('code_app_resuming');
  assert.ok(await page.locator('.qr-col').isHidden());
  assert.equal(await page.textContent('section:not([hidden]) h1'), 'Nog één keer');
  await close(page);

  page = await open('code_app_geheim');
  assert.equal(await page.textContent('[data-cmd="code_app_geheim"]'), 'Verberg de code');
  assert.ok(await page.locator('.secret').isVisible());
  await close(page);

  page = await open('status');
  assert.ok(await page.locator('#rail-account').isVisible());
  assert.match(await page.getAttribute('#status-card', 'class'), /^card status-card ok$/);
  await close(page);

  page = await open('status_login');
  assert.ok(await page.locator('.status-head [data-cmd="instellingen"]').isHidden());
  assert.ok(await page.locator('[data-cmd="opnieuw_inloggen"]').isVisible());
  await close(page);
});

test('until a first view model arrives the page shows only the brand block', async () => {
  const page = shared;
  page.errors.length = 0;
  await page.goto(`${baseUrl}?fixture=status&plan=fail`);
  await takeCalls(page);
  const visible = await page.evaluate(() => [...document.querySelectorAll('section, #steps, #rail-account')]
    .filter((e) => e.getClientRects().length).length);
  assert.equal(visible, 0);
  assert.ok(await page.locator('.brand').isVisible());
  // The timer waits for a first view model; showing the window again asks.
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await page.waitForSelector('section[data-screen="status"]:not([hidden])');
  await takeCalls(page);
  await close(page);
});

// Last: the tests above together made the page send each command of the
// application's table, and no other name.
test('the page sends every one of the 40 commands and nothing else', () => {
  assert.deepEqual([...sent].sort(), [...commands.keys()].sort());
});
