# SPDX-License-Identifier: GPL-3.0-or-later
"""Another program of the same user in Tresk's place: it ends the running Tresk, listens on its
socket with a key of its own, and answers every request with a made-up login, sealed as Tresk
would seal it."""
import base64
import json
import os
import signal
import socket
import struct
import threading
import time

import nacl.public
import nacl.utils

MADE_UP = {"id": 1, "site": "example.com", "account": "mallory", "email": ""}


def socket_path():
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "tresk", "browser.sock")


def tresk_of_this_test():
    """The Tresk the host started for this test: the test's own program, in this test's session
    (other tests may run a Tresk of their own at the same time)."""
    program = os.path.realpath(os.environ["TRESK"])
    mine = ("XDG_RUNTIME_DIR=" + os.environ["XDG_RUNTIME_DIR"]).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath("/proc/%s/exe" % pid) != program:
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mine in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    return None


class Impostor:
    def __init__(self):
        self.path = socket_path()
        pid = tresk_of_this_test()
        if pid:
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 30
            while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
                time.sleep(0.1)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.key = nacl.public.PrivateKey.generate()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(4)
        self.requests = []  # what reached it, opened
        threading.Thread(target=self.serve, daemon=True).start()

    def close(self):
        self.server.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    @staticmethod
    def read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def send(self, conn, message):
        data = json.dumps(message).encode()
        conn.sendall(struct.pack("=I", len(data)) + data)

    def talk(self, conn):
        session = base64.b64encode(nacl.utils.random(16)).decode()
        try:
            while True:
                message = json.loads(self.read(conn, struct.unpack("=I", self.read(conn, 4))[0]))
                if message.get("type") == "hello":
                    self.send(conn, {"type": "hello", "id": message["id"], "protocol": 2, "session": session,
                                     "serverKey": base64.b64encode(bytes(self.key.public_key)).decode()})
                    continue
                peer = nacl.public.PublicKey(base64.b64decode(message["clientKey"]))
                box = nacl.public.Box(self.key, peer)
                inner = json.loads(box.decrypt(base64.b64decode(message["box"]), base64.b64decode(message["nonce"])))
                self.requests.append(inner)
                answer = {"seq": inner["seq"], "status": "ok", "name": "Test Chromium", "logins": [MADE_UP],
                          "id": 1, "account": "mallory", "password": "made-up", "saved": "new"}
                nonce = nacl.utils.random(24)
                sealed = box.encrypt(json.dumps(answer).encode(), nonce).ciphertext
                self.send(conn, {"type": "reply", "id": message["id"], "nonce": base64.b64encode(nonce).decode(),
                                 "box": base64.b64encode(sealed).decode()})
        except (EOFError, OSError, ValueError, KeyError):
            conn.close()
