// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFile>
#include <QRandomGenerator>

#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// Ports free now on 127.0.0.1 for a server the test starts later, all different.
//
// A port the kernel hands out for bind(0) comes from the ephemeral range, the same range every
// outgoing connection on the machine takes its source port from: on a busy machine running the
// suites side by side, one of them may take the port between this choice and the server's bind,
// and the server then fails with "address already in use". Ports below that range are never
// given to a connection, so only another server asking for that very port could take it.
inline std::vector<quint16> freeLoopbackPorts(int n)
{
    int ephemeralLow = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int low = QString::fromLatin1(range.readAll()).simplified().section(u' ', 0, 0).toInt(&ok);
        if (ok)
            ephemeralLow = low;
    }
    const int first = 10000, last = ephemeralLow - 1;
    if (last - first < 100)
        return {};

    struct Held {
        std::vector<int> fds; // until every port is chosen, so they differ
        ~Held()
        {
            for (int fd : fds)
                ::close(fd);
        }
    } held;
    std::vector<quint16> ports;
    for (int tries = 0; int(ports.size()) < n && tries < 1000; ++tries) {
        const quint16 port = quint16(QRandomGenerator::global()->bounded(first, last + 1));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return {};
        held.fds.push_back(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            ports.push_back(port);
    }
    return int(ports.size()) == n ? ports : std::vector<quint16>{};
}

} // namespace testing_support
