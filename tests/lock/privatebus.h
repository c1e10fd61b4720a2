// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>

namespace testing_support {

// A dbus-daemon of the test's own (session configuration, so no root and no fixed path), started
// before the application so that Qt's bus connections find it through the environment.
class PrivateBus {
public:
    // Sets `variable` (DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS) to the new bus.
    explicit PrivateBus(const char* variable)
    {
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!out)
            return;
        char line[1024];
        if (std::fgets(line, sizeof line, out))
            m_address = QByteArray(line).trimmed();
        if (std::fgets(line, sizeof line, out))
            m_pid = pid_t(std::atol(line));
        ::pclose(out);
        if (!m_address.isEmpty())
            ::setenv(variable, m_address.constData(), 1);
    }
    ~PrivateBus()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGTERM);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return !m_address.isEmpty() && m_pid > 0; }
    QString address() const { return QString::fromUtf8(m_address); }

private:
    QByteArray m_address;
    pid_t m_pid = -1;
};

} // namespace testing_support
