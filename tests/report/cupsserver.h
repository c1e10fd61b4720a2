// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A private CUPS for one test: its own cupsd (foreground, own ServerRoot, spool, cache and logs in
// a temporary folder, a domain socket and a port on 127.0.0.1) with cups-pdf queues writing into
// the same folder. Libcups (and so Qt's print support) is pointed at it through CUPS_SERVER.

#include "freeports.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cups/cups.h>

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace reporttest {

class CupsServer {
public:
    // cupsd lets every local address in whatever a Deny says, so a refusal names a user instead.
    static constexpr const char* NoSuchUser = "tresk-test-nobody";

    struct Options {
        QString preserveJobFiles;     // the PreserveJobFiles line's value; empty: none (CUPS's default)
        bool ownerMayCancel = true;   // the policy lets a job's owner cancel (and so purge) it
        bool settingsReadable = true; // /admin/conf lets the system group read cupsd.conf
    };

    CupsServer() = default;
    CupsServer(const CupsServer&) = delete;
    CupsServer& operator=(const CupsServer&) = delete;

    ~CupsServer() { stop(); }

    // A tool's full path: the admin tools live in /usr/sbin, which a user's PATH may lack.
    static QString tool(const QString& name)
    {
        const QString onPath = QStandardPaths::findExecutable(name);
        return onPath.isEmpty() ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin")}) : onPath;
    }

    // Why a private cupsd cannot run here, or empty.
    static QString cannotStart()
    {
        if (tool(QStringLiteral("cupsd")).isEmpty())
            return QStringLiteral("cupsd is not installed (Debian package cups-daemon)");
        if (!QFile::exists(QStringLiteral("/usr/lib/cups/backend/cups-pdf")))
            return QStringLiteral("the cups-pdf backend is not installed (Debian package printer-driver-cups-pdf)");
        if (::geteuid() != 0)
            return QStringLiteral("cupsd runs the cups-pdf backend only as root, and cups-pdf reads its output "
                                  "folder only from /etc/cups");
        for (const char* name :
             {"lpadmin", "lp", "cupsdisable", "cupsenable", "ipptool", "pdftotext", "pdffonts", "pdfinfo"})
            if (tool(QString::fromLatin1(name)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QLatin1String(name));
        return QString();
    }

    // Starts cupsd and adds the queues, the first the default. Returns an error text, or empty.
    QString start(const Options& options, const QStringList& queues)
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        const QString root = m_dir.path();
        // Filters run as lp and read the job's files from the spool.
        QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                        | QFileDevice::ExeGroup | QFileDevice::ExeOther);
        for (const char* d : {"conf", "spool", "spool/tmp", "cache", "state", "log", "pdf", "pdfspool", "anon"})
            QDir(root).mkpath(QString::fromLatin1(d));
        QFile::setPermissions(root + QStringLiteral("/pdf"), QFileDevice::Permissions(0x7777));

        const std::vector<quint16> ports = testing_support::freeLoopbackPorts(1);
        if (ports.empty())
            return QStringLiteral("no free port");
        m_port = ports.front();
        m_socket = root + QStringLiteral("/cups.sock");

        write(QStringLiteral("conf/cups-files.conf"),
              QStringLiteral("ServerRoot %1/conf\nRequestRoot %1/spool\nTempDir %1/spool/tmp\nCacheDir %1/cache\n"
                             "StateDir %1/state\nErrorLog %1/log/error_log\nAccessLog %1/log/access_log\n"
                             "PageLog %1/log/page_log\nSystemGroup root\nPeerCred on\nSandboxing relaxed\n")
                  .arg(root));
        QString conf = QStringLiteral("LogLevel info\nListen 127.0.0.1:%1\nListen %2\nBrowsing No\n"
                                      "WebInterface No\nDefaultAuthType Basic\n")
                           .arg(m_port)
                           .arg(m_socket);
        if (!options.preserveJobFiles.isEmpty())
            conf += QStringLiteral("PreserveJobFiles %1\n").arg(options.preserveJobFiles);
        conf += QStringLiteral("<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                               "<Location /admin>\n  Order allow,deny\n  Allow localhost\n</Location>\n");
        conf += options.settingsReadable
                    ? QStringLiteral("<Location /admin/conf>\n  AuthType Default\n  Require user @SYSTEM\n"
                                     "  Order allow,deny\n  Allow localhost\n</Location>\n")
                    : QStringLiteral("<Location /admin/conf>\n  AuthType Default\n  Require user %1\n"
                                     "  Order allow,deny\n  Allow localhost\n</Location>\n")
                          .arg(QLatin1String(NoSuchUser));
        conf += QStringLiteral(
            "<Policy default>\n"
            "  <Limit Create-Job Print-Job Print-URI Validate-Job>\n    Order deny,allow\n  </Limit>\n"
            "  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes "
            "Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job "
            "Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job "
            "CUPS-Get-Document>\n    Require user @OWNER @SYSTEM\n    Order deny,allow\n  </Limit>\n"
            "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class "
            "CUPS-Set-Default CUPS-Get-Devices Pause-Printer Resume-Printer Enable-Printer Disable-Printer "
            "Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs>\n    AuthType Default\n    Require user @SYSTEM\n"
            "    Order deny,allow\n  </Limit>\n");
        conf += options.ownerMayCancel
                    ? QStringLiteral("  <Limit Cancel-Job CUPS-Authenticate-Job>\n    Require user @OWNER @SYSTEM\n"
                                     "    Order deny,allow\n  </Limit>\n")
                    : QStringLiteral("  <Limit Cancel-Job CUPS-Authenticate-Job>\n    AuthType Default\n"
                                     "    Require user %1\n    Order deny,allow\n  </Limit>\n")
                          .arg(QLatin1String(NoSuchUser));
        conf += QStringLiteral("  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        write(QStringLiteral("conf/cupsd.conf"), conf);

        // cups-pdf takes its settings from /etc/cups/cups-pdf-NAME.conf for the device cups-pdf:/NAME.
        removeStalePdfConfs();
        m_pdfName = QStringLiteral("treskt%1x%2").arg(::getpid()).arg(m_port);
        m_pdfConf = QStringLiteral("/etc/cups/cups-pdf-%1.conf").arg(m_pdfName);
        QFile pdfConf(m_pdfConf);
        if (!pdfConf.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write %1").arg(m_pdfConf);
        pdfConf.write(QStringLiteral("Out %1/pdf\nAnonDirName %1/anon\nSpool %1/pdfspool\nLog %1/log\nGrp root\n")
                          .arg(root)
                          .toUtf8());
        pdfConf.close();

        if (const QString error = startServer(); !error.isEmpty())
            return error;

        qputenv("CUPS_SERVER", m_socket.toLocal8Bit());
        cupsSetServer(nullptr); // drop what libcups took from the environment before
        for (const QString& queue : queues) {
            const QString error = run(tool(QStringLiteral("lpadmin")),
                                      {QStringLiteral("-p"), queue, QStringLiteral("-v"),
                                       QStringLiteral("cups-pdf:/") + m_pdfName, QStringLiteral("-E"),
                                       QStringLiteral("-P"),
                                       QStringLiteral("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd")});
            if (!error.isEmpty())
                return error;
            // Poppler's PostScript keeps the text as text through cups-pdf's Ghostscript; the default
            // renderer turns it into outlines that no PDF reader (or test) can read back.
            const QString renderer = run(tool(QStringLiteral("lpadmin")),
                                         {QStringLiteral("-p"), queue, QStringLiteral("-o"),
                                          QStringLiteral("pdftops-renderer-default=pdftocairo")});
            if (!renderer.isEmpty())
                return renderer;
        }
        if (!queues.isEmpty())
            return run(tool(QStringLiteral("lpadmin")), {QStringLiteral("-d"), queues.first()});
        return QString();
    }

    // cupsd alone, on the settings start() wrote: again after stopServer(), with the queues and
    // jobs it saved. Returns an error text, or empty.
    QString startServer()
    {
        const QString root = m_dir.path();
        // cupsd goes with the test even when the test dies.
        m_cupsd.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_cupsd.setProcessChannelMode(QProcess::MergedChannels);
        m_cupsd.start(tool(QStringLiteral("cupsd")),
                      {QStringLiteral("-f"), QStringLiteral("-c"), root + QStringLiteral("/conf/cupsd.conf"),
                       QStringLiteral("-s"), root + QStringLiteral("/conf/cups-files.conf")});
        if (!m_cupsd.waitForStarted())
            return QStringLiteral("cupsd did not start");
        if (!QTest::qWaitFor([&] { return QFile::exists(m_socket) || m_cupsd.state() != QProcess::Running; }, 30000)
            || m_cupsd.state() != QProcess::Running)
            return QStringLiteral("cupsd stopped: %1 %2").arg(QString::fromLocal8Bit(m_cupsd.readAll()), log());
        return QString();
    }

    // Ends cupsd (it saves its queues and jobs first); the folder and its settings stay.
    void stopServer()
    {
        if (m_cupsd.state() == QProcess::NotRunning)
            return;
        m_cupsd.terminate();
        if (!m_cupsd.waitForFinished(30000)) {
            m_cupsd.kill();
            m_cupsd.waitForFinished();
        }
    }

    // The domain socket Tresk reaches the server on.
    QString socket() const { return m_socket; }

    // Runs a CUPS tool against this server (cupsdisable, cupsenable, ...); an error text, or empty.
    QString admin(const QString& name, const QStringList& args) const { return run(tool(name), args); }

    void stop()
    {
        stopServer();
        if (!m_pdfConf.isEmpty())
            QFile::remove(m_pdfConf);
        m_pdfConf.clear();
        qunsetenv("CUPS_SERVER");
        cupsSetServer(nullptr);
    }

    QString root() const { return m_dir.path(); }
    QString spool() const { return m_dir.path() + QStringLiteral("/spool"); }
    QString pdfFolder() const { return m_dir.path() + QStringLiteral("/pdf"); }
    QString uri(const QString& resource) const
    {
        return QStringLiteral("ipp://127.0.0.1:%1%2").arg(m_port).arg(resource);
    }

    // The PDFs cups-pdf has written, oldest first.
    QStringList pdfs() const
    {
        QStringList out;
        for (const QFileInfo& f :
             QDir(pdfFolder()).entryInfoList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Time | QDir::Reversed))
            out.append(f.absoluteFilePath());
        return out;
    }
    // The job documents the spool holds (cupsd names them dJOB-DOC).
    QStringList spooledDocuments() const { return QDir(spool()).entryList({QStringLiteral("d*")}, QDir::Files); }

    // ipptool's verbose answer to one request, over TCP (not the socket Tresk uses).
    QString ipp(const QString& resource, const QString& operation, const QStringList& attributes) const
    {
        QString test = QStringLiteral("{\n OPERATION %1\n GROUP operation-attributes-tag\n"
                                      " ATTR charset attributes-charset utf-8\n"
                                      " ATTR naturalLanguage attributes-natural-language en\n")
                           .arg(operation);
        for (const QString& a : attributes)
            test += QStringLiteral(" ATTR %1\n").arg(a);
        test += QStringLiteral(" ATTR name requesting-user-name root\n}\n");
        const QString file = m_dir.path() + QStringLiteral("/request.test");
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        f.write(test.toUtf8());
        f.close();
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(tool(QStringLiteral("ipptool")), {QStringLiteral("-tv"), uri(resource), file});
        p.waitForFinished(60000);
        return QString::fromUtf8(p.readAll());
    }

    QString log() const
    {
        QFile f(m_dir.path() + QStringLiteral("/log/error_log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(4000)) : QString();
    }

private:
    // What a test that died left in /etc/cups.
    static void removeStalePdfConfs()
    {
        static const QRegularExpression ours(QStringLiteral("^cups-pdf-treskt(\\d+)x\\d+\\.conf$"));
        const QDir etc(QStringLiteral("/etc/cups"));
        for (const QString& name : etc.entryList({QStringLiteral("cups-pdf-treskt*.conf")}, QDir::Files)) {
            const auto m = ours.match(name);
            if (m.hasMatch() && ::kill(pid_t(m.captured(1).toLongLong()), 0) != 0 && errno == ESRCH)
                QFile::remove(etc.filePath(name));
        }
    }

    void write(const QString& name, const QString& text)
    {
        QFile f(m_dir.path() + QLatin1Char('/') + name);
        if (f.open(QIODevice::WriteOnly))
            f.write(text.toUtf8());
    }

    // Runs a CUPS tool against this server; returns an error text, or empty.
    QString run(const QString& tool, const QStringList& args) const
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(tool, args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return QStringLiteral("%1 %2 failed: %3")
                .arg(tool, args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAll()));
        return QString();
    }

    QTemporaryDir m_dir;
    QProcess m_cupsd;
    quint16 m_port = 0;
    QString m_socket;
    QString m_pdfName;
    QString m_pdfConf;
};

} // namespace reporttest
