// The page holds no state of its own: it renders the last view model the
// application returned and sends every action as a named command.
(function () {
  'use strict';

  const ERROR_TEXT = 'Er ging iets mis. Probeer het opnieuw.';
  const POLL_MS = 2000;

  let view = null;
  let busy = false;
  let busyButtons = [];
  let busySpinners = [];
  const markupTexts = new Map();

  const $ = (id) => document.getElementById(id);
  const all = (selector, root) => Array.from((root || document).querySelectorAll(selector));

  function get(obj, path) {
    let value = obj;
    for (const key of path.split('.')) {
      if (value === null || value === undefined) return undefined;
      value = value[key];
    }
    return value;
  }

  function filled(value) {
    if (Array.isArray(value)) return value.length > 0;
    return !(value === null || value === undefined || value === false || value === '');
  }

  function shownSection() {
    return all('section[data-screen]').find((s) => !s.hidden) || null;
  }

  function field(form, name) {
    const el = form.elements.namedItem(name);
    return el && typeof el.value === 'string' ? el.value : '';
  }

  function argsFor(form) {
    const f = (name) => field(form, name);
    switch (form.dataset.submit) {
      case 'uitnodiging_lezen':
        return { link: f('link') };
      case 'wachtwoord_kiezen':
        return { wachtwoord: f('wachtwoord'), herhaling: f('herhaling') };
      case 'code_app_bevestigen':
      case 'inlog_code':
      case 'wachtwoord_code':
      case 'herstel_bevestigen':
      case 'nieuwe_herstelcode_code':
        return { code: f('code') };
      case 'herstelcode_controleren':
        return { antwoorden: [f('antwoord0'), f('antwoord1')] };
      case 'inloggen':
        return { adres: f('adres'), wachtwoord: f('wachtwoord') };
      case 'vorig_wachtwoord':
        return { wachtwoord: f('wachtwoord') };
      case 'wachtwoord_wijzigen':
        return { huidig: f('huidig'), nieuw: f('nieuw'), herhaal: f('herhaal') };
      case 'apparaat_afmelden':
        return { writerId: f('writer_id'), code: f('code') };
      case 'herstel_beginnen':
        return { adres: f('adres'), herstelcode: f('herstelcode') };
      case 'herstel_wachtwoord':
        return { nieuw: f('nieuw'), herhaal: f('herhaal') };
      default:
        return {};
    }
  }

  function setBusy(on) {
    if (on) {
      busy = true;
      const section = shownSection();
      busyButtons = section ? all('button', section).map((b) => [b, b.disabled]) : [];
      busySpinners = section ? all('span.spinner', section).filter((s) => s.id !== 'qr-wait') : [];
      for (const [button] of busyButtons) button.disabled = true;
      for (const spinner of busySpinners) spinner.hidden = false;
      return;
    }
    busy = false;
    for (const [button, was] of busyButtons) button.disabled = was;
    for (const spinner of busySpinners) spinner.hidden = true;
    busyButtons = [];
    busySpinners = [];
  }

  // After every command nothing typed stays in the page: not in its fields
  // (passwords, codes, answers, a pasted link; the e-mail address the view
  // model fills stays) nor in the arguments built from them.
  function clearTyped(args) {
    for (const input of all('input')) {
      if (!['checkbox', 'hidden', 'email'].includes(input.type)) input.value = '';
    }
    if (!args || typeof args !== 'object') return;
    for (const key of Object.keys(args)) args[key] = Array.isArray(args[key]) ? [] : '';
  }

  // The shown section's message box takes the text. The status screen has
  // none: its notice list does. Four screens have neither: a warning notice
  // made first in the section carries it until the next render.
  function showError() {
    const section = shownSection();
    const box = section && section.querySelector('[data-bind="message"]');
    if (box) {
      box.textContent = ERROR_TEXT;
      box.hidden = false;
      return;
    }
    const onStatus = !section || section.dataset.screen === 'status';
    const place = onStatus ? $('notices') : section;
    // A second failure before the next render says nothing new: one notice.
    if (place.querySelector(':scope > [data-error]')) return;
    const notice = document.createElement('div');
    notice.textContent = ERROR_TEXT;
    notice.className = onStatus ? 'notice' : 'notice warn';
    notice.dataset.error = '';
    place.prepend(notice);
  }

  async function call(command, args) {
    if (busy) return;
    setBusy(true);
    try {
      render(await window.lockwren.invoke(command, args));
    } catch (e) {
      showError();
    } finally {
      setBusy(false);
      clearTyped(args);
    }
  }

  function refresh() {
    window.lockwren.invoke('toestand', {}).then(render).catch(() => {});
  }

  function renderSteps(steps) {
    const list = $('steps');
    list.replaceChildren();
    list.hidden = !steps;
    if (!steps) return;
    steps.names.forEach((name, i) => {
      const li = document.createElement('li');
      if (i < steps.current) li.className = 'past';
      else if (i === steps.current) li.className = 'now';
      const num = document.createElement('span');
      num.className = 'num';
      num.textContent = String(i + 1);
      const label = document.createElement('span');
      label.className = 'name';
      label.textContent = name;
      li.append(num, label);
      list.append(li);
    });
  }

  function element(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function button(className, text, command, args) {
    const b = element('button', className, text);
    b.type = 'button';
    b.addEventListener('click', () => call(command, args));
    return b;
  }

  function renderDevices(devices) {
    const list = $('devices');
    list.replaceChildren();
    for (const row of devices || []) {
      const card = element('div', 'card device');
      const text = element('div', 'setting-text');
      text.append(element('div', 'setting-title', row.naam || 'Apparaat zonder naam'),
        element('div', 'setting-detail', row.toegevoegd));
      card.append(text);
      if (row.dit_apparaat) card.append(element('span', 'chip', 'Dit systeem'));
      else card.append(button('quiet', 'Afmelden', 'apparaat_afmelden', { writerId: row.writer_id, code: '' }));
      list.append(card);
    }
  }

  function renderInvites(invites) {
    const list = $('invites');
    list.replaceChildren();
    for (const card of invites || []) {
      const box = element('div', card.uitgesteld ? 'card invite-card later' : 'card invite-card');
      const actions = element('div', 'actions start');
      actions.append(button('primary', 'Accepteren', 'uitnodiging_accepteren', { folderId: card.folder_id, code: card.code }));
      if (!card.uitgesteld) actions.append(button('text', 'Niet nu', 'uitnodiging_later', { folderId: card.folder_id }));
      const details = element('details');
      details.append(element('summary', '', 'Extra zekerheid'),
        element('p', 'small', 'Dit is de controlecode van de deler. Wil je zeker weten van wie de map komt, vergelijk hem dan met de code die de deler in Lockwren ziet bij Instellingen, Account. Dat hoeft niet.'),
        element('div', 'invite-code', card.code));
      box.append(element('div', 'status-title', card.kop), element('div', 'status-detail', card.uitleg), actions, details);
      list.append(box);
    }
  }

  function switchText(el, attribute, on) {
    if (!markupTexts.has(el)) markupTexts.set(el, el.textContent);
    el.textContent = on ? el.getAttribute(attribute) : markupTexts.get(el);
  }

  function render(model) {
    const changed = !view || view.screen !== model.screen;
    const previous = shownSection();
    view = model;

    if (changed && previous) {
      for (const form of all('form', previous)) form.reset();
      $('written').checked = false;
      $('recovery-next').disabled = true;
    }

    for (const el of all('[data-error]')) el.remove();
    for (const section of all('section[data-screen]')) section.hidden = section.dataset.screen !== model.screen;
    renderSteps(model.steps);
    $('rail-account').hidden = !(model.screen === 'status' && filled(model.account_email));

    for (const el of all('[data-bind]')) {
      const value = get(model, el.dataset.bind);
      if (filled(value)) {
        el.textContent = (el.dataset.bindPrefix || '') + value;
        el.hidden = false;
      } else {
        el.textContent = '';
        el.hidden = true;
      }
    }
    for (const el of all('[data-show]')) el.hidden = !filled(get(model, el.dataset.show));
    for (const el of all('[data-hide]')) el.hidden = filled(get(model, el.dataset.hide));
    const kind = model.status ? model.status.kind : undefined;
    for (const el of all('[data-show-status]')) el.hidden = kind !== el.dataset.showStatus;
    for (const el of all('[data-hide-status]')) el.hidden = kind === el.dataset.hideStatus;
    for (const el of all('[data-value]')) {
      const value = get(model, el.dataset.value);
      el.value = filled(value) ? String(value) : '';
    }
    for (const el of all('[data-text-resuming]')) switchText(el, 'data-text-resuming', model.resuming === true);
    for (const el of all('[data-text-secret]')) switchText(el, 'data-text-secret', filled(model.totp_secret));

    const qr = $('qr');
    if (typeof model.qr_svg === 'string' && model.qr_svg !== '') {
      qr.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(model.qr_svg);
      qr.hidden = false;
      $('qr-wait').hidden = true;
    } else {
      qr.removeAttribute('src');
      qr.hidden = true;
      $('qr-wait').hidden = false;
    }

    const groups = $('groups');
    groups.replaceChildren();
    (model.recovery_groups || []).forEach((group, i) => {
      const li = document.createElement('li');
      li.append(element('span', 'n', String(i + 1)), element('span', 'g', group));
      groups.append(li);
    });

    for (const el of all('[data-label]')) {
      const n = (model.challenge || [])[Number(el.dataset.label)];
      el.textContent = n ? 'Groepje ' + n + ' van ' + model.group_count : '';
    }

    const section = shownSection();
    if (changed && section && (model.screen === 'inloggen' || model.screen === 'herstel_code')) {
      const adres = section.querySelector('input[name="adres"]');
      if (adres) adres.value = model.login_email || '';
    }

    renderDevices(model.devices);
    if (model.status) $('status-card').className = 'card status-card ' + model.status.kind;
    renderInvites(model.invites);
    const notices = $('notices');
    notices.replaceChildren();
    for (const text of model.notices || []) notices.append(element('div', 'notice', text));

    if (changed && section) {
      const first = all('input', section).find((i) => i.type !== 'checkbox' && i.value === '');
      if (first) first.focus();
    }
  }

  document.addEventListener('click', (e) => {
    const target = e.target.closest ? e.target.closest('[data-cmd]') : null;
    if (!target || target.disabled) return;
    e.preventDefault();
    call(target.dataset.cmd, {});
  });
  document.addEventListener('submit', (e) => {
    const form = e.target.closest ? e.target.closest('form[data-submit]') : null;
    if (!form) return;
    e.preventDefault();
    call(form.dataset.submit, argsFor(form));
  });
  $('written').addEventListener('change', () => {
    $('recovery-next').disabled = !$('written').checked;
  });
  $('print').addEventListener('click', () => window.print());
  document.addEventListener('contextmenu', (e) => {
    if (!(e.target.closest && e.target.closest('input'))) e.preventDefault();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && !busy) refresh();
  });
  setInterval(() => {
    if (!busy && document.visibilityState === 'visible' && view && view.screen === 'status') refresh();
  }, POLL_MS);
  refresh();
})();
