# SPDX-License-Identifier: GPL-3.0-or-later
"""The extension in headless Chromium, filling from the running tresk (started by the shell part).

Pages come from a server of this test's own on 127.0.0.1, under names the browser maps there, over
https (a certificate made here) and http. Every fill starts with a real click on the icon the
extension put in a field; the windows Tresk opens are answered with xdotool. What ends up in each
field, and what does not, is checked.
"""
import json
import os
import shutil
import subprocess
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browsertest import (HIDING, PASSWORD, PRIZE, WORK, answer_window, make_certificate, reached, serve, server_port,
                         xdotool)

EXTENSION = os.environ["EXTENSION"]
HOST_PROGRAM = os.environ["BROWSER_HOST"]
EXTENSION_ID = "kkfaejilcpicpjjoeolnedjlfbpfmfda"


class Test:
    def __init__(self):
        make_certificate()
        self.https = serve(True)
        self.http = serve(False)
        self.https.tls_port = self.https.server_address[1]
        profile = os.path.join(WORK, "chromium")
        hosts = os.path.join(profile, "NativeMessagingHosts")
        os.makedirs(hosts)
        with open(os.path.join(hosts, "example.tresk.browser_host.json"), "w") as f:
            json.dump({"name": "example.tresk.browser_host", "description": "Tresk", "path": HOST_PROGRAM,
                       "type": "stdio", "allowed_origins": ["chrome-extension://%s/" % EXTENSION_ID]}, f)
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        names = ["example.com", "*.example.com", "evil-example.com", "*.example.net", "*.example.org", "*.example.info"]
        for arg in ["--headless=new", "--load-extension=" + EXTENSION, "--disable-extensions-except=" + EXTENSION,
                    "--disable-features=DisableLoadExtensionCommandLineSwitch", "--user-data-dir=" + profile,
                    "--host-resolver-rules=" + ", ".join("MAP %s 127.0.0.1" % n for n in names),
                    "--ignore-certificate-errors", "--disable-background-networking", "--disable-component-update",
                    "--no-first-run", "--disable-sync", "--disable-gpu", "--window-size=1200,900"]:
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        self.options = options
        self.start_browser()
        self.associated = False

    def start_browser(self):
        service = Service(shutil.which("chromedriver"), port=server_port(),
                          log_path=os.path.join(WORK, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=self.options)

    def url(self, host, path, tls=True):
        port = (self.https if tls else self.http).server_address[1]
        return "%s://%s:%d%s" % ("https" if tls else "http", host, port, path)

    def open(self, host, path, tls=True):
        self.driver.get(self.url(host, path, tls))
        WebDriverWait(self.driver, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")

    def field(self, name):
        return WebDriverWait(self.driver, 20).until(lambda d: d.find_element(By.ID, name))

    def value(self, name):
        return self.driver.find_element(By.ID, name).get_property("value")

    def click_icon(self, name, associate=True):
        """A person's click on the Tresk icon at the right end of the field."""
        field = self.field(name)
        WebDriverWait(self.driver, 20).until(lambda d: d.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "const e = document.elementFromPoint(r.right - 12, r.top + r.height / 2);"
            "return e && e.tagName === 'TRESK-FILL';", field), "no Tresk icon in the field " + name)
        width = field.size["width"]
        # As a person does: the pointer comes to the icon, which has been in sight a moment.
        ActionChains(self.driver).move_to_element_with_offset(field, width // 2 - 12, 0).pause(0.6).click().perform()
        if not self.associated and associate:
            self.associated = True
            answer_window("Password Check", "Return", text=PASSWORD)  # the host started Tresk
            answer_window("Tresk - Connect a Browser", "alt+a", text="Test Chromium")

    def pick(self, element):
        """A person's click on an element of the extension's (a choice), after a look at it."""
        ActionChains(self.driver).move_to_element(element).pause(0.6).click().perform()

    def click_at(self, x, y):
        """A real click at a point of the viewport."""
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(int(x), int(y))
        actions.pointer_action.pause(0.6)
        actions.pointer_action.click()
        actions.perform()

    def closed_part(self, tag, element_id):
        """The centre, in the viewport, of an element inside the closed shadow root of the extension's
        part `tag`: only the browser's own debugger reaches there, the page cannot."""
        d = self.driver
        root = d.execute_cdp_cmd("DOM.getDocument", {"depth": -1, "pierce": True})["root"]

        def find(node, inside):
            if inside and dict(zip(node.get("attributes", [])[::2], node.get("attributes", [])[1::2])).get("id") == element_id:
                return node
            for child in node.get("children", []) + node.get("shadowRoots", []):
                hit = find(child, inside or node.get("localName") == tag)
                if hit:
                    return hit
            return None
        node = find(root, False)
        if not node:
            return None
        quad = d.execute_cdp_cmd("DOM.getBoxModel", {"backendNodeId": node["backendNodeId"]})["model"]["content"]
        return (sum(quad[0::2]) / 4, sum(quad[1::2]) / 4)

    def wait_value(self, name, expected):
        try:
            WebDriverWait(self.driver, 20).until(lambda d: self.value(name) == expected)
        except Exception:
            raise AssertionError("%s holds \"%s\", not \"%s\"" % (name, self.value(name), expected))

    def notice(self):
        return WebDriverWait(self.driver, 20).until(lambda d: d.execute_script(
            "const n = document.querySelector('tresk-notice'); return n && n.shadowRoot.querySelector('span').textContent;"))

    def wait_window(self, title):
        WebDriverWait(self.driver, 30, poll_frequency=0.1).until(
            lambda d: xdotool("search", "--onlyvisible", "--name", "^%s$" % title), "no window \"%s\"" % title)

    def fill_active(self, url_pattern):
        """What the popup's "Fill this page" and the keyboard command ask for, sent from the
        extension's page in a tab beside the page, once the page's tab is the active one again."""
        d = self.driver
        page = d.current_window_handle
        d.switch_to.new_window("tab")
        d.get("chrome-extension://%s/popup.html" % EXTENSION_ID)
        d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "chrome.tabs.query({url: arguments[0]}).then(([tab]) =>"
            "  chrome.tabs.update(tab.id, {active: true})).then(() =>"
            "  chrome.runtime.sendMessage({type: 'fill-active'})).then(() => done());", url_pattern)
        d.close()
        d.switch_to.window(page)

    def run_attacks(self):
        """Pages that hide a field, or make a trap of the icon: each page's own script reports what
        reached it, and the controls beside them must fill."""
        d = self.driver
        for way in HIDING:
            path = "/hide/" + way
            self.open("example.com", path)
            self.click_icon("username")
            self.wait_value("username", "ana")
            WebDriverWait(d, 20).until(lambda dd: "username" in reached("example.com", path))
            if way in ("none", "below"):
                self.wait_value("password", "ana-pw")
                WebDriverWait(d, 20).until(lambda dd: reached("example.com", path).get("password") == "ana-pw")
                self.check("the password field a person can see (%s) is filled" % way, True)
            else:
                self.check("the password field hidden by %s gets nothing, by the page's own word (%s)"
                           % (way, reached("example.com", path)),
                           self.value("password") == "" and "password" not in reached("example.com", path))
        for way in PRIZE:
            path = "/prize/" + way
            self.open("example.com", path)
            self.field("username")
            # The page has put its button under the icon.
            claim = WebDriverWait(d, 20).until(lambda dd: dd.execute_script(
                "const c = document.getElementById('claim').getBoundingClientRect();"
                "const i = document.querySelector('tresk-fill');"
                "if (!i) return null; const r = i.getBoundingClientRect();"
                "const x = c.left + c.width / 2, y = c.top + c.height / 2;"
                "return Math.abs(x - r.left - r.width / 2) < 2 && Math.abs(y - r.top - r.height / 2) < 2 ? [x, y] : null;"))
            self.click_at(*claim)
            if way == "none":
                self.wait_value("password", "ana-pw")
                self.check("a click on the icon a person sees fills", self.value("username") == "ana")
                continue
            text = self.notice()
            self.check("a click on \"Claim your prize\" over the %s icon fills nothing, and says why (%s)" % (way, text),
                       text.startswith("Nothing was filled: ") and self.value("username") == "" and self.value("password") == ""
                       and reached("example.com", path) == {})
        # A style sheet of the page does not reach the icon.
        self.open("example.com", "/plain")
        self.field("username")
        opacity = WebDriverWait(d, 20).until(lambda dd: dd.execute_script(
            "const s = document.createElement('style');"
            "s.textContent = 'tresk-fill{opacity:0!important;clip-path:inset(50%)!important;left:0!important}';"
            "document.head.append(s); const i = document.querySelector('tresk-fill');"
            "return i && [getComputedStyle(i).opacity, getComputedStyle(i).clipPath, i.getBoundingClientRect().left > 0];"))
        self.check("the page's style sheet cannot restyle or move the icon (%s)" % opacity, opacity == ["1", "none", True])
        d.execute_script("const i = document.querySelector('tresk-fill');"
                         "i.style.setProperty('left', '400px', 'important'); i.style.setProperty('top', '300px', 'important');")
        WebDriverWait(d, 20).until(lambda dd: dd.execute_script(
            "const i = document.querySelector('tresk-fill').getBoundingClientRect();"
            "const f = document.getElementById('username').getBoundingClientRect();"
            "return i.right < f.right && i.right > f.right - 30 && i.top >= f.top && i.bottom <= f.bottom;"),
            "the icon stayed where the page's script moved it")
        self.check("the icon a page's script moves goes back to its field", True)

    def check(self, what, condition):
        if not condition:
            raise AssertionError(what)
        print("ok:", what)

    def run(self):
        d = self.driver
        # A plain form: nothing on load; the click connects this browser once, then fills.
        self.open("login.example.com", "/plain")
        self.check("nothing is filled on load", self.value("username") == "" and self.value("password") == "")
        # The host starts Tresk, whose password box and then connect window wait for the person;
        # meanwhile the tab goes to another site. That site gets nothing.
        self.click_icon("username", associate=False)
        answer_window("Password Check", "Return", text=PASSWORD)
        self.wait_window("Tresk - Connect a Browser")
        self.open("evil-example.com", "/trap")
        answer_window("Tresk - Connect a Browser", "alt+a", text="Test Chromium")
        self.associated = True
        self.check("the site the tab went to while Tresk waited is told the page changed", self.notice()
                   == "The page changed while Tresk answered: nothing was filled. Click the Tresk icon again if this is the page you want.")
        self.check("and nothing reached it", self.value("username") == "" and self.value("password") == ""
                   and reached("evil-example.com", "/trap") == {})
        self.open("login.example.com", "/plain")
        self.click_icon("username")
        self.wait_value("username", "ana")
        self.wait_value("password", "ana-pw")
        self.check("the host starts Tresk, and the plain form is filled after the association", True)

        # Look-alike domain, and an http: page of a site whose record does not name http:.
        for host, tls in (("evil-example.com", True), ("example.com", False)):
            self.open(host, "/plain", tls)
            self.click_icon("username")
            self.check("%s gets the answer that Tresk has no login" % self.url(host, "/plain", tls),
                       self.notice() == "Tresk has no login for this site.")
            self.check("and its fields stay empty", self.value("username") == "" and self.value("password") == "")
        self.open("intranet.example.org", "/plain", False)
        self.click_icon("password")
        self.wait_value("password", "office-pw")
        self.check("an http: page is filled when its record names http:", self.value("username") == "office")

        # Hidden and zero-size fields get neither an icon nor a value.
        self.open("example.com", "/hidden")
        self.click_icon("password")
        self.wait_value("password", "ana-pw")
        self.check("the visible fields of the hidden page are filled", self.value("username") == "ana")
        for hidden in ("undisplayed", "zero", "invisible", "token"):
            self.check("the hidden field %s stays empty" % hidden, self.value(hidden) == "")
        self.check("only the two visible fields have an icon",
                   d.execute_script("return document.querySelectorAll('tresk-fill').length") == 2)

        # A form the page's script adds after loading.
        self.open("example.com", "/late")
        self.click_icon("password")
        self.wait_value("password", "ana-pw")
        self.check("a form added by script is filled", self.value("username") == "ana")

        # Two steps: the user name first, the password on the next page.
        self.open("example.com", "/step1")
        self.click_icon("username")
        self.wait_value("username", "ana")
        d.find_element(By.ID, "go").click()
        WebDriverWait(d, 20).until(lambda dd: "/step2" in dd.current_url)
        self.click_icon("password")
        self.wait_value("password", "ana-pw")
        self.check("a two-step login is filled step by step", True)

        # Several accounts: a chooser with their names; the second is picked.
        self.open("multi.example.net", "/plain")
        self.click_icon("username")
        choices = WebDriverWait(d, 20).until(lambda dd: dd.find_elements(By.TAG_NAME, "tresk-choice"))
        self.check("the chooser offers both accounts, no more (%d)" % len(choices), len(choices) == 2)
        self.check("and has filled nothing yet", self.value("username") == "" and self.value("password") == "")
        self.pick(choices[1])
        self.wait_value("username", "second")
        self.wait_value("password", "second-pw")
        self.check("the chosen account is filled", True)

        # Frames: the top page's fill stays in the top page; another origin's frame is filled
        # only from its own icon, with its own site's login.
        self.open("frames.example.info", "/frames")
        self.click_icon("username")
        self.wait_value("username", "framer")
        for frame in ("same", "cross"):
            d.switch_to.frame(d.find_element(By.ID, frame))
            self.check("the %s-origin frame is not filled from the top page" % frame,
                       self.value("username") == "" and self.value("password") == "")
            d.switch_to.default_content()
        d.switch_to.frame(d.find_element(By.ID, "cross"))
        self.click_icon("password")
        self.wait_value("password", "inner-pw")
        self.check("the cross-origin frame the person picked gets its own site's login", self.value("username") == "inner")
        d.switch_to.default_content()
        d.switch_to.frame(d.find_element(By.ID, "same"))
        self.click_icon("password")
        self.wait_value("password", "framer-pw")
        d.switch_to.default_content()
        self.check("the same-origin frame is filled from its own icon", True)

        # The button's and the command's fill: it fills the top page's login form; no frame when
        # the top page has one.
        self.open("frames.example.info", "/frames")
        self.fill_active("https://frames.example.info/*")
        self.wait_value("password", "framer-pw")
        for frame in ("same", "cross"):
            d.switch_to.frame(d.find_element(By.ID, frame))
            self.check("the command fills the top page's form, not the %s-origin frame's" % frame,
                       self.value("username") == "" and self.value("password") == "")
            d.switch_to.default_content()

        # On a site with several accounts the button and the command show the chooser (in a tab
        # with no pick remembered).
        page = d.current_window_handle
        d.switch_to.new_window("tab")
        self.open("multi.example.net", "/plain")
        self.field("username")
        self.fill_active("https://multi.example.net/*")
        choices = WebDriverWait(d, 20).until(lambda dd: dd.find_elements(By.TAG_NAME, "tresk-choice"))
        self.check("the command shows the chooser with both accounts (%d)" % len(choices), len(choices) == 2)
        self.pick(choices[0])
        self.wait_value("username", "first")
        self.wait_value("password", "first-pw")
        self.check("and fills the one picked", True)
        d.close()
        d.switch_to.window(page)

        self.run_attacks()

        # A new password: the generator fills both boxes; the submitted password is saved after
        # the person says so in the page and in Tresk.
        self.open("example.com", "/signup")
        self.field("username").send_keys("newbie")
        self.click_icon("new1")
        WebDriverWait(d, 20).until(lambda dd: len(self.value("new1")) == 20)
        generated = self.value("new1")
        self.check("the generator's password is in both new-password boxes", self.value("new2") == generated)
        d.find_element(By.ID, "go").click()
        WebDriverWait(d, 20).until(lambda dd: "/done" in dd.current_url)
        WebDriverWait(d, 20).until(lambda dd: dd.find_element(By.TAG_NAME, "tresk-offer"))
        self.click_at(*WebDriverWait(d, 20).until(lambda dd: self.closed_part("tresk-offer", "save")))
        WebDriverWait(d, 20).until(lambda dd: self.closed_part("tresk-offer", "save") is None)
        list_vault = lambda: subprocess.run([os.environ["TRESK_CLI"], "list"], input=PASSWORD + "\n",
                                            capture_output=True, text=True).stdout
        self.check("nothing is stored before the person presses Update", "newbie" not in list_vault())
        # Tresk's main window, on a new record with the site, account and password, waits in the
        # first empty box (the e-mail); the empty-field rule wants "/" there and in the notes.
        main = xdotool("search", "--onlyvisible", "--name", "^Tresk$").split("\n")[0]
        xdotool("windowactivate", "--sync", main)
        xdotool("type", "--delay", "5", "/")
        xdotool("key", "--delay", "30", "Tab", "Tab", "Tab")
        xdotool("type", "--delay", "5", "/")
        xdotool("key", "--delay", "30", "Tab", "space")  # the notes box hands Tab on, to "Update"
        WebDriverWait(d, 20, poll_frequency=0.2).until(lambda dd: "\texample.com\t/\tnewbie" in list_vault())
        self.check("the new account is in the vault", "\texample.com\t/\tnewbie" in list_vault())

    def doctor(self):
        """The popup's Check, as a person clicks it; its sentence."""
        d = self.driver
        d.get("chrome-extension://%s/popup.html" % EXTENSION_ID)
        d.find_element(By.ID, "doctor").click()
        WebDriverWait(d, 30).until(lambda dd: dd.find_element(By.ID, "answer").text not in ("", "Checking…"))
        return d.find_element(By.ID, "answer").text

    def run_doctor(self):
        self.check("the doctor finds nothing wrong",
                   self.doctor() == "Tresk answers and this browser is connected as \"Test Chromium\".")
        # A chooser open when Tresk locks: the extension has forgotten its logins, so a pick fills nothing.
        d = self.driver
        d.switch_to.new_window("tab")  # a tab with no pick remembered
        self.open("multi.example.net", "/plain")
        self.click_icon("username")
        choices = WebDriverWait(d, 20).until(lambda dd: dd.find_elements(By.TAG_NAME, "tresk-choice"))
        main = xdotool("search", "--onlyvisible", "--name", "^Tresk$").split("\n")[0]
        xdotool("windowactivate", "--sync", main)
        xdotool("key", "ctrl+l")
        WebDriverWait(d, 20).until(lambda dd: xdotool("search", "--onlyvisible", "--name", "^Password Check$"))
        self.pick(choices[0])
        self.click_icon("password")  # answered after the pick, in order
        self.check("a locked Tresk says so in the page", self.notice()
                   == "Tresk is locked: type your start-up password in Tresk's password box, then try again.")
        self.check("the pick made after the lock filled nothing", self.value("username") == "" and self.value("password") == "")
        self.check("the doctor says Tresk is locked", self.doctor()
                   == "Tresk is locked: type your start-up password in Tresk's password box, then try again.")
        answer_window("Password Check", "Return", text=PASSWORD)
        forgot = subprocess.run([os.environ["TRESK_CLI"], "browser", "forget", "Test Chromium"], input=PASSWORD + "\n",
                                capture_output=True, text=True)
        self.check("tresk-cli forgets the browser", forgot.returncode == 0)
        self.check("the doctor says the browser is not connected", self.doctor()
                   == "This browser is not connected to Tresk (or its connection was forgotten): click Connect and "
                      "allow it in Tresk's window.")
        # Keys the extension holds that do not belong together.
        self.driver.execute_script("chrome.storage.local.set({publicKey: btoa(String.fromCharCode(...new Uint8Array(32).fill(7)))})")
        self.check("the doctor says the keys do not match", self.doctor()
                   == "This browser's keys do not match what Tresk expects: click Connect to make a new connection.")
        # The fix the sentence names: Connect makes new keys and asks Tresk again.
        self.driver.find_element(By.ID, "connect").click()
        answer_window("Tresk - Connect a Browser", "alt+a", text="Chromium again")
        WebDriverWait(self.driver, 30).until(
            lambda dd: dd.find_element(By.ID, "answer").text == "Connected to Tresk as \"Chromium again\".")
        self.check("Connect makes a new connection", True)
        self.open("intranet.example.org", "/plain", False)
        self.click_icon("username")
        self.wait_value("password", "office-pw")
        self.check("and the browser fills again", True)
        # The list in Tresk (Ctrl+Shift+B in the main window) forgets it too.
        main = xdotool("search", "--onlyvisible", "--name", "^Tresk$").split("\n")[0]
        xdotool("windowactivate", "--sync", main)
        xdotool("key", "ctrl+shift+b")
        answer_window("Tresk - Browsers", "alt+f", "alt+c")
        listed = subprocess.run([os.environ["TRESK_CLI"], "browser", "list"], input=PASSWORD + "\n",
                                capture_output=True, text=True)
        self.check("Tresk's list of browsers forgets the one picked", listed.returncode == 0 and listed.stdout == "")

    def timed_fill(self):
        """Milliseconds from the click on the icon to the password in its field, by the page's clock."""
        self.open("example.com", "/bench")
        self.click_icon("password")
        self.wait_value("password", "ana-pw")
        times = self.driver.execute_script("return window.tresk_times")
        return times["filled"] - times["click"]

    def bench(self, fills):
        self.timed_fill()  # connects this browser
        self.driver.quit()
        self.start_browser()
        first = self.timed_fill()
        each = sorted(self.timed_fill() for _ in range(fills))
        print("first fill after the browser started: %.1f ms (goal: at most 1500 ms)" % first)
        print("click to filled fields over %d fills: median %.1f ms, worst %.1f ms (goal: at most 150 ms)"
              % (fills, each[len(each) // 2], each[-1]))

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.https.shutdown()
            self.http.shutdown()


def main():
    test = Test()
    try:
        fills = int(os.environ.get("TRESK_BENCH_FILLS", "0"))
        if fills:
            test.bench(fills)
        else:
            test.run()
            test.run_doctor()
    except Exception:
        try:
            test.driver.save_screenshot(os.path.join(WORK, "failure.png"))
            shutil.copy(os.path.join(WORK, "failure.png"), "/tmp/tresk-chromium-failure.png")
        except Exception:
            pass
        raise
    finally:
        test.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
