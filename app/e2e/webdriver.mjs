// What the end-to-end tests share: a fresh user, a free port, the test server
// and its controls, a minimal WebDriver client over fetch, and a poll that
// gives up with the last answer.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The loopback test server with its controls; it prints its address as its
// first line.
export async function startTestServer(testServer, dataDir) {
  const server = spawn(testServer, ['--listen', '127.0.0.1:0', '--data', dataDir, '--test-controls'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: server.stdout });
  const address = await new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(line.trim().replace(/\/$/, '')));
    server.once('exit', (code) => reject(new Error(`test server ended: ${code}`)));
  });
  return { server, address: address.startsWith('http') ? address : `http://${address}` };
}

// A JSON POST that must answer 200; its parsed answer.
export async function post(url, body) {
  const res = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const text = await res.text();
  assert.equal(res.status, 200, `${url}: ${text}`);
  return JSON.parse(text);
}

export function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function client(base) {
  async function call(method, path, body) {
    const res = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }
  return { call };
}

export async function waitFor(what, check, ms = 20000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  throw new Error(`gave up waiting for ${what}: ${last}`);
}

// A fresh user: its own home, data, settings and runtime directories, no
// session bus (so secrets are sealed by the key file).
export function freshUser(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, 'home');
  const runtime = join(root, 'run');
  mkdirSync(join(home, '.config/lockwren'), { recursive: true });
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_RUNTIME_DIR: runtime,
    NO_AT_BRIDGE: '1',
    // GTK and WebKit keep memory until exit by design.
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return { root, home, env };
}

// WebKitWebDriver on a free port with one session of the program (started
// with --automatisering and `args`), and the few commands the tests use.
export async function startAppSession(app, env, args = []) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const wd = client(`http://127.0.0.1:${port}`);
  await waitFor('the driver', async () => (await wd.call('GET', '/status')).ready);
  const created = await wd.call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: app, args: ['--automatisering', ...args] } } },
  });
  const session = `/session/${created.sessionId}`;
  const script = (body, ...scriptArgs) => wd.call('POST', `${session}/execute/sync`, { script: body, args: scriptArgs });
  const find = async (css) => Object.values(await wd.call('POST', `${session}/element`, { using: 'css selector', value: css }))[0];
  const click = async (css) => wd.call('POST', `${session}/element/${await find(css)}/click`, {});
  const type = async (css, text) => wd.call('POST', `${session}/element/${await find(css)}/value`, { text });
  // A screenshot once two animation frames have painted the page.
  const shot = async (file) => {
    await wd.call('POST', `${session}/execute/async`, {
      script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
      args: [],
    });
    writeFileSync(file, Buffer.from(await wd.call('GET', `${session}/screenshot`), 'base64'));
  };
  const shown = (name, ms = 60000) => waitFor(`the screen ${name}`, () =>
    script(`const s = document.querySelector('section[data-screen="${name}"]'); return s && !s.hidden;`), ms);
  const headline = () => script(`return document.querySelector('[data-bind="status.headline"]').textContent;`);
  return { driver, wd, session, script, click, type, shot, shown, headline };
}

// From the welcome screen through the invitation link and the password to
// the authenticator code screen; `screen(name)` waits for a screen (and may
// photograph it).
export async function enrolUpToTheCode({ click, type }, screen, link, password) {
  const inScreen = (name, css) => `section[data-screen="${name}"] ${css}`;
  await screen('welkom');
  await click(inScreen('welkom', '[data-cmd="kies_aanmelden"]'));
  await screen('uitnodiging');
  await type(inScreen('uitnodiging', 'input[name="link"]'), link);
  await click(inScreen('uitnodiging', 'button[type="submit"]'));
  await screen('wachtwoord');
  await type(inScreen('wachtwoord', 'input[name="wachtwoord"]'), password);
  await type(inScreen('wachtwoord', 'input[name="herhaling"]'), password);
  await click(inScreen('wachtwoord', 'button[type="submit"]'));
  await screen('code_app');
}
