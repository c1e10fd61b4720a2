// SPDX-License-Identifier: GPL-3.0-or-later
// Tresk's extension, background part: the only place that talks to Tresk (through the native
// host) and holds the browser's key pair. Pages never see a password until the person asks
// for a fill, and then only the fields that receive it do.
"use strict";

if (typeof nacl === "undefined" && typeof importScripts === "function")
  importScripts("nacl-fast.min.js");

const api = typeof browser !== "undefined" ? browser : chrome;
const HOST = "example.tresk.browser_host";

// One sentence per cause, with its fix (tresk-cli browser doctor says the same).
const SENTENCES = {
  "host-missing": "The browser host manifest is missing: install the tresk package, or run \"tresk-cli browser setup\".",
  "host-broken": "The browser host could not be started: its manifest points to a file that is not there or not executable; run \"tresk-cli browser setup\" again.",
  "not-running": "Tresk is not running and could not be started: start Tresk, then try again.",
  "locked": "Tresk is locked: type your start-up password in Tresk's password box, then try again.",
  "not-associated": "This browser is not connected to Tresk (or its connection was forgotten): click Connect and allow it in Tresk's window.",
  "refused": "Tresk was told not to let this browser fill: click Connect to ask again.",
  "keys-mismatch": "This browser's keys do not match what Tresk expects: click Connect to make a new connection.",
  "socket-owner": "Tresk's socket belongs to another user: remove the folder tresk in your runtime folder (or log in again) and start Tresk again.",
  "no-login": "Tresk has no login for this site.",
  "waiting": "Waiting for Tresk: allow this browser in Tresk's window.",
  "starting": "Starting Tresk: type your start-up password in its window.",
};

const enc = new TextEncoder();
const dec = new TextDecoder();
const b64 = (bytes) => { let s = ""; for (const b of bytes) s += String.fromCharCode(b); return btoa(s); };
const unb64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

let port = null;
let session = null;       // {serverKey, session, seq}
let connecting = null;    // the promise of the greeting in flight
let nextId = 1;
const waiting = new Map(); // id -> {resolve, seq}
let hostStatus = "";
let tellPerson = () => {}; // says how the fill the person asked for is going
let lastProblem = "";

// What the person chose among several logins, per tab and origin, for the second step of a login.
const chosen = new Map();
// Logins offered in a chooser, until the person picks one.
const choices = new Map();
// A password seen submitted, per tab, until the person answers the offer to save it.
const offers = new Map();

function forgetAll() {
  chosen.clear();
  choices.clear();
  offers.clear();
}

async function keyPair() {
  const stored = await api.storage.local.get(["publicKey", "secretKey"]);
  if (stored.publicKey && stored.secretKey)
    return { publicKey: unb64(stored.publicKey), secretKey: unb64(stored.secretKey) };
  const pair = nacl.box.keyPair();
  await api.storage.local.set({ publicKey: b64(pair.publicKey), secretKey: b64(pair.secretKey) });
  return pair;
}

function failAll(problem) {
  for (const [, w] of waiting) w.resolve({ error: problem });
  waiting.clear();
}

function hostProblem(message) {
  const text = (message || "").toLowerCase();
  if (text.includes("not found")) return "host-missing";
  if (text.includes("forbidden")) return "host-missing";
  return "host-broken";
}

function onHostMessage(message) {
  if (message.type === "host") {
    if (message.error) {
      lastProblem = message.error;
      failAll(message.error);
    } else {
      hostStatus = message.status;
      if (message.status === "starting") tellPerson("starting");
      if (message.status === "gone") { session = null; forgetAll(); }
    }
    return;
  }
  if (message.type === "push") {
    const inner = session && openBox(message);
    if (inner && inner.event === "forget") forgetAll();
    return;
  }
  const w = waiting.get(message.id);
  if (!w) return;
  waiting.delete(message.id);
  if (message.type === "hello" || message.type === "error") { w.resolve(message); return; }
  if (message.type === "reply") {
    const inner = openBox(message);
    // An answer that does not open, or answers another request, is not Tresk's.
    if (!inner || inner.seq !== w.seq) w.resolve({ error: "keys-mismatch" });
    else w.resolve(inner);
  }
}

let pairCache = null;
function openBox(message) {
  if (!pairCache || !session) return null;
  if (!message.box || !message.nonce) return null;
  const plain = nacl.box.open(unb64(message.box), unb64(message.nonce), session.serverKey, pairCache.secretKey);
  return plain ? JSON.parse(dec.decode(plain)) : null;
}

function post(message, seq) {
  const id = nextId++;
  message.id = id;
  return new Promise((resolve) => {
    waiting.set(id, { resolve, seq });
    try {
      port.postMessage(message);
    } catch (e) {
      waiting.delete(id);
      resolve({ error: "host-broken" });
    }
  });
}

function openPort() {
  hostStatus = "";
  port = api.runtime.connectNative(HOST);
  port.onMessage.addListener(onHostMessage);
  port.onDisconnect.addListener((p) => {
    const error = (p && p.error) || api.runtime.lastError;
    port = null;
    session = null;
    forgetAll();
    failAll(lastProblem && lastProblem !== "starting" ? lastProblem : hostProblem(error && error.message));
  });
}

async function greet() {
  if (session) return session;
  if (connecting) return connecting;
  connecting = (async () => {
    lastProblem = "";
    pairCache = await keyPair();
    if (!port) openPort();
    const hello = await post({ type: "hello" });
    if (hello.error) return { error: hello.error };
    session = { serverKey: unb64(hello.serverKey), session: hello.session, seq: 0 };
    return session;
  })();
  try {
    return await connecting;
  } finally {
    connecting = null;
  }
}

async function request(action, fields = {}) {
  const s = await greet();
  if (s.error) return { error: s.error };
  if (!pairCache) pairCache = await keyPair();
  const seq = ++s.seq;
  const inner = Object.assign({ session: s.session, seq, action }, fields);
  const nonce = nacl.randomBytes(24);
  const box = nacl.box(enc.encode(JSON.stringify(inner)), nonce, s.serverKey, pairCache.secretKey);
  const answer = await post({ type: "request", clientKey: b64(pairCache.publicKey), nonce: b64(nonce), box: b64(box) }, seq);
  if (answer.type === "error") return { error: answer.error };
  return answer;
}

function browserName() {
  const ua = navigator.userAgent;
  if (ua.includes("Firefox/")) return "Firefox";
  if (ua.includes("Chrome/")) return "Chromium";
  return "Browser";
}

async function associate() {
  const answer = await request("associate", { name: browserName() });
  if (answer.status === "associated") return { ok: true, name: answer.name };
  return { error: answer.error || answer.status || "refused" };
}

// A request that connects the browser first when Tresk does not know it yet.
async function ask(action, fields, tell) {
  tellPerson = tell;
  let answer = await request(action, fields);
  if (answer.error === "keys-mismatch" && session) {
    session = null; // a greeting from another run of Tresk: greet again once
    answer = await request(action, fields);
  }
  if (answer.error === "not-associated") {
    tell("waiting");
    const a = await associate();
    if (a.error) return a;
    answer = await request(action, fields);
  }
  if (answer.status === "locked") return { error: "locked" };
  return answer;
}

function say(tabId, frameId, problem) {
  api.tabs.sendMessage(tabId, { type: "notice", text: SENTENCES[problem] || problem }, { frameId }).catch(() => {});
}

function loginFor(entry) {
  return { account: entry.account, email: entry.email, password: entry.password };
}

async function fill(sender, hints) {
  const tabId = sender.tab.id;
  const frameId = sender.frameId;
  const url = sender.url; // the browser's word for where the fields are, not the page's
  const tell = (p) => say(tabId, frameId, p);
  if (hintsWantGenerator(hints)) {
    const g = await ask("generate", {}, tell);
    if (g.error) return tell(g.error);
    api.tabs.sendMessage(tabId, { type: "fill-new", password: g.password }, { frameId });
    return;
  }
  const answer = await ask("logins", { url }, tell);
  if (answer.error) return tell(answer.error);
  const logins = answer.logins || [];
  if (logins.length === 0) return tell("no-login");
  const origin = new URL(url).origin;
  const remembered = chosen.get(tabId + " " + origin);
  let pick = logins.length === 1 ? logins[0] : logins.find((l) => l.id === remembered);
  if (pick) {
    chosen.set(tabId + " " + origin, pick.id);
    api.tabs.sendMessage(tabId, { type: "fill", login: loginFor(pick) }, { frameId });
    return;
  }
  choices.set(tabId + " " + frameId, { origin, logins });
  api.tabs.sendMessage(tabId, {
    type: "choose",
    choices: logins.map((l) => ({ id: l.id, label: l.account || l.email || "(no name)" })),
  }, { frameId });
}

function hintsWantGenerator(hints) {
  return hints && hints.newPassword;
}

function choose(sender, id) {
  const key = sender.tab.id + " " + sender.frameId;
  const c = choices.get(key);
  choices.delete(key);
  if (!c || new URL(sender.url).origin !== c.origin) return;
  const pick = c.logins.find((l) => l.id === id);
  if (!pick) return;
  chosen.set(sender.tab.id + " " + c.origin, pick.id);
  api.tabs.sendMessage(sender.tab.id, { type: "fill", login: loginFor(pick) }, { frameId: sender.frameId });
}

async function submitted(sender, username, password) {
  // Only while connected: a form sent on some page must not start Tresk.
  if (!password || !session || !port) return;
  const answer = await request("check-saved", { url: sender.url, username, password });
  if (answer.status !== "ok" || answer.saved === "known") return;
  offers.set(sender.tab.id, { url: sender.url, username, password, changed: answer.saved === "changed" });
}

async function answerOffer(sender, save) {
  const offer = offers.get(sender.tab.id);
  offers.delete(sender.tab.id);
  if (!offer || !save) return { status: "dismissed" };
  const { always } = await api.storage.local.get(["always"]);
  const answer = await ask("save", { url: offer.url, username: offer.username, password: offer.password, always: !!always }, () => {});
  return answer.error ? { status: "error", text: SENTENCES[answer.error] || answer.error } : answer;
}

// Connect: with keys that do not belong together, a new key pair first.
async function connect() {
  const now = await request("status");
  if (now.error === "keys-mismatch") {
    await api.storage.local.remove(["publicKey", "secretKey"]);
    session = null;
  }
  if (now.status === "ok") return { ok: true, name: now.name };
  return associate();
}

async function doctor() {
  const s = await greet();
  if (s.error) return SENTENCES[s.error] || s.error;
  const answer = await request("status");
  if (answer.error) return SENTENCES[answer.error] || answer.error;
  if (answer.status === "locked") return SENTENCES.locked;
  return "Tresk answers and this browser is connected as \"" + answer.name + "\".";
}

api.runtime.onMessage.addListener((message, sender, reply) => {
  if (sender.id !== api.runtime.id) return false;
  switch (message.type) {
  case "fill":
    if (sender.tab) fill(sender, message.hints);
    return false;
  case "chosen":
    if (sender.tab) choose(sender, message.id);
    return false;
  case "submitted":
    if (sender.tab) submitted(sender, message.username, message.password);
    return false;
  case "offer?": {
    const o = sender.tab && offers.get(sender.tab.id);
    reply(o ? { offer: true, changed: o.changed, username: o.username } : { offer: false });
    return false;
  }
  case "offer-answer":
    answerOffer(sender, message.save).then(reply);
    return true;
  case "connect":
    connect().then((a) => reply(a.ok ? "Connected to Tresk as \"" + a.name + "\"." : SENTENCES[a.error] || a.error));
    return true;
  case "doctor":
    doctor().then(reply);
    return true;
  case "fill-active":
    fillActiveTab();
    return false;
  }
  return false;
});

// The button and the keyboard command fill the top page (and frames of its origin) only.
async function fillActiveTab() {
  const [tab] = await api.tabs.query({ active: true, lastFocusedWindow: true });
  if (tab) api.tabs.sendMessage(tab.id, { type: "fill-here" }, { frameId: 0 }).catch(() => {});
}

// Keys changed elsewhere (another window of the extension): greet again with them.
api.storage.onChanged.addListener((changes) => {
  const changed = changes.publicKey || changes.secretKey;
  if (!changed || !pairCache) return;
  const now = changes.publicKey ? changes.publicKey.newValue : b64(pairCache.publicKey);
  const secret = changes.secretKey ? changes.secretKey.newValue : b64(pairCache.secretKey);
  if (now !== b64(pairCache.publicKey) || secret !== b64(pairCache.secretKey)) { pairCache = null; session = null; }
});
if (api.commands) api.commands.onCommand.addListener((command) => { if (command === "fill") fillActiveTab(); });
if (api.tabs && api.tabs.onRemoved) api.tabs.onRemoved.addListener((tabId) => { offers.delete(tabId); });
