# SPDX-License-Identifier: GPL-3.0-or-later
"""A small client of Firefox's Marionette protocol (what geckodriver speaks to Firefox), for a
Firefox started with --marionette: "length:json" frames over TCP, commands [0, id, name, params]."""
import json
import socket
import time


class MarionetteError(Exception):
    pass


class Marionette:
    def __init__(self, port, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.buffer = b""
        self.next_id = 1
        self.read()  # the greeting: {"applicationType": "gecko", "marionetteProtocol": 3}

    def read(self):
        while b":" not in self.buffer:
            self.fill()
        length, _, rest = self.buffer.partition(b":")
        size = int(length)
        self.buffer = rest
        while len(self.buffer) < size:
            self.fill()
        frame, self.buffer = self.buffer[:size], self.buffer[size:]
        return json.loads(frame)

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise MarionetteError("Firefox closed the connection")
        self.buffer += chunk

    def call(self, name, params=None):
        message_id = self.next_id
        self.next_id += 1
        data = json.dumps([0, message_id, name, params or {}]).encode()
        self.sock.sendall(str(len(data)).encode() + b":" + data)
        while True:
            reply = self.read()
            if reply[0] == 1 and reply[1] == message_id:
                if reply[2]:
                    raise MarionetteError("%s: %s %s" % (name, reply[2].get("error"), reply[2].get("message")))
                value = reply[3]
                return value.get("value", value) if isinstance(value, dict) else value

    def script(self, body, *args):
        return self.call("WebDriver:ExecuteScript", {"script": body, "args": list(args)})

    def element(self, selector):
        return self.call("WebDriver:FindElement", {"using": "css selector", "value": selector})

    def click(self, element):
        self.call("WebDriver:ElementClick", {"id": element["element-6066-11e4-a52e-4f735466cecf"]})
