'use strict';
// The page's one state record, a shortcut for element look-ups, and the two seams through
// which each view plugs into the shared frame: loaders run when a view is shown, hooks
// run when something happened that a view may want to redraw after.

const state = {
  actions: {},            // action id -> action record from /api/actions
  task: '',               // id of the task being polled
  next: 0,                // index of the next output line to ask for
  busy: false,            // a task runs
  device: null,           // the last device record
  pending: null,          // parameters waiting for their typed confirmation
  summary: {},            // the last job summary
  privateMode: false,
  duplicateContactsScan: null,
  duplicateMediaScan: null,
  media: null,
  apps: null,
  selectedApps: {},       // bundle id -> app record, ticked for removal
  wall: {},               // UDID -> wallpaper address, or false
  finderBackup: null,     // the iTunes/Finder backup chosen for a restore
  wat: null,
  watDevKey: '',
  watTicks: {},
  lastView: '',            // empty until a view other than Help was shown
  homeBound: false,
  destLoaded: false,
};

function $(id) { return document.getElementById(id); }

// View name -> function run each time the view is shown.
const VIEW_LOADERS = {};

// Extra start parameters an action's own page supplies: action id -> function giving an object.
const PARAM_SOURCES = {};

// Named events other parts of the page listen to:
//   device(changed)   a device record arrived
//   lines(lines, answer)  new output lines of the running task
//   afterTask(answer) a task ended (its last poll answer)
//   summary(summary)  the job summary was redrawn
//   busy(flag)        a task started or ended
//   manage(summary)   Manage's session was read: loading (with its step), ready, error
//                     (with its reason) or closed
//   privacy(on)       private mode was switched
//   startup()         once, after the catalogue was asked for
//   locations()       the save-location timer fired while no task runs
//   clock()           the phone-clock timer fired while a phone is connected
const HOOKS = {};

function hook(name, fn) { (HOOKS[name] = HOOKS[name] || []).push(fn); }

function runHooks(name, ...args) {
  for (const fn of HOOKS[name] || []) {
    try { fn(...args); } catch (e) { console.warn('hook ' + name + ' failed:', e); }
  }
}
