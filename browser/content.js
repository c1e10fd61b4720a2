// SPDX-License-Identifier: GPL-3.0-or-later
// Tresk's extension, page part: finds login fields, puts the small Tresk icon in them, and fills
// them when the person clicks it (or asks with the button or the keyboard command). Nothing is
// filled on load, nothing goes into a hidden or zero-size field, and a frame of another origin
// is filled only when the person clicks the icon inside it.
"use strict";

(() => {
  const api = typeof browser !== "undefined" ? browser : chrome;
  if (window.__treskContent) return;
  window.__treskContent = true;

  let activeField = null; // the field whose icon was clicked last

  function visible(el) {
    if (!el || !el.isConnected || el.type === "hidden" || el.disabled || el.readOnly) return false;
    const rect = el.getBoundingClientRect();
    if (rect.width < 2 || rect.height < 2) return false;
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.display === "none" || style.visibility === "hidden" || style.visibility === "collapse") return false;
      if (parseFloat(style.opacity) < 0.1) return false;
    }
    return true;
  }

  const USERNAME = /user|login|email|mail|account/i;

  function isUsernameField(el) {
    if (el.tagName !== "INPUT") return false;
    const type = (el.type || "text").toLowerCase();
    if (!["text", "email", "tel", ""].includes(type)) return false;
    const hint = (el.autocomplete || "") + " " + el.name + " " + el.id;
    return /username|email/.test(el.autocomplete || "") || USERNAME.test(hint);
  }

  function isNewPassword(el) {
    return el.type === "password" && /new-password/.test(el.autocomplete || "");
  }

  function inputsOf(root) {
    return Array.from(root.querySelectorAll("input"));
  }

  // The login fields that belong with `field`: its form's visible user name and password fields.
  function groupOf(field) {
    const root = field.form || field.ownerDocument;
    const inputs = inputsOf(root).filter(visible);
    const passwords = inputs.filter((i) => i.type === "password");
    let username = null;
    const at = inputs.indexOf(passwords.length ? passwords[0] : field);
    for (let i = (at < 0 ? inputs.length : at) - 1; i >= 0; --i)
      if (isUsernameField(inputs[i])) { username = inputs[i]; break; }
    if (!username && isUsernameField(field)) username = field;
    return { username, passwords };
  }

  function loginFields(doc) {
    const inputs = inputsOf(doc).filter(visible);
    const found = inputs.filter((i) => i.type === "password");
    // A first step that asks for the user name alone.
    for (const i of inputs)
      if (isUsernameField(i) && !found.length && /username|email/.test((i.autocomplete || "") + " " + i.name + " " + i.type)) found.push(i);
    return found;
  }

  function setValue(el, value) {
    // Pages built on frameworks listen for input events, not for the value changing.
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    el.focus();
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  }

  function fillGroup(group, login) {
    if (group.username && visible(group.username)) {
      const wantsEmail = group.username.type === "email" || /email/i.test(group.username.autocomplete + group.username.name);
      setValue(group.username, (wantsEmail ? login.email || login.account : login.account || login.email) || "");
    }
    const current = group.passwords.filter((p) => !isNewPassword(p) && visible(p));
    if (current.length) setValue(current[0], login.password);
  }

  // The documents a fill from the button or command reaches: this one and frames of its origin.
  function sameOriginDocuments() {
    const docs = [document];
    for (const frame of document.querySelectorAll("iframe, frame")) {
      try {
        if (frame.contentDocument && frame.contentWindow.location.origin === location.origin && visible(frame))
          docs.push(frame.contentDocument);
      } catch (e) { /* another origin: not reachable, and not filled */ }
    }
    return docs;
  }

  function fill(login) {
    if (activeField && activeField.isConnected) {
      fillGroup(groupOf(activeField), login);
      return;
    }
    for (const doc of sameOriginDocuments()) {
      const fields = loginFields(doc);
      if (fields.length) { fillGroup(groupOf(fields[0]), login); return; }
    }
  }

  function fillNew(password) {
    const root = activeField && (activeField.form || activeField.ownerDocument);
    if (!root) return;
    for (const p of inputsOf(root).filter((i) => isNewPassword(i) && visible(i))) setValue(p, password);
  }

  // In-page parts live in closed shadow roots: the page sees that they are there, not what they say.
  function part(tag, css, text, mode = "closed") {
    const host = document.createElement(tag);
    const shadow = host.attachShadow({ mode });
    const style = document.createElement("style");
    style.textContent = css;
    const body = document.createElement("span");
    body.textContent = text;
    shadow.append(style, body);
    return host;
  }

  const icons = new Map(); // field -> icon
  function placeIcon(field, icon) {
    const r = field.getBoundingClientRect();
    const size = Math.max(12, Math.min(20, r.height - 4));
    Object.assign(icon.style, {
      position: "absolute", zIndex: 2147483647, width: size + "px", height: size + "px",
      left: (r.right + window.scrollX - size - 4) + "px", top: (r.top + window.scrollY + (r.height - size) / 2) + "px",
      cursor: "pointer", display: visible(field) ? "block" : "none",
    });
  }

  function addIcon(field) {
    if (icons.has(field)) return;
    const icon = part("tresk-fill", ":host{all:initial} span{display:block;width:100%;height:100%;border-radius:50%;"
      + "background:#2d6a4f;color:#fff;font:bold 11px sans-serif;text-align:center;line-height:18px}", "T");
    icon.title = "Fill from Tresk";
    icon.addEventListener("mousedown", (e) => { e.preventDefault(); e.stopPropagation(); }, true);
    icon.addEventListener("click", (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (!e.isTrusted) return; // only the person's own click, never the page's script
      activeField = field;
      api.runtime.sendMessage({ type: "fill", hints: { newPassword: isNewPassword(field) } });
    }, true);
    icons.set(field, icon);
    document.documentElement.appendChild(icon);
    placeIcon(field, icon);
  }

  function scan() {
    for (const field of inputsOf(document)) {
      if (!visible(field)) continue;
      if (field.type === "password" || isUsernameField(field)) addIcon(field);
    }
    for (const [field, icon] of icons) {
      if (!field.isConnected) { icon.remove(); icons.delete(field); } else placeIcon(field, icon);
    }
  }

  let pending = false;
  function scanSoon() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; scan(); });
  }

  function clearChooser() {
    for (const c of document.querySelectorAll("tresk-choice")) c.remove();
  }

  function choose(list) {
    clearChooser();
    const field = activeField;
    if (!field) return;
    const r = field.getBoundingClientRect();
    list.forEach((c, n) => {
      const el = part("tresk-choice", ":host{all:initial} span{display:block;background:#fff;color:#000;border:1px solid #888;"
        + "font:13px sans-serif;padding:4px 8px;cursor:pointer}", c.label);
      el.dataset.index = String(n);
      Object.assign(el.style, {
        position: "absolute", zIndex: 2147483647, left: (r.left + window.scrollX) + "px",
        top: (r.bottom + window.scrollY + n * 26) + "px", minWidth: r.width + "px", display: "block",
      });
      el.addEventListener("click", (e) => {
        e.preventDefault();
        e.stopPropagation();
        if (!e.isTrusted) return;
        clearChooser();
        api.runtime.sendMessage({ type: "chosen", id: c.id });
      }, true);
      document.documentElement.appendChild(el);
    });
  }

  function notice(text) {
    let el = document.querySelector("tresk-notice");
    if (el) el.remove();
    el = part("tresk-notice", ":host{all:initial} span{display:block;background:#fffbe6;color:#000;border:1px solid #c9a400;"
      + "font:13px sans-serif;padding:6px 10px}", text, "open");
    Object.assign(el.style, { position: "fixed", zIndex: 2147483647, right: "8px", top: "8px", display: "block" });
    document.documentElement.appendChild(el);
    setTimeout(() => el.remove(), 8000);
  }

  function offerToSave(offer) {
    const bar = document.createElement("tresk-offer");
    const shadow = bar.attachShadow({ mode: "open" });
    shadow.innerHTML = "<style>:host{all:initial;position:fixed;z-index:2147483647;left:0;right:0;top:0;display:block}"
      + "div{background:#eef6f1;border-bottom:1px solid #2d6a4f;font:13px sans-serif;padding:6px 10px}"
      + "button{margin-left:8px}</style><div><span></span>"
      + "<button id='save'>Save</button><button id='dismiss'>Not now</button></div>";
    shadow.querySelector("span").textContent = offer.changed
      ? "Replace the password Tresk keeps for this account?" : "Save this password in Tresk?";
    const answer = (save) => (e) => {
      if (!e.isTrusted) return;
      shadow.querySelectorAll("button").forEach((b) => { b.disabled = true; });
      api.runtime.sendMessage({ type: "offer-answer", save }).then((r) => {
        shadow.querySelector("span").textContent = r && r.status === "saved" ? "Saved in Tresk."
          : r && r.status === "unchanged" ? "Tresk already has it."
          : r && r.status === "opened" ? "Opened in Tresk: press Update there to keep it."
          : r && r.status === "busy" ? "Not saved: Tresk is busy with another record. Finish there and try again."
          : r && r.status === "locked" ? "Not saved: Tresk is locked."
          : r && r.text ? r.text : "Not saved.";
        shadow.querySelectorAll("button").forEach((b) => b.remove());
        bar.dataset.state = r ? r.status : "error";
      });
    };
    shadow.getElementById("save").addEventListener("click", answer(true));
    shadow.getElementById("dismiss").addEventListener("click", answer(false));
    document.documentElement.appendChild(bar);
  }

  // A submitted form with a password: Tresk is asked whether it has it (only names a match).
  document.addEventListener("submit", (e) => {
    const form = e.target;
    if (!(form instanceof HTMLFormElement)) return;
    const passwords = inputsOf(form).filter((i) => i.type === "password" && i.value);
    if (!passwords.length) return;
    const chosenPassword = passwords.find(isNewPassword) || passwords[passwords.length - 1];
    const group = groupOf(chosenPassword);
    const username = group.username ? group.username.value : "";
    api.runtime.sendMessage({ type: "submitted", username, password: chosenPassword.value });
  }, true);

  api.runtime.onMessage.addListener((message) => {
    switch (message.type) {
    case "fill": clearChooser(); fill(message.login); activeField = null; break;
    case "fill-new": fillNew(message.password); break;
    case "choose": choose(message.choices); break;
    case "notice": notice(message.text); break;
    case "fill-here":
      if (window === window.top) { activeField = null; api.runtime.sendMessage({ type: "fill", hints: {} }); }
      break;
    }
    return false;
  });

  // Changes to the page, not to the icons this script moves about.
  const ours = (n) => n.nodeType === 1 && n.tagName.startsWith("TRESK-");
  new MutationObserver((changes) => {
    if (changes.some((c) => !ours(c.target) && !(c.type === "childList"
        && [...c.addedNodes, ...c.removedNodes].every(ours)))) scanSoon();
  }).observe(document.documentElement, { childList: true, subtree: true, attributes: true,
    attributeFilter: ["style", "class", "type", "hidden"] });
  window.addEventListener("resize", scanSoon);
  window.addEventListener("scroll", scanSoon, true);
  scan();
  if (window === window.top)
    api.runtime.sendMessage({ type: "offer?" }).then((o) => { if (o && o.offer) offerToSave(o); }).catch(() => {});
})();
