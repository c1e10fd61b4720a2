// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Another program of the same user, run by python3 with the socket's path as its argument: it
// removes Tresk's socket, listens there, prints "listening", and greets everyone with a key of its
// own, as a program without Tresk's vault must.
namespace testing_support {

inline const char* const ImpostorScript =
    "import base64, os, socket, struct, sys\n"
    "path = sys.argv[1]\n"
    "try: os.unlink(path)\n"
    "except FileNotFoundError: pass\n"
    "s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(4)\n"
    "print('listening', flush=True)\n"
    "key = base64.b64encode(os.urandom(32)).decode()\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    n = struct.unpack('=I', c.recv(4))[0]; c.recv(n)\n"
    "    m = ('{\"type\":\"hello\",\"id\":0,\"protocol\":2,\"serverKey\":\"%s\",'\n"
    "         '\"session\":\"AAAAAAAAAAAAAAAAAAAAAA==\"}' % key).encode()\n"
    "    c.sendall(struct.pack('=I', len(m)) + m)\n";

} // namespace testing_support
