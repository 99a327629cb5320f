// The real program under Xvfb against the loopback test server: the answer
// to the first authenticator confirmation is lost after the server made the
// account. The next code turns the screen to the repeat confirmation, one
// more code finishes this device, and the new account's recovery code is
// shown.
// Run: node enrol_lost_reply.test.mjs <lockwren-app> <lockwren-testserver> <output dir>
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { enrolUpToTheCode, freshUser, post, startAppSession, startTestServer, waitFor } from './webdriver.mjs';

const [app, testServer, outDir] = process.argv.slice(2);
const email = 'wim@voorbeeld.nl';
const password = 'paard batterij nietje';
const { root, home, env } = freshUser('lockwren-lost-');

let server;
let session;
try {
  let address;
  ({ server, address } = await startTestServer(testServer, join(root, 'server')));
  writeFileSync(join(home, '.config/lockwren/server'), address + '\n');
  // One code may serve the repeated confirmations within its 30 seconds.
  await post(`${address}/_test/settings`, { totp_replay_check: false });
  const invitation = await post(`${address}/_test/invitations`, { email });

  mkdirSync(outDir, { recursive: true });
  session = await startAppSession(app, env);
  const { script, click, type } = session;
  const inScreen = (name, css) => `section[data-screen="${name}"] ${css}`;
  const screen = async (name, shotName = name) => {
    await session.shown(name, 60000);
    await session.shot(join(outDir, `verloren-${shotName}.png`));
  };
  const text = (name, bind) =>
    script(`return document.querySelector('section[data-screen="${name}"] [data-bind="${bind}"]').textContent;`);
  const typeCode = async () => {
    const totp = await (await fetch(`${address}/_test/totp?email=${encodeURIComponent(email)}`)).json();
    await type(inScreen('code_app', 'input[name="code"]'), totp.code);
    await click(inScreen('code_app', 'button[type="submit"]'));
  };

  await enrolUpToTheCode(session, screen, `${address}/uitnodiging#${invitation.token}`, password);

  await post(`${address}/_test/faults`, {
    method: 'POST',
    path: '/api/v1/enroll/totp/finish',
    action: 'handle_then_drop',
    times: 1,
  });
  await typeCode();
  await waitFor('the lost answer shown', async () => (await text('code_app', 'message')) !== '', 60000);
  await session.shot(join(outDir, 'verloren-antwoord.png'));
  assert.match(await text('code_app', 'message'), /verbinding/i);

  await typeCode();
  await waitFor('the repeat confirmation', async () => /Je account is aangemaakt/.test(await text('code_app', 'hint')), 60000);
  await session.shot(join(outDir, 'verloren-nog-een-keer.png'));
  assert.equal(await text('code_app', 'message'), '');
  assert.ok(await script(`return document.getElementById('qr').hidden || document.querySelector('[data-hide="resuming"]').hidden;`),
    'no QR code at the repeat confirmation');

  await typeCode();
  await screen('herstel_tonen');
  const groups = await script(`return [...document.querySelectorAll('#groups .g')].map((g) => g.textContent);`);
  assert.ok(groups.length >= 8, `recovery groups: ${JSON.stringify(groups)}`);
  console.log('lost enrolment reply test passed');
} finally {
  spawnSync(app, ['--afmelden'], { env, timeout: 30000 });
  if (session) {
    await session.wd.call('DELETE', session.session).catch(() => {});
    session.driver.kill();
  }
  if (server) server.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
