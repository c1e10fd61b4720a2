// SPDX-License-Identifier: GPL-3.0-or-later
// Tresk's extension, page part: finds login fields, puts the small Tresk icon in them, and fills
// them when the person clicks it (or asks with the button or the keyboard command). Nothing is
// filled on load, nothing goes into a field a person cannot see and type in, a click counts only
// on an icon that was really there to see, and a frame of another origin is filled only when the
// person clicks the icon inside it.
"use strict";

(() => {
  const api = typeof browser !== "undefined" ? browser : chrome;
  if (window.__treskContent) return;
  window.__treskContent = true;

  // This document's own name, made here: an answer meant for the document that asked is
  // refused by whatever document has taken its place since.
  const DOCUMENT = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  const ORIGIN = location.origin;

  let activeField = null; // the field whose icon was clicked last

  // The smallest box a person can read and type in, and the least opacity and colour alpha that
  // is still plainly seen.
  const MIN_SIZE = 8;
  const MIN_OPACITY = 0.9;
  const MIN_FONT = 6;

  function styleOf(e) {
    return e.ownerDocument.defaultView.getComputedStyle(e);
  }

  // The element above `e`, through shadow roots and into the frame that holds its document
  // (when that frame is of the same origin).
  function above(e) {
    if (e.parentElement) return e.parentElement;
    const root = e.getRootNode();
    if (root && root.host) return root.host;
    try {
      return e.ownerDocument.defaultView.frameElement;
    } catch (x) {
      return null;
    }
  }

  function alpha(colour) {
    const m = /rgba?\(([^)]*)\)/.exec(colour || "");
    if (!m) return colour === "transparent" ? 0 : 1;
    const parts = m[1].split(/[\s,/]+/).filter(Boolean);
    if (parts.length < 4) return 1;
    const a = parts[3];
    return a.endsWith("%") ? parseFloat(a) / 100 : parseFloat(a);
  }

  function filterOpacity(filter) {
    if (!filter || filter === "none") return 1;
    let product = 1;
    for (const m of filter.matchAll(/opacity\(([^)]*)\)/g))
      product *= m[1].trim().endsWith("%") ? parseFloat(m[1]) / 100 : parseFloat(m[1]);
    return product;
  }

  // Why a person could not see `el` along its ancestors (opacity, filter, visibility, clipping),
  // or "" when nothing in the way hides it.
  function hiddenByAncestors(el) {
    let opacity = 1;
    for (let e = el; e; e = above(e)) {
      const s = styleOf(e);
      if (s.display === "none" || s.visibility === "hidden" || s.visibility === "collapse") return "hidden";
      if (s.contentVisibility === "hidden") return "hidden";
      opacity *= parseFloat(s.opacity) * filterOpacity(s.filter);
      if (s.clipPath && s.clipPath !== "none") return "clipped";
      if (s.clip && s.clip !== "auto" && (s.position === "absolute" || s.position === "fixed")) return "clipped";
    }
    return opacity < MIN_OPACITY ? "transparent" : "";
  }

  // The one rule for a field: a person can see it and type in it. It is enabled and writable, in
  // the viewport, of a readable size, opaque along its ancestors, not clipped away, on top at its
  // own centre, and its text is not transparent. `scroll` brings a field below the fold into view
  // first (a field that cannot be scrolled to stays out).
  function personCanSee(el, scroll = false) {
    if (!el || !el.isConnected || el.type === "hidden" || el.disabled || el.readOnly) return false;
    const doc = el.ownerDocument;
    const view = doc.defaultView;
    let r = el.getBoundingClientRect();
    if (r.width < MIN_SIZE || r.height < MIN_SIZE) return false;
    const inView = (b) => b.left >= 0 && b.top >= 0 && b.right <= view.innerWidth + 1 && b.bottom <= view.innerHeight + 1;
    if (!inView(r) && scroll) {
      el.scrollIntoView({ block: "center", inline: "nearest" });
      r = el.getBoundingClientRect();
    }
    const cx = r.left + r.width / 2;
    const cy = r.top + r.height / 2;
    if (cx < 0 || cy < 0 || cx > view.innerWidth || cy > view.innerHeight) return false;
    if (hiddenByAncestors(el)) return false;
    const s = styleOf(el);
    if (parseFloat(s.fontSize) < MIN_FONT) return false;
    if (alpha(s.color) < 0.5 || alpha(s.webkitTextFillColor || s.color) < 0.5) return false;
    // On top at its centre: nothing of the page over it (our own icon may be, at the right end).
    let hit = doc.elementFromPoint(cx, cy);
    while (hit && hit.shadowRoot && hit !== el) {
      const inner = hit.shadowRoot.elementFromPoint(cx, cy);
      if (!inner || inner === hit) break;
      hit = inner;
    }
    return hit === el || (hit && el.contains(hit));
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

  // The login fields that belong with `field`: its form's user name and password fields a person
  // can see.
  function groupOf(field, scroll = false) {
    const root = field.form || field.ownerDocument;
    const inputs = inputsOf(root).filter((i) => i.type !== "hidden" && (i.type === "password" || isUsernameField(i))
      && personCanSee(i, scroll));
    const passwords = inputs.filter((i) => i.type === "password");
    let username = null;
    const at = inputs.indexOf(passwords.length ? passwords[0] : field);
    for (let i = (at < 0 ? inputs.length : at) - 1; i >= 0; --i)
      if (isUsernameField(inputs[i])) { username = inputs[i]; break; }
    if (!username && isUsernameField(field) && inputs.includes(field)) username = field;
    return { username, passwords };
  }

  function loginFields(doc, scroll = false) {
    const inputs = inputsOf(doc).filter((i) => (i.type === "password" || isUsernameField(i)) && personCanSee(i, scroll));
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

  // Fills what a person can see of the group; how many fields got something.
  function fillGroup(group, login) {
    let filled = 0;
    if (group.username && personCanSee(group.username, true)) {
      const wantsEmail = group.username.type === "email" || /email/i.test(group.username.autocomplete + group.username.name);
      setValue(group.username, (wantsEmail ? login.email || login.account : login.account || login.email) || "");
      ++filled;
    }
    const current = group.passwords.filter((p) => !isNewPassword(p) && personCanSee(p, true));
    if (current.length && login.password !== undefined) { setValue(current[0], login.password); ++filled; }
    return filled;
  }

  // The documents a fill from the button or command reaches: this one and frames of its origin.
  function sameOriginDocuments() {
    const docs = [document];
    for (const frame of document.querySelectorAll("iframe, frame")) {
      try {
        if (frame.contentDocument && frame.contentWindow.location.origin === location.origin && !hiddenByAncestors(frame))
          docs.push(frame.contentDocument);
      } catch (e) { /* another origin: not reachable, and not filled */ }
    }
    return docs;
  }

  // The group a fill goes to: the field whose icon was clicked, else the first login form of
  // this document or of a frame of its origin.
  function target(scroll = false) {
    if (activeField && activeField.isConnected) {
      const g = groupOf(activeField, scroll);
      return g.username || g.passwords.length ? { group: g, anchor: activeField } : null;
    }
    for (const doc of sameOriginDocuments()) {
      const fields = loginFields(doc, scroll);
      if (fields.length) return { group: groupOf(fields[0], scroll), anchor: fields[0] };
    }
    return null;
  }

  function fill(login) {
    const t = target(true);
    return t ? fillGroup(t.group, login) : 0;
  }

  function fillNew(password) {
    const root = activeField && (activeField.form || activeField.ownerDocument);
    if (!root) return 0;
    const boxes = inputsOf(root).filter((i) => isNewPassword(i) && personCanSee(i, true));
    for (const p of boxes) setValue(p, password);
    return boxes.length;
  }

  // In-page parts live in closed shadow roots, in the top layer where the page supports it, and
  // with every property pinned: the page sees that they are there, not what they say, and its
  // style sheets cannot restyle, cover or move them.
  const topLayer = typeof HTMLElement.prototype.showPopover === "function";
  // (The host's own properties are pinned in its style attribute, which beats the page's sheets.)
  const SHIELD = ":host::before,:host::after{content:none!important;display:none!important}";
  function pin(host, props) {
    host.style.cssText = "";
    host.style.setProperty("all", "initial", "important");
    for (const [name, value] of Object.entries(props)) host.style.setProperty(name, String(value), "important");
  }

  function part(tag, css, build, mode = "closed") {
    const host = document.createElement(tag);
    const shadow = host.attachShadow({ mode });
    const style = document.createElement("style");
    style.textContent = SHIELD + css;
    shadow.append(style);
    build(shadow);
    if (topLayer) host.popover = "manual";
    return host;
  }

  function show(host) {
    document.documentElement.appendChild(host);
    if (topLayer) {
      try { host.showPopover(); } catch (e) { /* shown already */ }
    }
    host.__treskShownAt = performance.now();
  }

  function textPart(tag, css, text, mode = "closed") {
    return part(tag, css, (shadow) => {
      const body = document.createElement("span");
      body.textContent = text;
      shadow.append(body);
    }, mode);
  }

  // The page's own elements in the top layer, and when each went there: one opened after our
  // icon lies over it.
  const pageTopLayer = new Map();
  const ours = (n) => n && n.nodeType === 1 && n.tagName.startsWith("TRESK-");
  window.addEventListener("toggle", (e) => {
    if (ours(e.target)) return;
    if (e.newState === "open") pageTopLayer.set(e.target, performance.now());
    else pageTopLayer.delete(e.target);
    scanSoon();
  }, true);
  function noteDialog(d) {
    if (d.open && d.matches(":modal")) { if (!pageTopLayer.has(d)) pageTopLayer.set(d, performance.now()); } else pageTopLayer.delete(d);
  }
  document.addEventListener("fullscreenchange", () => {
    const f = document.fullscreenElement;
    if (f && !ours(f)) pageTopLayer.set(f, performance.now());
  }, true);

  function overlaps(a, b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  }

  function coveredInTopLayer(host) {
    const r = host.getBoundingClientRect();
    for (const [el, since] of pageTopLayer) {
      if (!el.isConnected) { pageTopLayer.delete(el); continue; }
      if (since >= host.__treskShownAt && overlaps(r, el.getBoundingClientRect())) return true;
    }
    return document.fullscreenElement && !ours(document.fullscreenElement);
  }

  // Why a click on our part at (x, y) would not be the person's choice of it, or "" when it is:
  // the part is where we put it, whole in the viewport, opaque and unclipped along its
  // ancestors, and nothing of the page is over it there.
  function partHidden(host, x, y) {
    if (!host.isConnected || host.parentNode !== document.documentElement) return "moved";
    if (topLayer && !host.matches(":popover-open")) return "hidden";
    const r = host.getBoundingClientRect();
    if (r.width < MIN_SIZE || r.height < MIN_SIZE) return "hidden";
    if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return "hidden";
    if (host.__treskPlace) {
      const p = host.__treskPlace;
      if (Math.abs(r.left - p.left) > 2 || Math.abs(r.top - p.top) > 2 || Math.abs(r.width - p.width) > 2) return "moved";
    }
    const why = hiddenByAncestors(host);
    if (why) return why;
    for (let e = host; e; e = above(e)) {
      const s = styleOf(e);
      if (s.transform !== "none" && e === host) return "moved";
      if (s.filter !== "none" && filterOpacity(s.filter) === 1 && e !== host) return "hidden";
      if (s.mixBlendMode && s.mixBlendMode !== "normal") return "hidden";
    }
    const points = [[r.left + r.width / 2, r.top + r.height / 2]];
    if (x !== undefined) points.push([x, y]);
    for (const [px, py] of points)
      if (document.elementFromPoint(px, py) !== host) return "covered";
    if (coveredInTopLayer(host)) return "covered";
    return "";
  }

  // A record, per part, of the moment since which every look found it plainly there. A click
  // counts only when that moment is at least STEADY ms old: a part shown just for the click, or
  // one hidden while the pointer came over it, is not the person's.
  const STEADY = 500;
  const seenSince = new WeakMap();
  function look(host, x, y) {
    const why = partHidden(host, x, y);
    if (why) seenSince.delete(host);
    else if (!seenSince.has(host)) seenSince.set(host, performance.now());
    return why;
  }

  // Looks at the part while the pointer is over it, and decides on pointerdown whether the
  // click that follows counts; `act` runs for a counted click.
  function guard(host, act) {
    let timer = 0;
    let verdict = "not-seen";
    host.addEventListener("pointerenter", () => {
      look(host);
      clearInterval(timer);
      timer = setInterval(() => { if (!host.isConnected) clearInterval(timer); else look(host); }, 100);
    }, true);
    host.addEventListener("pointerleave", () => { clearInterval(timer); }, true);
    host.addEventListener("pointerdown", (e) => {
      if (!e.isTrusted) { verdict = "not-seen"; return; }
      const why = look(host, e.clientX, e.clientY);
      const since = seenSince.get(host);
      verdict = why || (since === undefined || performance.now() - since < STEADY ? "not-steady" : "");
    }, true);
    host.addEventListener("mousedown", (e) => { e.preventDefault(); e.stopPropagation(); }, true);
    host.addEventListener("click", (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (!e.isTrusted) return; // only the person's own click, never the page's script
      const why = verdict;
      verdict = "not-seen";
      if (why) { refused(why); return; }
      act();
    }, true);
  }

  function refused(why) {
    api.runtime.sendMessage({ type: "refused-click", why }).catch(() => {});
  }

  const icons = new Map(); // field -> icon
  function placeIcon(field, icon) {
    const r = field.getBoundingClientRect();
    const size = Math.max(12, Math.min(20, r.height - 4));
    const place = { left: r.right - size - 4, top: r.top + (r.height - size) / 2, width: size };
    const shown = personCanSee(field);
    const props = {
      position: "fixed", "z-index": 2147483647, width: size + "px", height: size + "px", margin: "0", padding: "0",
      border: "0", inset: "auto", left: place.left + "px", top: place.top + "px", cursor: "pointer", overflow: "visible",
      display: shown ? "block" : "none", opacity: "1", visibility: "visible", background: "transparent",
    };
    const was = icon.__treskPlace;
    if (!was || was.left !== place.left || was.top !== place.top || was.width !== size || was.shown !== shown
        || icon.style.length === 0 || icon.getAttribute("style") !== icon.__treskStyle) {
      pin(icon, props);
      icon.__treskStyle = icon.getAttribute("style");
      icon.__treskPlace = Object.assign(place, { shown });
      seenSince.delete(icon); // moved or restyled: a fresh look from here
    }
    if (shown) {
      // Raised again above what the page put in the top layer over it (at most once a second).
      if (topLayer && (!icon.matches(":popover-open") || (coveredInTopLayer(icon) && performance.now() - icon.__treskShownAt > 1000))) {
        try { icon.hidePopover(); } catch (e) { /* closed already */ }
        show(icon);
      }
      look(icon);
    }
  }

  function addIcon(field) {
    if (icons.has(field)) return;
    const icon = textPart("tresk-fill", "span{display:block!important;width:100%!important;height:100%!important;"
      + "border-radius:50%!important;background:#2d6a4f!important;color:#fff!important;font:bold 11px sans-serif!important;"
      + "text-align:center!important;line-height:18px!important;opacity:1!important}", "T");
    icon.title = "Fill from Tresk";
    guard(icon, () => {
      activeField = field;
      api.runtime.sendMessage({ type: "fill", document: DOCUMENT, hints: { newPassword: isNewPassword(field) } });
    });
    icons.set(field, icon);
    show(icon);
    placeIcon(field, icon);
  }

  function scan() {
    for (const field of inputsOf(document)) {
      if (icons.has(field) || field.type === "hidden") continue;
      if ((field.type === "password" || isUsernameField(field)) && personCanSee(field)) addIcon(field);
    }
    for (const [field, icon] of icons) {
      if (!field.isConnected) { icon.remove(); icons.delete(field); } else placeIcon(field, icon);
    }
    for (const d of document.querySelectorAll("dialog")) noteDialog(d);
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

  function clearNotice() {
    for (const n of document.querySelectorAll("tresk-notice")) n.remove();
  }

  // The accounts to pick from, under the field the fill is for.
  function choose(list) {
    clearChooser();
    clearNotice();
    const t = target(true);
    if (!t) return false;
    const r = t.anchor.getBoundingClientRect();
    list.forEach((c, n) => {
      const el = textPart("tresk-choice", "span{display:block!important;background:#fff!important;color:#000!important;"
        + "border:1px solid #888!important;font:13px sans-serif!important;padding:4px 8px!important;cursor:pointer!important;"
        + "opacity:1!important}", c.label);
      el.dataset.index = String(n);
      const place = { left: r.left, top: r.bottom + n * 26, width: Math.max(r.width, 120) };
      pin(el, { position: "fixed", "z-index": 2147483647, inset: "auto", left: place.left + "px", top: place.top + "px",
        width: place.width + "px", height: "24px", margin: "0", padding: "0", border: "0", display: "block",
        overflow: "hidden" });
      guard(el, () => {
        clearChooser();
        api.runtime.sendMessage({ type: "chosen", document: DOCUMENT, id: c.id });
      });
      show(el);
      el.__treskPlace = el.getBoundingClientRect();
      look(el);
    });
    return true;
  }

  function notice(text) {
    clearNotice();
    const el = textPart("tresk-notice", "span{display:block;background:#fffbe6;color:#000;border:1px solid #c9a400;"
      + "font:13px sans-serif;padding:6px 10px}", text, "open"); // it says what the page sees happen anyway
    pin(el, { position: "fixed", "z-index": 2147483647, right: "8px", top: "8px", left: "auto", bottom: "auto",
      margin: "0", display: "block", "max-width": "400px" });
    show(el);
    setTimeout(() => el.remove(), 8000);
  }

  function offerToSave() {
    for (const old of document.querySelectorAll("tresk-offer")) old.remove();
    let shadow = null;
    const bar = part("tresk-offer", "div{background:#eef6f1;border-top:1px solid #2d6a4f;font:13px sans-serif;padding:6px 10px}"
      + "button{margin-left:8px}", (s) => {
      shadow = s;
      const div = document.createElement("div");
      const span = document.createElement("span");
      // The same words whatever Tresk holds: the page must not learn that from the bar.
      span.textContent = "Save this login in Tresk?";
      const save = document.createElement("button");
      save.id = "save";
      save.textContent = "Save";
      const dismiss = document.createElement("button");
      dismiss.id = "dismiss";
      dismiss.textContent = "Not now";
      div.append(span, save, dismiss);
      s.append(div);
    });
    // At the bottom: a login form at the top of the page stays free to use.
    pin(bar, { position: "fixed", "z-index": 2147483647, left: "0", right: "0", bottom: "0", top: "auto", margin: "0",
      width: "100%", display: "block" });
    const answer = (save) => (e) => {
      if (!e.isTrusted) return;
      shadow.querySelectorAll("button").forEach((b) => { b.disabled = true; });
      api.runtime.sendMessage({ type: "offer-answer", save }).then((r) => {
        shadow.querySelector("span").textContent = r && r.status === "saved" ? "Saved in Tresk."
          : r && r.status === "unchanged" ? "Tresk already has it."
          : r && r.status === "opened" ? "Opened in Tresk: press Update there to keep it."
          : r && r.status === "busy" ? "Not saved: Tresk is busy with another record. Finish there and try again."
          : r && r.status === "locked" ? "Not saved: Tresk is locked."
          : r && r.status === "dismissed" ? "Not saved."
          : r && r.text ? r.text : "Not saved.";
        shadow.querySelectorAll("button").forEach((b) => b.remove());
        setTimeout(() => bar.remove(), 4000);
      });
    };
    shadow.getElementById("save").addEventListener("click", answer(true));
    shadow.getElementById("dismiss").addEventListener("click", answer(false));
    show(bar);
  }

  // A submitted form with a password: the background keeps it for an offer to save.
  document.addEventListener("submit", (e) => {
    const form = e.target;
    if (!(form instanceof HTMLFormElement)) return;
    const passwords = inputsOf(form).filter((i) => i.type === "password" && i.value);
    if (!passwords.length) return;
    const chosenPassword = passwords.find(isNewPassword) || passwords[passwords.length - 1];
    const group = groupOf(chosenPassword);
    const username = group.username ? group.username.value : "";
    api.runtime.sendMessage({ type: "submitted", document: DOCUMENT, username, password: chosenPassword.value });
  }, true);

  // An answer for a document is for this one only, on this origin, with the fields still there.
  function mine(message) {
    return message.document === DOCUMENT && message.origin === location.origin && location.origin === ORIGIN;
  }

  api.runtime.onMessage.addListener((message, sender, reply) => {
    if (sender && sender.id !== api.runtime.id) return false;
    switch (message.type) {
    case "still-here?":
      reply({ here: mine(message) && !!(target(true)), url: location.href });
      return false;
    case "fill": {
      clearChooser();
      clearNotice();
      const n = mine(message) ? fill(message.login) : -1;
      activeField = null;
      reply({ filled: n });
      return false;
    }
    case "fill-new":
      clearNotice();
      reply({ filled: mine(message) ? fillNew(message.password) : -1 });
      return false;
    case "choose":
      reply({ shown: mine(message) && choose(message.choices) });
      return false;
    case "notice": notice(message.text); break;
    case "fill-here":
      if (window === window.top) { activeField = null; api.runtime.sendMessage({ type: "fill", document: DOCUMENT, hints: {} }); }
      break;
    }
    return false;
  });

  // Changes to the page, not to the parts this script moves about.
  new MutationObserver((changes) => {
    for (const c of changes)
      if (c.type === "attributes" && ours(c.target)) seenSince.delete(c.target); // the page restyled our part
    if (changes.some((c) => (!ours(c.target) || c.type === "attributes") && !(c.type === "childList"
        && [...c.addedNodes, ...c.removedNodes].every(ours)))) scanSoon();
  }).observe(document.documentElement, { childList: true, subtree: true, attributes: true,
    attributeFilter: ["style", "class", "type", "hidden", "open", "popover"] });
  window.addEventListener("resize", scanSoon);
  window.addEventListener("scroll", scanSoon, true);
  scan();
  if (window === window.top)
    api.runtime.sendMessage({ type: "offer?", document: DOCUMENT }).then((o) => { if (o && o.offer) offerToSave(); }).catch(() => {});
})();
