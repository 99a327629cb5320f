// The real program under Xvfb against the loopback test server, driven over
// WebDriver through the real screens: an invitation becomes an account, the
// folder is synchronised, a file put into it reaches the server, and
// signing out returns to the welcome screen.
// Run: node enrol.test.mjs <lockwren-app> <lockwren-testserver> <output dir>
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { client, freePort, freshUser, waitFor } from './webdriver.mjs';

const [app, testServer, outDir] = process.argv.slice(2);
const email = 'anna@voorbeeld.nl';
const password = 'paard batterij nietje';

const { root, home, env } = freshUser('lockwren-enrol-');
const dataDir = join(home, '.local/share/lockwren');

// The server prints its address as its first line.
async function startServer() {
  const server = spawn(testServer, ['--listen', '127.0.0.1:0', '--data', join(root, 'server'), '--test-controls'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: server.stdout });
  const address = await new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(line.trim().replace(/\/$/, '')));
    server.once('exit', (code) => reject(new Error(`test server ended: ${code}`)));
  });
  return { server, address: address.startsWith('http') ? address : `http://${address}` };
}

async function post(url, body) {
  const res = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const text = await res.text();
  assert.equal(res.status, 200, `${url}: ${text}`);
  return JSON.parse(text);
}

let server;
let driver;
let session;
let wd;
try {
  const started = await startServer();
  server = started.server;
  const address = started.address;
  writeFileSync(join(home, '.config/lockwren/server'), address + '\n');
  const invitation = await post(`${address}/_test/invitations`, { email });
  const link = `${address}/uitnodiging#${invitation.token}`;

  const port = await freePort();
  driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  wd = client(`http://127.0.0.1:${port}`);
  await waitFor('the driver', async () => (await wd.call('GET', '/status')).ready);
  const created = await wd.call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: app, args: ['--automatisering'] } } },
  });
  session = `/session/${created.sessionId}`;
  const script = (body, ...args) => wd.call('POST', `${session}/execute/sync`, { script: body, args });
  const find = async (css) => Object.values(await wd.call('POST', `${session}/element`, { using: 'css selector', value: css }))[0];
  const click = async (css) => wd.call('POST', `${session}/element/${await find(css)}/click`, {});
  const type = async (css, text) => wd.call('POST', `${session}/element/${await find(css)}/value`, { text });
  mkdirSync(outDir, { recursive: true });
  const shot = async (name) => {
    await wd.call('POST', `${session}/execute/async`, {
      script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
      args: [],
    });
    writeFileSync(join(outDir, `${name}.png`), Buffer.from(await wd.call('GET', `${session}/screenshot`), 'base64'));
  };
  // Waits until `screen` is the one shown, then photographs it.
  const screen = async (name, ms = 60000) => {
    await waitFor(`the screen ${name}`, () =>
      script(`const s = document.querySelector('section[data-screen="${name}"]'); return s && !s.hidden;`), ms);
    await shot(name);
  };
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
  const totp = await (await fetch(`${address}/_test/totp?email=${encodeURIComponent(email)}`)).json();
  await type(inScreen('code_app', 'input[name="code"]'), totp.code);
  await click(inScreen('code_app', 'button[type="submit"]'));

  // The recovery code as the page shows it, group by group.
  await screen('herstel_tonen');
  const groups = await script(`return [...document.querySelectorAll('#groups .g')].map((g) => g.textContent);`);
  assert.ok(groups.length >= 8, `recovery groups: ${JSON.stringify(groups)}`);
  await click('#written');
  await click('#recovery-next');

  await screen('herstel_controleren');
  const asked = await script(`return [...document.querySelectorAll('[data-label]')].map((l) => l.textContent);`);
  for (let i = 0; i < 2; i += 1) {
    const n = Number(/Groepje (\d+) van/.exec(asked[i])[1]);
    await type(inScreen('herstel_controleren', `input[name="antwoord${i}"]`), groups[n - 1]);
  }
  await click(inScreen('herstel_controleren', 'button[type="submit"]'));

  await screen('aangemeld');
  await click(inScreen('aangemeld', '[data-cmd="klaar"]'));

  await screen('status');
  await waitFor(
    'the folder up to date',
    async () => (await script(`return document.querySelector('[data-bind="status.headline"]').textContent;`)) === 'Alles bijgewerkt',
    120000,
  );
  await shot('status');
  assert.ok(existsSync(join(home, 'Lockwren')), 'the synchronised folder');
  assert.ok(existsSync(join(dataDir, 'map-eigenaar.txt')), 'the owner marker');
  assert.ok(existsSync(join(dataDir, 'kek.dpapi')), 'the key file');

  // A file put into the mounted folder as a person would: its sealed block
  // is stored on the server and a change committed to the folder's chain.
  const log = async () => (await (await fetch(`${address}/_test/log`)).json()).requests;
  await fetch(`${address}/_test/log`, { method: 'DELETE' });
  const content = 'boodschappen: brood, kaas, appels\n'.repeat(200);
  writeFileSync(join(home, 'Lockwren', 'notitie.txt'), content);
  await waitFor('the file on the server', async () => {
    const requests = await log();
    const stored = requests.some(
      (r) => r.method === 'PUT' && /\/blocks\/[0-9a-f]{64}$/.test(r.path) && r.status < 300 && r.body_size > content.length,
    );
    const committed = requests.some((r) => r.method === 'POST' && /\/folders\/[^/]+\/changes$/.test(r.path) && r.status < 300);
    return stored && committed;
  }, 120000);
  await waitFor(
    'the folder up to date after the file',
    async () => (await script(`return document.querySelector('[data-bind="status.headline"]').textContent;`)) === 'Alles bijgewerkt',
    120000,
  );
  await shot('bestand_verstuurd');

  await click(inScreen('status', '[data-cmd="instellingen"]'));
  await screen('instellingen');
  await click(inScreen('instellingen', '[data-cmd="uitloggen"]'));
  await screen('welkom');
  const hint = await script(`return document.querySelector('section[data-screen="welkom"] [data-bind="hint"]').textContent;`);
  assert.match(hint, /Je bent uitgelogd/);
  await shot('uitgelogd');
  assert.ok(!existsSync(join(dataDir, 'kek.dpapi')), 'the key file is gone');
  assert.ok(existsSync(join(dataDir, 'profiel.json')), 'the profile is kept');
  assert.ok(!existsSync(join(dataDir, 'map-eigenaar.txt')), 'the owner marker is gone');
  console.log('enrol test passed');
} finally {
  if (session) await wd.call('DELETE', session).catch(() => {});
  if (driver) driver.kill();
  if (server) server.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
