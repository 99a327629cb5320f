// The real program under Xvfb against the loopback test server, driven over
// WebDriver through the real screens: an invitation becomes an account, the
// folder is synchronised, a file put into it reaches the server and a second
// device that logs in, that device starts hidden with --verborgen, and
// signing out returns to the welcome screen.
// Run: node enrol.test.mjs <lockwren-app> <lockwren-testserver> <output dir> <wm_close>
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { enrolUpToTheCode, freshUser, post, startAppSession, startTestServer, waitFor } from './webdriver.mjs';

const [app, testServer, outDir, wmClose] = process.argv.slice(2);
const email = 'anna@voorbeeld.nl';
const password = 'paard batterij nietje';

const { root, home, env } = freshUser('lockwren-enrol-');
const dataDir = join(home, '.local/share/lockwren');
// The same account's second device: another user on this machine.
const user2 = freshUser('lockwren-enrol2-');

// The command-line stop ends a running instance and its mounted folder.
function stopInstance(runEnv) {
  return spawnSync(app, ['--afmelden'], { env: runEnv, timeout: 30000, encoding: 'utf8' });
}
function assertStopped(runEnv) {
  const stopped = stopInstance(runEnv);
  assert.equal(stopped.status, 0, stopped.stderr);
}

let server;
let first;
let second;
let secondRuns = false;
let signedOut = false;
try {
  const started = await startTestServer(testServer, join(root, 'server'));
  server = started.server;
  const address = started.address;
  writeFileSync(join(home, '.config/lockwren/server'), address + '\n');
  const invitation = await post(`${address}/_test/invitations`, { email });
  const link = `${address}/uitnodiging#${invitation.token}`;

  mkdirSync(outDir, { recursive: true });
  first = await startAppSession(app, env);
  const { script, click, type, headline } = first;
  // Waits until `name` is the screen shown, then photographs it.
  const screen = async (name, ms = 60000) => {
    await first.shown(name, ms);
    await first.shot(join(outDir, `${name}.png`));
  };
  const shot = (name) => first.shot(join(outDir, `${name}.png`));
  const inScreen = (name, css) => `section[data-screen="${name}"] ${css}`;

  await enrolUpToTheCode(first, screen, link, password);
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
    async () => (await headline()) === 'Alles bijgewerkt',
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
    async () => (await headline()) === 'Alles bijgewerkt',
    120000,
  );
  await shot('bestand_verstuurd');

  // A second device of the account logs in through its own screens and
  // reads the file from its own mounted folder.
  writeFileSync(join(user2.home, '.config/lockwren/server'), address + '\n');
  second = await startAppSession(app, user2.env);
  secondRuns = true;
  const screen2 = async (name, ms = 60000) => {
    await second.shown(name, ms);
    await second.shot(join(outDir, `tweede_${name}.png`));
  };
  await screen2('welkom');
  await second.click(inScreen('welkom', '[data-cmd="kies_inloggen"]'));
  await screen2('inloggen');
  await second.type(inScreen('inloggen', 'input[name="adres"]'), email);
  await second.type(inScreen('inloggen', 'input[name="wachtwoord"]'), password);
  await second.click(inScreen('inloggen', 'button[type="submit"]'));
  await screen2('inlog_code');
  // The enrolment spent the current code: a person waits for the next one.
  await post(`${address}/_test/clock`, { advance_ms: 30000 });
  const code2 = await (await fetch(`${address}/_test/totp?email=${encodeURIComponent(email)}`)).json();
  await second.type(inScreen('inlog_code', 'input[name="code"]'), code2.code);
  await second.click(inScreen('inlog_code', 'button[type="submit"]'));
  await screen2('welkom_terug');
  await second.click(inScreen('welkom_terug', '[data-cmd="klaar"]'));
  await second.shown('status');
  await waitFor('the second device up to date', async () => (await second.headline()) === 'Alles bijgewerkt', 120000);
  await second.shot(join(outDir, 'tweede_status.png'));
  const copy = join(user2.home, 'Lockwren', 'notitie.txt');
  await waitFor('the file on the second device', () => existsSync(copy), 60000);
  const read = spawnSync('cat', [copy], { env: user2.env, timeout: 60000 });
  assert.equal(read.status, 0, `cat: ${read.stderr}`);
  assert.ok(read.stdout.equals(Buffer.from(content)), `the second device read ${read.stdout.length} bytes`);

  // Stopped, then started with --verborgen (without the driver, whose
  // session would show the window): the signed-in device mounts its folder
  // and shows no window; a second start shows it.
  assertStopped(user2.env);
  secondRuns = false;
  await second.wd.call('DELETE', second.session).catch(() => {});
  second.driver.kill();
  second = undefined;
  const hidden = spawn(app, ['--verborgen'], { env: user2.env, stdio: 'ignore' });
  secondRuns = true;
  const hiddenExit = new Promise((resolve) => hidden.once('exit', resolve));
  const mounted = () => readFileSync('/proc/self/mounts', 'utf8').includes(` ${join(user2.home, 'Lockwren')} `);
  await waitFor('the hidden device\'s folder mounted', mounted, 120000);
  assert.equal(spawnSync(wmClose, ['--shown', String(hidden.pid)]).status, 1, 'the window shows at a hidden start');
  const again = spawnSync(app, [], { env: user2.env, timeout: 30000, encoding: 'utf8' });
  assert.equal(again.status, 0, again.stderr);
  await waitFor('the window shown', () => spawnSync(wmClose, ['--shown', String(hidden.pid)]).status === 0);
  assertStopped(user2.env);
  assert.equal(await hiddenExit, 0);
  secondRuns = false;
  assert.ok(!mounted(), 'the folder stays mounted after the stop');

  await click(inScreen('status', '[data-cmd="instellingen"]'));
  await screen('instellingen');
  await click(inScreen('instellingen', '[data-cmd="uitloggen"]'));
  await screen('welkom');
  signedOut = true;
  const hint = await script(`return document.querySelector('section[data-screen="welkom"] [data-bind="hint"]').textContent;`);
  assert.match(hint, /Je bent uitgelogd/);
  await shot('uitgelogd');
  assert.ok(!existsSync(join(dataDir, 'kek.dpapi')), 'the key file is gone');
  assert.ok(existsSync(join(dataDir, 'profiel.json')), 'the profile is kept');
  assert.ok(!existsSync(join(dataDir, 'map-eigenaar.txt')), 'the owner marker is gone');
  console.log('enrol test passed');
} finally {
  // A device still running holds its mounted folder: stop it first.
  if (secondRuns) stopInstance(user2.env);
  if (!signedOut) stopInstance(env);
  for (const s of [second, first]) {
    if (!s) continue;
    await s.wd.call('DELETE', s.session).catch(() => {});
    s.driver.kill();
  }
  if (server) server.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
  rmSync(user2.root, { recursive: true, force: true });
}
