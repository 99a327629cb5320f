// The real program under Xvfb against the loopback test server: signing the
// account's other device out while the server first asks for a folder to be
// repaired. The program repairs, tries once more, and the device is gone.
// Run: node device_repair.test.mjs <lockwren-app> <lockwren-testserver> <output dir>
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { endSystems, enrolToStatus, freshUser, post, serverWithInvitation, startSystem, waitFor } from './webdriver.mjs';

const [app, testServer, outDir] = process.argv.slice(2);
const email = 'fien@voorbeeld.nl';
const password = 'paard batterij nietje';
const user1 = freshUser('lockwren-repair1-');
const user2 = freshUser('lockwren-repair2-');
const inScreen = (name, css) => `section[data-screen="${name}"] ${css}`;

let server;
const sessions = [];
try {
  let address;
  let link;
  let code;
  ({ server, address, link, code } = await serverWithInvitation(testServer, join(user1.root, 'server'), email));
  mkdirSync(outDir, { recursive: true });

  // This system: the account made through the real screens.
  const first = await startSystem(app, user1, address);
  sessions.push(first);
  const shot = (name) => first.shot(join(outDir, `herstel_${name}.png`));
  await enrolToStatus(first, link, password, code);

  // The other device: another user on this machine logs in, then stops.
  const second = await startSystem(app, user2, address);
  sessions.push(second);
  await second.shown('welkom', 60000);
  await second.click(inScreen('welkom', '[data-cmd="kies_inloggen"]'));
  await second.shown('inloggen');
  await second.type(inScreen('inloggen', 'input[name="adres"]'), email);
  await second.type(inScreen('inloggen', 'input[name="wachtwoord"]'), password);
  await second.click(inScreen('inloggen', 'button[type="submit"]'));
  await second.shown('inlog_code', 60000);
  await second.type(inScreen('inlog_code', 'input[name="code"]'), await code());
  await second.click(inScreen('inlog_code', 'button[type="submit"]'));
  await second.shown('welkom_terug', 120000);
  assert.equal(spawnSync(app, ['--afmelden'], { env: user2.env, timeout: 30000 }).status, 0);

  // Signing it out here; the server first refuses until a repair ran.
  await first.click(inScreen('status', '[data-cmd="instellingen"]'));
  await first.shown('instellingen');
  await first.click(inScreen('instellingen', '[data-cmd="apparaten"]'));
  await first.shown('apparaten');
  await waitFor('two devices listed', async () =>
    (await first.script(`return document.querySelectorAll('#devices .device').length;`)) === 2, 60000);
  await shot('apparaten');
  await first.click('#devices .device button');
  await waitFor('the device chosen', async () =>
    !(await first.script(`return document.querySelector('${inScreen('apparaten', 'form.ask')}').hidden;`)));
  await post(`${address}/_test/faults`, {
    method: 'DELETE',
    path: '/api/v1/devices/*',
    action: 'revoked_device_writer',
    times: 1,
  });
  await fetch(`${address}/_test/log`, { method: 'DELETE' });
  await first.type(inScreen('apparaten', 'input[name="code"]'), await code());
  await first.click(inScreen('apparaten', 'button[type="submit"]'));
  const hint = () => first.script(`return document.querySelector('${inScreen('apparaten', '[data-bind="hint"]')}').textContent;`);
  await waitFor('the device signed out', async () => /is afgemeld/.test(await hint()), 120000);
  await shot('afgemeld');
  const message = await first.script(`return document.querySelector('${inScreen('apparaten', '[data-bind="message"]')}').textContent;`);
  assert.equal(message, '', `no error shown: ${message}`);
  assert.equal(await first.script(`return document.querySelectorAll('#devices .device').length;`), 1);
  const requests = (await (await fetch(`${address}/_test/log`)).json()).requests;
  const revokes = requests.filter((r) => r.method === 'DELETE' && r.path.startsWith('/api/v1/devices/'));
  assert.equal(revokes.length, 2, 'refused once, then revoked after the repair');
  console.log('device repair test passed');
} finally {
  await endSystems(app, [user1, user2], sessions, server);
}
