'use strict';
// iCloud: the iCloud Photos download card comes from the action catalogue; beside it, what
// a shop can and cannot do with an iCloud device backup.

function icloudInit() {
  const root = $('icloudRoot');
  if (!root) return;
  root.innerHTML = `<div class="card icard">
    <h3>iCloud Backup → new iPhone</h3>
    <p>Apple doesn't let any computer program download an iCloud <b>device backup</b> - it can only be put back onto an iPhone, on the phone itself:</p>
    <ol class="isteps">
      <li>Old iPhone (if it still works): Settings → [name] → iCloud → iCloud Backup → <b>Back Up Now</b>. Note the time it finishes.</li>
      <li>New / repaired iPhone: it must be at the "Hello" screen. If it's set up already: <b>Tools → Erase &amp; reinstall iOS</b>, or Settings → General → Transfer or Reset → Erase All Content.</li>
      <li>Set it up: Wi-Fi → <b>Transfer Your Apps &amp; Data → From iCloud Backup</b> → customer signs in → pick the latest backup.</li>
      <li>Keep it on Wi-Fi and charging until photos and apps finish downloading (can take hours).</li>
      <li>Then check it here: Home → Device check, and Photos count.</li>
    </ol>
    <p class="muted">Contacts, Calendars, Notes and Messages in iCloud come back by themselves when the customer signs in to iCloud on the phone. To save them on this computer: Manage (from a backup) or <b>icloud.com</b> (Contacts → Export vCard).</p>
  </div>`;
}

icloudInit();
