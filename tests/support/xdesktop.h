// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace testing_support {

// A private desktop for tests that need real X11 focus: Xvfb on a display it picks itself (never
// resetting when its last client goes, which would refuse the next one for a moment), a
// private D-Bus session bus and the openbox window manager, with a US keyboard layout. Its
// environment() is what programs started on it need. Everything stops with the object.
class XDesktop {
public:
    XDesktop()
    {
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("HOME"), m_dir.path());
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        m_env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));

        m_xvfb = start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp"), QStringLiteral("-noreset")});
        const QString number = firstLine(*m_xvfb);
        if (number.isEmpty()) {
            m_failure = QStringLiteral("Xvfb did not start");
            return;
        }
        m_display = QLatin1Char(':') + number;
        m_env.insert(QStringLiteral("DISPLAY"), m_display);

        m_bus = start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                       QStringLiteral("--address=unix:dir=") + m_dir.path()});
        const QString bus = firstLine(*m_bus);
        if (bus.isEmpty()) {
            m_failure = QStringLiteral("dbus-daemon did not start");
            m_display.clear();
            return;
        }
        m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);

        run(QStringLiteral("setxkbmap"), {QStringLiteral("us")});
        // Ready once it has announced itself on the root window. Under heavy load it sometimes
        // ends at once; another try then works.
        QByteArray errors;
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_wm = start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")}, true);
            const QDeadlineTimer deadline(20000);
            while (!deadline.hasExpired() && !m_wm->waitForFinished(0) && m_wm->state() != QProcess::NotRunning) {
                if (run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                        .contains("window id"))
                    return;
                QThread::msleep(20);
            }
            errors = m_wm->readAllStandardError();
            qWarning("openbox ended at once (%s); trying again", errors.right(300).constData());
            m_wm->kill();
            m_wm->waitForFinished(5000);
        }
        m_failure = QStringLiteral("openbox did not start: ") + QString::fromLocal8Bit(errors.right(500));
        m_display.clear();
    }

    ~XDesktop()
    {
        // The window manager holds nothing worth a clean exit, and may still be busy re-reading
        // keyboard maps that a test changed.
        if (m_wm)
            m_wm->kill();
        for (auto* p : {m_wm.get(), m_bus.get(), m_xvfb.get()}) {
            if (p && p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000)) {
                    p->kill();
                    p->waitForFinished(5000);
                }
            }
        }
    }

    bool ok() const { return !m_display.isEmpty(); }
    const QString& failure() const { return m_failure; }
    const QString& display() const { return m_display; }
    QProcessEnvironment environment() const { return m_env; }
    QString folder() const { return m_dir.path(); }

    // Runs a program on this desktop to its end; returns what it printed.
    QByteArray run(const QString& program, const QStringList& args) const
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(program, args);
        if (!p.waitForFinished(20000))
            p.kill();
        return p.readAllStandardOutput();
    }

private:
    std::unique_ptr<QProcess> start(const QString& program, const QStringList& args, bool keepErrors = false)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(m_env);
        if (!keepErrors)
            p->setStandardErrorFile(QProcess::nullDevice());
        p->start(program, args);
        p->waitForStarted(10000);
        return p;
    }
    static QString firstLine(QProcess& p)
    {
        const QDeadlineTimer deadline(20000);
        while (!p.canReadLine() && !deadline.hasExpired() && p.state() == QProcess::Running)
            p.waitForReadyRead(100);
        return QString::fromLocal8Bit(p.readLine()).trimmed();
    }

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
    QString m_display;
    QString m_failure;
    std::unique_ptr<QProcess> m_xvfb, m_bus, m_wm;
};

} // namespace testing_support
