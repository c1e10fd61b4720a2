# SPDX-License-Identifier: GPL-3.0-or-later
"""The same extension in Firefox ESR, headless, driven over Marionette: it connects to the running
tresk (the association window answered with key events), fills a login on the right site, and
fills nothing on a look-alike."""
import json
import os
import shutil
import subprocess
import sys
import time

from browsertest import HIDING, WORK, answer_window, make_certificate, reached, serve
from marionette import Marionette

EXTENSION = os.environ["EXTENSION"]
HOST_PROGRAM = os.environ["BROWSER_HOST"]
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "app.update.enabled": False,
    "app.update.auto": False,
    "extensions.update.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.startup.homepage_override.mstone": "ignore",
    # The sites of the test resolve to this machine.
    "network.dns.localDomains": "example.com,login.example.com,evil-example.com",
}


def wait(what, condition, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Test:
    def __init__(self):
        make_certificate()
        self.https = serve(True)
        self.https.tls_port = self.https.server_address[1]
        hosts = os.path.join(os.environ["HOME"], ".mozilla", "native-messaging-hosts")
        os.makedirs(hosts, exist_ok=True)
        with open(os.path.join(hosts, "example.tresk.browser_host.json"), "w") as f:
            json.dump({"name": "example.tresk.browser_host", "description": "Tresk", "path": HOST_PROGRAM,
                       "type": "stdio", "allowed_extensions": ["tresk@example.tresk"]}, f)
        profile = os.path.join(WORK, "firefox")
        os.makedirs(profile)
        # Port 0: Firefox binds a port of its own and names it in the profile, so no other program
        # can take it between a choice made here and Firefox's start.
        with open(os.path.join(profile, "user.js"), "w") as f:
            for name, value in dict(PREFS, **{"marionette.port": 0}).items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        self.log = open(os.path.join(WORK, "firefox.log"), "w")
        firefox = shutil.which("firefox-esr") or shutil.which("firefox")
        self.process = subprocess.Popen([firefox, "--headless", "--marionette", "--no-remote", "-profile", profile,
                                         "about:blank"], stdout=self.log, stderr=subprocess.STDOUT)
        active = os.path.join(profile, "MarionetteActivePort")

        def active_port():
            if self.process.poll() is not None:
                raise AssertionError("Firefox ended at start: see firefox.log")
            try:
                with open(active) as f:
                    return int(f.read().strip() or 0)
            except (OSError, ValueError):
                return 0
        self.m = Marionette(wait("Marionette to listen", active_port, timeout=60))
        # Marionette takes the capabilities as they are, not in alwaysMatch as geckodriver does.
        self.m.call("WebDriver:NewSession", {"acceptInsecureCerts": True})
        self.m.call("Addon:Install", {"path": EXTENSION, "temporary": True})

    def open(self, host, path):
        self.m.call("WebDriver:Navigate", {"url": "https://%s:%d%s" % (host, self.https.server_address[1], path)})

    def value(self, name):
        return self.m.script("return document.getElementById(arguments[0]).value", name)

    def click_icon(self, name):
        field = self.m.element("#" + name)
        wait("the Tresk icon in " + name, lambda: self.m.script(
            "const r = arguments[0].getBoundingClientRect();"
            "const e = document.elementFromPoint(r.right - 12, r.top + r.height / 2);"
            "return e && e.tagName === 'TRESK-FILL';", field))
        width = self.m.script("return arguments[0].getBoundingClientRect().width", field)
        self.m.call("WebDriver:PerformActions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": {ELEMENT: field[ELEMENT]}, "x": int(width // 2 - 12), "y": 0},
                        {"type": "pause", "duration": 600},  # a look at the icon first, as a person
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        self.m.call("WebDriver:ReleaseActions")

    def check(self, what, condition):
        if not condition:
            raise AssertionError(what)
        print("ok:", what)

    def run(self):
        self.open("login.example.com", "/plain")
        self.check("nothing is filled on load", self.value("username") == "" and self.value("password") == "")
        self.click_icon("username")
        answer_window("Tresk - Connect a Browser", "alt+a", text="Test Firefox")
        wait("the filled password", lambda: self.value("password") == "ana-pw")
        self.check("Firefox connects and fills the plain form", self.value("username") == "ana")
        self.open("evil-example.com", "/plain")
        self.click_icon("username")
        notice = wait("the notice", lambda: self.m.script(
            "const n = document.querySelector('tresk-notice'); return n && n.shadowRoot.querySelector('span').textContent;"))
        self.check("the look-alike gets no login", notice == "Tresk has no login for this site."
                   and self.value("username") == "" and self.value("password") == "")
        # Every way of hiding the password field beside the visible controls, by the page's own word.
        for way in HIDING:
            path = "/hide/" + way
            self.open("example.com", path)
            self.click_icon("username")
            wait("the user name on " + path, lambda: reached("example.com", path).get("username") == "ana")
            if way in ("none", "below"):
                wait("the password on " + path, lambda: reached("example.com", path).get("password") == "ana-pw")
                self.check("the password field a person can see (%s) is filled" % way, True)
            else:
                self.check("the password field hidden by %s gets nothing (%s)" % (way, reached("example.com", path)),
                           self.value("password") == "" and "password" not in reached("example.com", path))

    def close(self):
        try:
            self.m.call("WebDriver:DeleteSession")
            self.m.call("Marionette:Quit")
        except Exception:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.https.shutdown()
        self.log.close()


def main():
    test = Test()
    try:
        test.run()
    except Exception:
        test.close()
        with open(os.path.join(WORK, "firefox.log")) as f:
            sys.stderr.write("Firefox said:\n" + f.read()[-3000:])
        raise
    test.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
