// The real program under Xvfb, driven over WebDriver: without a display it
// ends with 1, then the welcome screen, closing hides, a second start shows,
// --afmelden ends it, and --verborgen without an account still shows it.
// Run: node window.test.mjs <lockwren-app> <wm_close> <output dir>
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { client, freePort, freshUser, waitFor } from './webdriver.mjs';

const [app, wmClose, outDir] = process.argv.slice(2);

// A fresh user: its own home, data, settings and runtime directories, no session bus.
const { root, home, env } = freshUser('lockwren-window-');

function runApp(args, runEnv = env) {
  const started = Date.now();
  const result = spawnSync(app, args, { env: runEnv, timeout: 30000, encoding: 'utf8' });
  return { status: result.status, ms: Date.now() - started, stderr: result.stderr };
}

let driver;
let session;
let wd;
try {
  // Nothing runs yet: the sign-out does not wait out the 15 s it gives a
  // running instance to stop (a sanitized start on a loaded machine alone
  // can take seconds).
  const idle = runApp(['--afmelden']);
  assert.equal(idle.status, 0, idle.stderr);
  assert.ok(idle.ms < 10000, `--afmelden without an instance took ${idle.ms} ms`);

  // Without a display the window cannot start: the program says so and ends
  // with 1, leaving the instance free for the next start.
  const headless = { ...env };
  delete headless.DISPLAY;
  delete headless.WAYLAND_DISPLAY;
  const noDisplay = runApp([], headless);
  assert.equal(noDisplay.status, 1, noDisplay.stderr);
  assert.match(noDisplay.stderr, /het venster kon niet starten/);

  const port = await freePort();
  driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  wd = client(`http://127.0.0.1:${port}`);
  await waitFor('the driver', async () => (await wd.call('GET', '/status')).ready);

  const started = Date.now();
  const created = await wd.call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: app, args: ['--automatisering'] } } },
  });
  session = `/session/${created.sessionId}`;
  const script = (body) => wd.call('POST', `${session}/execute/sync`, { script: body, args: [] });

  // The page asked for the view model and shows the welcome screen.
  const heading = await waitFor('the welcome screen', () =>
    script(`const s = document.querySelector('section[data-screen="welkom"]');
            return s && !s.hidden ? s.querySelector('h1').textContent : null;`),
  );
  // Two animation frames later the screen has been painted.
  await wd.call('POST', `${session}/execute/async`, {
    script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
    args: [],
  });
  const firstPage = Date.now() - started;
  assert.equal(heading, 'Welkom bij Lockwren');
  const element = await wd.call('POST', `${session}/element`, { using: 'css selector', value: 'section[data-screen="welkom"] h1' });
  const text = await wd.call('GET', `${session}/element/${Object.values(element)[0]}/text`);
  assert.equal(text, 'Welkom bij Lockwren');
  console.log(`start to welcome screen: ${firstPage} ms`);
  const png = await wd.call('GET', `${session}/screenshot`);
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, 'welkom.png'), Buffer.from(png, 'base64'));
  assert.equal(await script('return document.visibilityState'), 'visible');

  // Closing the window hides it; the page sees it.
  const closed = spawnSync(wmClose, ['Lockwren'], { env });
  assert.equal(closed.status, 0, 'no window titled Lockwren');
  await waitFor('hidden', async () => (await script('return document.visibilityState')) === 'hidden');

  // A second start shows the first one's window and ends.
  const second = runApp([]);
  assert.equal(second.status, 0, second.stderr);
  await waitFor('visible again', async () => (await script('return document.visibilityState')) === 'visible');

  // The command-line sign-out ends the running instance.
  const signOut = runApp(['--afmelden']);
  assert.equal(signOut.status, 0, signOut.stderr);
  assert.ok(signOut.ms < 15000, `--afmelden took ${signOut.ms} ms`);
  const again = runApp(['--afmelden']);
  assert.equal(again.status, 0, again.stderr);
  assert.ok(again.ms < 10000, 'an instance still ran after --afmelden');

  // --verborgen hides only a signed-in device's window: without an account
  // the welcome screen shows anyway. Seen without the driver, whose session
  // shows the window itself.
  const hiddenStart = spawn(app, ['--verborgen'], { env, stdio: 'ignore' });
  const hiddenExit = new Promise((resolve) => hiddenStart.once('exit', resolve));
  await waitFor('the window shown', () => spawnSync(wmClose, ['--shown', String(hiddenStart.pid)]).status === 0, 60000);
  assert.equal(runApp(['--afmelden']).status, 0);
  assert.equal(await hiddenExit, 0);
  console.log('window test passed');
} finally {
  if (session) await wd.call('DELETE', session).catch(() => {});
  if (driver) driver.kill();
  rmSync(root, { recursive: true, force: true });
}
