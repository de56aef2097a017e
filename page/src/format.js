'use strict';
// Escaping and the en-GB formats every view uses for sizes, counts and dates.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every text from the service or the technician goes into HTML through this.
function esc(s) {
  if (s === undefined || s === null) return '';
  return String(s).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Decimal units: 64e9 -> "64.0 GB", 128e9 -> "128 GB", 4.4e6 -> "4 MB", 1 -> "1 KB".
function fmtBytes(n) {
  const v = Number(n);
  if (!v || !Number.isFinite(v)) return '0 GB';
  if (v >= 1e9) return (v / 1e9).toFixed(v >= 1e11 ? 0 : 1) + ' GB';
  if (v >= 1e6) return Math.round(v / 1e6) + ' MB';
  return Math.max(1, Math.round(v / 1000)) + ' KB';
}

function fmtNum(n) {
  return Number(n || 0).toLocaleString('en-GB');
}

// "05 Mar, 14:07". Built from two parts so the comma is always there: the chat list keeps
// only the text before it.
function ukDate(iso) {
  if (iso === undefined || iso === null || iso === '') return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  const day = d.toLocaleDateString('en-GB', { day: '2-digit', month: 'short' });
  const time = d.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  return day + ', ' + time;
}

// Seconds as m:ss (187 -> "3:07").
function fmtElapsed(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// The progress percentage in a tool's output line, 0-100, or null. Only a percentage not
// glued to a longer number counts ("1234%" is none); a bar redrawn in place can carry
// several in one line, and the last is the current one.
const PCT_IN_LINE = /(?<![\d.])(\d{1,3}(?:\.\d+)?)%/g;

function linePercent(line) {
  const all = Array.from(String(line).matchAll(PCT_IN_LINE));
  return all.length ? Math.min(100, parseFloat(all[all.length - 1][1])) : null;
}

// A leftover detail of a deleted contact as one line: a phone number or, for any other
// kind, an address.
function contactFragText(x) {
  return (x && x.type === 'phone' ? '📞 ' : '✉️ ') + ((x && x.value) || '');
}
