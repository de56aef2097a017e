'use strict';
// The one way the page talks to the service. The service writes this launch's token in
// place of the placeholder each time it serves the page; nothing else on the page holds it.

const API_TOKEN = '__BRV_TOKEN__';

// With a body (an empty object counts): a POST carrying the token. Without: a plain GET.
// Resolves to the parsed answer; rejects with an Error whose message is the text to show.
async function api(path, body) {
  const init = body === undefined || body === null ? {} : {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-BRV-Token': API_TOKEN },
    body: JSON.stringify(body),
  };
  const res = await fetch(path, init);
  let data;
  try { data = await res.json(); } catch (e) { data = {}; }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) {
    const text = (typeof data.error === 'string' && data.error) ||
      (data.detail !== undefined && data.detail !== null && data.detail !== '' &&
        (typeof data.detail === 'string' ? data.detail : JSON.stringify(data.detail))) ||
      ('HTTP ' + res.status);
    throw new Error(text);
  }
  return data;
}
