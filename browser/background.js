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
  "host-forbidden": "The browser host's manifest does not allow this extension: run \"tresk-cli browser setup\" again.",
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
  "not-our-tresk": "This is not the Tresk you connected: nothing was sent to it and nothing was filled. If you set up Tresk anew, click Forget, then Connect.",
  "page-changed": "The page changed while Tresk answered: nothing was filled. Click the Tresk icon again if this is the page you want.",
  "no-fields": "Nothing was filled: the login fields are no longer there to see.",
  "covered": "Nothing was filled: something of the page lay over the Tresk icon where you clicked.",
  "transparent": "Nothing was filled: the page made the Tresk icon hard to see.",
  "hidden": "Nothing was filled: the page hid the Tresk icon.",
  "clipped": "Nothing was filled: the page cut the Tresk icon away.",
  "moved": "Nothing was filled: the page moved the Tresk icon away from its field.",
  "not-steady": "Nothing was filled: the Tresk icon had only just appeared where you clicked. Look at it, then click it again.",
  "not-seen": "Nothing was filled: that click was not on the Tresk icon.",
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
// A password seen submitted, per tab, with its origin, until the person answers the offer to
// save it, the next submission, or the tab goes to another origin.
const offers = new Map();
// What was filled last, per tab and origin (a digest of the password): sending it back is no
// news for Tresk, and no offer.
const filled = new Map();
// The last thing that went wrong in each tab, for the popup to say.
const problems = new Map();

function forgetAll() {
  chosen.clear();
  choices.clear();
  offers.clear();
  filled.clear();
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
  if (text.includes("forbidden")) return "host-forbidden";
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
    // Tresk's long-term key, pinned at the association: another key is another program.
    const { treskKey } = await api.storage.local.get(["treskKey"]);
    if (treskKey && treskKey !== hello.serverKey) {
      if (port) { port.disconnect(); port = null; }
      forgetAll();
      return { error: "not-our-tresk" };
    }
    session = { serverKey: unb64(hello.serverKey), session: hello.session, seq: 0, pinned: !!treskKey };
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
  // A browser connected before keys were pinned pins the key that answers it, sealed, first.
  if (answer.status === "ok" && !s.pinned && session === s) await pinTresk(s);
  return answer;
}

async function pinTresk(s) {
  s.pinned = true;
  await api.storage.local.set({ treskKey: b64(s.serverKey) });
}

function browserName() {
  const ua = navigator.userAgent;
  if (ua.includes("Firefox/")) return "Firefox";
  if (ua.includes("Chrome/")) return "Chromium";
  return "Browser";
}

async function associate() {
  const answer = await request("associate", { name: browserName() });
  if (answer.status === "associated") {
    if (session) await pinTresk(session);
    return { ok: true, name: answer.name };
  }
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

// The document a request came from: its tab, frame, the browser's own id for it where the
// browser has one, the name its content script made at load, and its origin.
function documentOf(sender, name) {
  return { tabId: sender.tab.id, frameId: sender.frameId, documentId: sender.documentId, document: name || "",
    origin: new URL(sender.url).origin, url: sender.url };
}

// A message for that document alone: the browser drops it when the document is gone (where it
// knows document ids), and the content script when it is not the one that asked.
async function sendTo(doc, message) {
  message.document = doc.document;
  message.origin = doc.origin;
  const to = { frameId: doc.frameId };
  if (doc.documentId) to.documentId = doc.documentId;
  try {
    return await api.tabs.sendMessage(doc.tabId, message, to);
  } catch (e) {
    if (!doc.documentId || !(e instanceof TypeError)) return null;
    try { return await api.tabs.sendMessage(doc.tabId, message, { frameId: doc.frameId }); } catch (e2) { return null; }
  }
}

// The address of the document when it is still the one that asked, on its origin, with login
// fields a person can see; else null.
async function stillThere(doc) {
  const r = await sendTo(doc, { type: "still-here?" });
  if (!r || !r.here || typeof r.url !== "string") return null;
  try {
    return new URL(r.url).origin === doc.origin ? r.url : null;
  } catch (e) {
    return null;
  }
}

function say(doc, problem) {
  problems.set(doc.tabId, problem);
  api.tabs.sendMessage(doc.tabId, { type: "notice", text: SENTENCES[problem] || problem }, { frameId: doc.frameId }).catch(() => {});
}

const digest = (password) => b64(nacl.hash(enc.encode(password)));

async function fill(sender, name, hints) {
  const doc = documentOf(sender, name);
  const tell = (p) => say(doc, p);
  if (hints && hints.newPassword) {
    const g = await ask("generate", {}, tell);
    if (g.error) return tell(g.error);
    const r = await sendTo(doc, { type: "fill-new", password: g.password });
    if (!r || r.filled < 0) return tell("page-changed");
    if (r.filled === 0) return tell("no-fields");
    problems.delete(doc.tabId);
    return;
  }
  // Names first: no password travels before the person's choice.
  const answer = await ask("logins", { url: doc.url }, tell);
  if (answer.error) return tell(answer.error);
  const logins = answer.logins || [];
  if (logins.length === 0) return tell("no-login");
  if (!(await stillThere(doc))) return tell("page-changed");
  const remembered = chosen.get(doc.tabId + " " + doc.origin);
  const pick = logins.length === 1 ? logins[0] : logins.find((l) => l.id === remembered);
  if (pick) return deliver(doc, pick);
  choices.set(doc.tabId + " " + doc.frameId, { doc, logins });
  const r = await sendTo(doc, {
    type: "choose",
    choices: logins.map((l) => ({ id: l.id, label: l.account || l.email || "(no name)" })),
  });
  if (!r || !r.shown) tell("page-changed");
  else problems.delete(doc.tabId);
}

// The password of the one record picked, asked for with the address the document has now, and
// given to that document only.
async function deliver(doc, pick) {
  const tell = (p) => say(doc, p);
  const url = await stillThere(doc);
  if (!url) return tell("page-changed");
  let answer = await ask("password", { url, id: pick.id }, tell);
  // An older Tresk sends the passwords with the names; the picked one alone is used.
  if (answer.error === "unknown-action" && typeof pick.password === "string")
    answer = { status: "ok", account: pick.account, password: pick.password };
  if (answer.error) return tell(answer.error);
  if (answer.status !== "ok" || typeof answer.password !== "string") return tell(answer.status === "no-match" ? "no-login" : "page-changed");
  chosen.set(doc.tabId + " " + doc.origin, pick.id);
  const login = { account: answer.account !== undefined ? answer.account : pick.account, email: pick.email, password: answer.password };
  const r = await sendTo(doc, { type: "fill", login });
  if (!r || r.filled < 0) return tell("page-changed");
  if (r.filled === 0) return tell("no-fields");
  filled.set(doc.tabId + " " + doc.origin, digest(answer.password));
  problems.delete(doc.tabId);
}

function choose(sender, name, id) {
  const key = sender.tab.id + " " + sender.frameId;
  const c = choices.get(key);
  choices.delete(key);
  const doc = documentOf(sender, name);
  if (!c) return; // forgotten (Tresk locked or ended): that chooser offers nothing any more
  if (c.doc.document !== doc.document || c.doc.origin !== doc.origin) return say(doc, "page-changed");
  const pick = c.logins.find((l) => l.id === id);
  if (pick) deliver(doc, pick);
}

function submitted(sender, name, username, password) {
  const tabId = sender.tab.id;
  offers.delete(tabId); // a new submission: the old offer is gone, whatever comes of this one
  // Only while connected: a form sent on some page must not start Tresk.
  if (!password || !session || !port) return;
  const origin = new URL(sender.url).origin;
  if (filled.get(tabId + " " + origin) === digest(password)) return; // what Tresk filled
  offers.set(tabId, { origin, url: sender.url, username, password });
}

function offerFor(sender) {
  const o = offers.get(sender.tab.id);
  if (!o) return null;
  if (new URL(sender.url).origin !== o.origin) { offers.delete(sender.tab.id); return null; }
  return o;
}

async function answerOffer(sender, save) {
  const offer = offerFor(sender);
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
    if (sender.tab) fill(sender, message.document, message.hints);
    return false;
  case "chosen":
    if (sender.tab) choose(sender, message.document, message.id);
    return false;
  case "refused-click":
    if (sender.tab) say(documentOf(sender, message.document), SENTENCES[message.why] ? message.why : "not-seen");
    return false;
  case "submitted":
    if (sender.tab) submitted(sender, message.document, message.username, message.password);
    return false;
  case "offer?":
    // Whether there is an offer, never what Tresk holds.
    reply({ offer: !!(sender.tab && offerFor(sender)) });
    return false;
  case "problem?":
    activeTab().then((tab) => { const p = tab && problems.get(tab.id); reply(p ? SENTENCES[p] || p : ""); });
    return true;
  case "forget":
    api.storage.local.remove(["publicKey", "secretKey", "treskKey"]).then(() => {
      pairCache = null;
      session = null;
      if (port) { port.disconnect(); port = null; }
      forgetAll();
      reply("This browser forgot its connection to Tresk: click Connect to make a new one.");
    });
    return true;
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
async function activeTab() {
  const [tab] = await api.tabs.query({ active: true, lastFocusedWindow: true });
  return tab;
}

async function fillActiveTab() {
  const tab = await activeTab();
  if (tab) api.tabs.sendMessage(tab.id, { type: "fill-here" }, { frameId: 0 }).catch(() => {});
}

// Keys changed elsewhere (another window of the extension): greet again with them.
api.storage.onChanged.addListener((changes) => {
  if (changes.treskKey && changes.treskKey.newValue === undefined) session = null;
  const changed = changes.publicKey || changes.secretKey;
  if (!changed || !pairCache) return;
  const now = changes.publicKey ? changes.publicKey.newValue : b64(pairCache.publicKey);
  const secret = changes.secretKey ? changes.secretKey.newValue : b64(pairCache.secretKey);
  if (now !== b64(pairCache.publicKey) || secret !== b64(pairCache.secretKey)) { pairCache = null; session = null; }
});
if (api.commands) api.commands.onCommand.addListener((command) => { if (command === "fill") fillActiveTab(); });
if (api.tabs && api.tabs.onRemoved)
  api.tabs.onRemoved.addListener((tabId) => { offers.delete(tabId); problems.delete(tabId); });
// A tab gone to another origin leaves its offer behind.
if (api.tabs && api.tabs.onUpdated)
  api.tabs.onUpdated.addListener((tabId, change) => {
    const o = offers.get(tabId);
    if (!o || !change.url) return;
    try {
      if (new URL(change.url).origin !== o.origin) offers.delete(tabId);
    } catch (e) {
      offers.delete(tabId);
    }
  });
