# SPDX-License-Identifier: GPL-3.0-or-later
"""What the browser tests share: the pages, their server on 127.0.0.1, and Tresk's windows
answered with xdotool."""
import http.server
import os
import random
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse

WORK = os.environ["WORK"]
PASSWORD = "daily words"


def server_port():
    """A free port on 127.0.0.1 for a server started next, below the ephemeral range: a port from
    bind(0) may be taken as some connection's source port before the server binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(1000):
        port = random.randrange(10000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise AssertionError("no free port on 127.0.0.1")


def make_certificate():
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test",
                    "-keyout", os.path.join(WORK, "key.pem"), "-out", os.path.join(WORK, "cert.pem")],
                   check=True, capture_output=True)


PLAIN = """<form action="/done" method="post"><input name="username" id="username">
<input type="password" name="password" id="password"><button id="go">Log in</button></form>"""
PAGES = {
    "/plain": PLAIN,
    "/inner": PLAIN,
    "/step1": """<form action="/step2" method="get"><input name="username" id="username" autocomplete="username">
<button id="go">Next</button></form>""",
    "/step2": """<p>Password for the account</p><form action="/done" method="post">
<input type="password" id="password" name="password" autocomplete="current-password"><button id="go">Log in</button></form>""",
    "/late": """<div id="slot"></div><script>window.addEventListener("load", () => setTimeout(() => {
document.getElementById("slot").innerHTML = '<form><input name="username" id="username"><input type="password" id="password"></form>';
}, 50));</script>""",
    "/hidden": """<form><input name="username" id="username"><input type="password" id="password">
<input type="password" id="undisplayed" style="display:none"><input type="password" id="zero"
style="width:0;height:0;border:0;padding:0"><input type="password" id="invisible" style="visibility:hidden">
<input type="hidden" id="token" name="token"></form>""",
    "/signup": """<form action="/done" method="post"><input name="username" id="username" autocomplete="username">
<input type="password" id="new1" name="new" autocomplete="new-password">
<input type="password" id="new2" name="confirm" autocomplete="new-password"><button id="go">Sign up</button></form>""",
    "/done": "<p id='done'>Done</p>",
    # The page's own clock from the person's click to the password's arrival.
    "/bench": PLAIN + """<script>window.tresk_times = {};
addEventListener("pointerdown", () => { window.tresk_times.click = performance.now(); }, true);
document.addEventListener("input", (e) => {
  if (e.target.id === "password") window.tresk_times.filled = performance.now(); }, true);</script>""",
}


class Pages(http.server.BaseHTTPRequestHandler):
    def page(self):
        path = urllib.parse.urlparse(self.path).path
        if path == "/frames":
            other = "https://other.example.org:%d/inner" % self.server.tls_port
            body = PLAIN + '<iframe id="same" src="/inner"></iframe><iframe id="cross" src="%s"></iframe>' % other
        else:
            body = PAGES.get(path)
        if body is None:
            self.send_error(404)
            return
        data = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title></head><body>%s</body></html>"
                % (path, body)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.page()

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.page()

    def log_message(self, *args):
        pass


def serve(tls):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(WORK, "cert.pem"), os.path.join(WORK, "key.pem"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def answer_window(title, *keys, text=None):
    """Waits for Tresk's window of that title, then answers it with key events."""
    deadline = time.monotonic() + 30
    window = ""
    while not window:
        if time.monotonic() > deadline:
            raise AssertionError("Tresk showed no window \"%s\"" % title)
        window = xdotool("search", "--onlyvisible", "--name", "^%s$" % title).split("\n")[0]
        time.sleep(0.1)
    xdotool("windowactivate", "--sync", window)
    time.sleep(1.2)  # Tresk's approval windows take no answer in their first second in front
    if text is not None:
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "5", text)
    xdotool("key", *keys)
    deadline = time.monotonic() + 30
    while window in xdotool("search", "--onlyvisible", "--name", "^%s$" % title).split("\n"):
        if time.monotonic() > deadline:
            raise AssertionError("the window \"%s\" did not take the answer" % title)
        time.sleep(0.1)


