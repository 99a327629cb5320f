// The real program under Xvfb against the loopback test server: the account
// is recovered with its recovery code on a second system, so this system asks
// for the previous password at its next login. Without it, this system sets
// its earlier data aside after a question and goes on as a new device.
// Run: node previous_password.test.mjs <lockwren-app> <lockwren-testserver> <output dir>
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { endSystems, enrolToStatus, freshUser, serverWithInvitation, startSystem, waitFor } from './webdriver.mjs';

const [app, testServer, outDir] = process.argv.slice(2);
const email = 'wies@voorbeeld.nl';
const password = 'paard batterij nietje';
const newPassword = 'vier nieuwe woorden hier';
const user1 = freshUser('lockwren-vorig1-');
const user2 = freshUser('lockwren-vorig2-');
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
  const shot = (name) => first.shot(join(outDir, `vorig_${name}.png`));
  const groups = await enrolToStatus(first, link, password, code);

  // The other system: the password is forgotten, the account recovered there.
  const second = await startSystem(app, user2, address);
  sessions.push(second);
  await second.shown('welkom', 60000);
  await second.click(inScreen('welkom', '[data-cmd="kies_inloggen"]'));
  await second.shown('inloggen');
  await second.click(inScreen('inloggen', '[data-cmd="kies_herstel"]'));
  await second.shown('herstel_code');
  await second.type(inScreen('herstel_code', 'input[name="adres"]'), email);
  await second.type(inScreen('herstel_code', 'input[name="herstelcode"]'), groups.join('-'));
  await second.click(inScreen('herstel_code', 'button[type="submit"]'));
  await second.shown('herstel_bevestigen', 60000);
  const mail = await (await fetch(`${address}/_test/mail?email=${encodeURIComponent(email)}`)).json();
  await second.type(inScreen('herstel_bevestigen', 'input[name="code"]'), mail.codes[mail.codes.length - 1]);
  await second.click(inScreen('herstel_bevestigen', 'button[type="submit"]'));
  await second.shown('herstel_wachtwoord', 60000);
  await second.type(inScreen('herstel_wachtwoord', 'input[name="nieuw"]'), newPassword);
  await second.type(inScreen('herstel_wachtwoord', 'input[name="herhaal"]'), newPassword);
  await second.click(inScreen('herstel_wachtwoord', 'button[type="submit"]'));
  await second.shown('code_app', 60000);
  await second.type(inScreen('code_app', 'input[name="code"]'), await code());
  await second.click(inScreen('code_app', 'button[type="submit"]'));
  await waitFor('the recovery done', async () =>
    second.script(`return document.querySelector('section[data-screen="code_app"]').hidden;`), 60000);
  assert.equal(spawnSync(app, ['--afmelden'], { env: user2.env, timeout: 30000 }).status, 0);

  // Back here: the session is gone, the login asks for the previous password.
  await waitFor('a new login asked', async () =>
    first.script(`return !document.querySelector('[data-show-status="login"]').hidden;`), 120000);
  // A change made now, with the folder stopped, cannot reach the server.
  const mounted = () => readFileSync('/proc/mounts', 'utf8').includes(` ${join(user1.home, 'Lockwren')} `);
  await waitFor('the folder stopped', async () => !mounted(), 30000);
  writeFileSync(join(user1.home, 'Lockwren', 'na-het-herstel.txt'), 'nog niet verstuurd\n');
  await first.click(inScreen('status', '[data-cmd="opnieuw_inloggen"]'));
  await first.shown('inloggen');
  await first.script(`document.querySelector('${inScreen('inloggen', 'input[name="adres"]')}').value = arguments[0];`,
    email);
  await first.type(inScreen('inloggen', 'input[name="wachtwoord"]'), newPassword);
  await first.click(inScreen('inloggen', 'button[type="submit"]'));
  await first.shown('vorig_wachtwoord', 60000);
  await shot('gevraagd');
  await first.click(inScreen('vorig_wachtwoord', '[data-cmd="vorig_vergeten"]'));
  const question = inScreen('vorig_wachtwoord', '[data-bind="set_aside_question"]');
  await waitFor('the question shown', async () => first.script(`return !document.querySelector('${question}').hidden;`));
  await shot('vraag');
  const dataHome = join(user1.home, '.local/share');
  const aside = () => readdirSync(dataHome).filter((n) => n.startsWith('Lockwren-opzij-'));
  assert.equal(aside().length, 0, 'nothing set aside before the answer');
  await first.click(inScreen('vorig_wachtwoord', '[data-cmd="vorig_opzijzetten"]'));
  await first.shown('inlog_code', 60000);
  const hint = await first.script(`return document.querySelector('${inScreen('inlog_code', '[data-bind="hint"]')}').textContent;`);
  assert.match(hint, /staan apart bewaard\. Dit systeem wordt een nieuw apparaat/);
  await shot('nieuw_apparaat');
  assert.equal(aside().length, 1);
  assert.ok(existsSync(join(dataHome, aside()[0], 'profiel.json')), 'the earlier data kept whole');
  await first.type(inScreen('inlog_code', 'input[name="code"]'), await code());
  await first.click(inScreen('inlog_code', 'button[type="submit"]'));
  await first.shown('welkom_terug', 120000);
  await first.click(inScreen('welkom_terug', '[data-cmd="klaar"]'));
  await first.shown('status');
  await waitFor('this system up to date again', async () => (await first.headline()) === 'Alles bijgewerkt', 120000);
  await shot('bijgewerkt');
  // The change made after the recovery is still on this system, in the
  // folder of the earlier data.
  const parked = readdirSync(user1.home).filter((n) => n.startsWith('Lockwren (vorig account '));
  assert.equal(parked.length, 1, readdirSync(user1.home).join(', '));
  assert.equal(readFileSync(join(user1.home, parked[0], 'na-het-herstel.txt'), 'utf8'), 'nog niet verstuurd\n');
  console.log('previous password test passed');
} finally {
  await endSystems(app, [user1, user2], sessions, server);
}
