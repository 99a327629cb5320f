// What the end-to-end tests share: a fresh user, a free port, the test server
// and its controls, a minimal WebDriver client over fetch, a poll that gives
// up with the last answer, the enrolment through the screens and the end of
// a test with several systems.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync, writeFileSync } from 'node:fs';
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

// From the welcome screen to a signed-in system that is up to date: the
// enrolment screens, the recovery code read from the page and two of its
// groups typed back, then "Klaar". Gives the recovery code's groups.
export async function enrolToStatus(session, link, password, code) {
  const { click, type, script, shown, headline } = session;
  const inScreen = (name, css) => `section[data-screen="${name}"] ${css}`;
  await enrolUpToTheCode(session, (name) => shown(name, 60000), link, password);
  await type(inScreen('code_app', 'input[name="code"]'), await code());
  await click(inScreen('code_app', 'button[type="submit"]'));
  await shown('herstel_tonen', 60000);
  const groups = await script(`return [...document.querySelectorAll('#groups .g')].map((g) => g.textContent);`);
  await click('#written');
  await click('#recovery-next');
  await shown('herstel_controleren');
  const asked = await script(`return [...document.querySelectorAll('[data-label]')].map((l) => l.textContent);`);
  for (let i = 0; i < 2; i += 1) {
    const n = Number(/Groepje (\d+) van/.exec(asked[i])[1]);
    await type(inScreen('herstel_controleren', `input[name="antwoord${i}"]`), groups[n - 1]);
  }
  await click(inScreen('herstel_controleren', 'button[type="submit"]'));
  await shown('aangemeld');
  await click(inScreen('aangemeld', '[data-cmd="klaar"]'));
  await shown('status');
  await waitFor('this system up to date', async () => (await headline()) === 'Alles bijgewerkt', 120000);
  return groups;
}

// The end of a test with several systems: each running instance stopped
// (it holds its mounted folder) before its driver, then the server, and the
// users' trees removed.
export async function endSystems(app, users, sessions, server) {
  for (const u of [...users].reverse()) spawnSync(app, ['--afmelden'], { env: u.env, timeout: 30000 });
  for (const s of sessions) {
    await s.wd.call('DELETE', s.session).catch(() => {});
    s.driver.kill();
  }
  if (server) server.kill('SIGTERM');
  for (const u of users) rmSync(u.root, { recursive: true, force: true });
}

// The test server in dataDir, taking a code twice within its step (one
// person on two systems), with an invitation for email; code() gives the
// account's current authenticator code.
export async function serverWithInvitation(testServer, dataDir, email) {
  const { server, address } = await startTestServer(testServer, dataDir);
  await post(`${address}/_test/settings`, { totp_replay_check: false });
  const invitation = await post(`${address}/_test/invitations`, { email });
  const code = async () => (await (await fetch(`${address}/_test/totp?email=${encodeURIComponent(email)}`)).json()).code;
  return { server, address, link: `${address}/uitnodiging#${invitation.token}`, code };
}

// The program of one user, pointed at the server's address.
export function startSystem(app, user, address) {
  writeFileSync(join(user.home, '.config/lockwren/server'), address + '\n');
  return startAppSession(app, user.env);
}
