// The tray's "Afsluiten" in the real program under Xvfb, on a session bus of
// the test's own that starts no services (so no tray host and no keyring): in
// the middle of an enrolment the first choice shows the quit warning in the
// window, the second ends the program.
// Run: node tray_quit.test.mjs <lockwren-app> <lockwren-testserver> <output dir>
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { freshUser, startAppSession, waitFor } from './webdriver.mjs';

const [app, testServer, outDir] = process.argv.slice(2);
const email = 'bram@voorbeeld.nl';
const { root, home, env } = freshUser('lockwren-tray-');

// The bus: the system's session set-up without its service directories, so
// nothing is started on demand.
const busConfig = join(root, 'bus.conf');
writeFileSync(busConfig, readFileSync('/usr/share/dbus-1/session.conf', 'utf8')
  .replace('<standard_session_servicedirs />', '')
  .replace(/<listen>[^<]*<\/listen>/, `<listen>unix:dir=${root}</listen>`));
const busDaemon = spawn('dbus-daemon', [`--config-file=${busConfig}`, '--nofork', '--print-address'], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
env.DBUS_SESSION_BUS_ADDRESS = await new Promise((resolve, reject) => {
  createInterface({ input: busDaemon.stdout }).once('line', (line) => resolve(line.trim()));
  busDaemon.once('exit', (code) => reject(new Error(`dbus-daemon ended: ${code}`)));
});

// Method arguments follow "--", so that a negative number is no option.
const gdbus = (...args) => {
  const at = args.indexOf('--method') + 2;
  return execFileSync('gdbus', ['call', '--session', ...args.slice(0, at), '--', ...args.slice(at)], {
    env, encoding: 'utf8', timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'],
  });
};

// The program's tray item: its bus name and the path of its menu.
function findTray() {
  const names = [...gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.ListNames').matchAll(/'(:[^']+)'/g)].map((m) => m[1]);
  for (const name of names) {
    try {
      const menu = gdbus('--dest', name, '--object-path', '/org/ayatana/NotificationItem/lockwren',
        '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu');
      return { name, menu: /objectpath '([^']+)'/.exec(menu)[1] };
    } catch {
      // not the program
    }
  }
  return null;
}

function chooseFromTray(tray, label) {
  const layout = gdbus('--dest', tray.name, '--object-path', tray.menu,
    '--method', 'com.canonical.dbusmenu.GetLayout', '0', '-1', '@as []');
  const item = new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`).exec(layout);
  assert.ok(item, `no menu item ${label} in ${layout}`);
  gdbus('--dest', tray.name, '--object-path', tray.menu,
    '--method', 'com.canonical.dbusmenu.Event', item[1], 'clicked', '<0>', '0');
}

let server;
let driver;
let session;
let wd;
try {
  server = spawn(testServer, ['--listen', '127.0.0.1:0', '--data', join(root, 'server'), '--test-controls'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`test server ended: ${code}`)));
  });
  const address = (first.startsWith('http') ? first : `http://${first}`).trim().replace(/\/$/, '');
  writeFileSync(join(home, '.config/lockwren/server'), address + '\n');
  const invited = await fetch(`${address}/_test/invitations`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ email }),
  });
  assert.equal(invited.status, 200);
  const link = `${address}/uitnodiging#${(await invited.json()).token}`;

  const started = await startAppSession(app, env);
  ({ driver, wd, session } = started);
  const { script, click, type } = started;
  const shown = (name) => waitFor(`the screen ${name}`, () =>
    script(`const s = document.querySelector('section[data-screen="${name}"]'); return s && !s.hidden;`), 60000);

  // The tray exists on a bus without a tray host.
  const tray = await waitFor('the tray item', findTray);

  // An enrolment up to the authenticator code: quitting now would lose it.
  await shown('welkom');
  await click('section[data-screen="welkom"] [data-cmd="kies_aanmelden"]');
  await shown('uitnodiging');
  await type('section[data-screen="uitnodiging"] input[name="link"]', link);
  await click('section[data-screen="uitnodiging"] button[type="submit"]');
  await shown('wachtwoord');
  for (const field of ['wachtwoord', 'herhaling']) {
    await type(`section[data-screen="wachtwoord"] input[name="${field}"]`, 'paard batterij nietje');
  }
  await click('section[data-screen="wachtwoord"] button[type="submit"]');
  await shown('code_app');

  // First "Afsluiten": the window shows the warning, and the program runs on.
  chooseFromTray(tray, 'Afsluiten');
  await shown('stoppen');
  const warning = await script(`return document.querySelector('section[data-screen="stoppen"] [data-bind="quit_warning"]').textContent;`);
  assert.match(warning, /^Je aanmelding is nog niet af\./);
  await wd.call('POST', `${session}/execute/async`, {
    script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
    args: [],
  });
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, 'stoppen.png'), Buffer.from(await wd.call('GET', `${session}/screenshot`), 'base64'));
  assert.equal(await script('return document.visibilityState'), 'visible');

  // Second "Afsluiten", the warning seen: the program ends, its tray with it.
  chooseFromTray(tray, 'Afsluiten');
  await waitFor('the program to end', () => findTray() === null, 30000);
  session = undefined;
  console.log('tray quit test passed');
} finally {
  if (session) await wd.call('DELETE', session).catch(() => {});
  if (driver) driver.kill();
  if (server) server.kill('SIGTERM');
  busDaemon.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
