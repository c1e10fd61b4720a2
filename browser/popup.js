// SPDX-License-Identifier: GPL-3.0-or-later
// The extension's button: fill the page, connect or forget this browser, and the doctor that names what is wrong.
"use strict";
const api = typeof browser !== "undefined" ? browser : chrome;
const answer = document.getElementById("answer");
const show = (text) => { answer.textContent = text; };

document.getElementById("fill").addEventListener("click", () => {
  api.runtime.sendMessage({ type: "fill-active" });
  window.close();
});
document.getElementById("connect").addEventListener("click", () => {
  show("Waiting for Tresk: allow this browser in Tresk's window.");
  api.runtime.sendMessage({ type: "connect" }).then(show);
});
document.getElementById("doctor").addEventListener("click", () => {
  show("Checking…");
  api.runtime.sendMessage({ type: "doctor" }).then(show);
});
document.getElementById("forget").addEventListener("click", () => {
  api.runtime.sendMessage({ type: "forget" }).then(show);
});
// What went wrong last in this tab, for instance why a click filled nothing.
api.runtime.sendMessage({ type: "problem?" }).then((text) => { if (text && !answer.textContent) show(text); });
const always = document.getElementById("always");
api.storage.local.get(["always"]).then((s) => { always.checked = !!s.always; });
always.addEventListener("change", () => api.storage.local.set({ always: always.checked }));
