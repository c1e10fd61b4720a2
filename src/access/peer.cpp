// SPDX-License-Identifier: GPL-3.0-or-later
#include "peer.h"

#include <QFile>
#include <QFileInfo>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>

namespace approval {

namespace {

// Turns a socket or a PID into a Peer and words it for the person. peerOfSocket() gets the PID
// from the kernel and hands it to peerOfPid(), which reads the program and its parent from /proc
// and looks both up with browserName(). What cannot be read stays empty or 0, and describe() puts
// words in its place.
QString executableOf(qint64 pid)
{
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    char target[PATH_MAX];
    // readlink() adds no terminating NUL, so the text is built from the returned length.
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    return QFile::decodeName(QByteArray(target, qsizetype(n)));
}

qint64 parentOf(qint64 pid)
{
    // Field 4 of /proc/PID/stat, after the name in parentheses (which may itself hold ") ").
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.read(4096);
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return 0;
    // For "42 (a) b) S 7 ..." the last ')' is the one after b; skipping it and the space leaves "S
    // 7 ...", so index 1 is the parent, 7.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

QString shortName(const QString& path)
{
    return path.isEmpty() ? QStringLiteral("an unknown program") : QFileInfo(path).fileName();
}

} // namespace

// The whole file name must match, case included: "/opt/x/firefox-bin" gives "Firefox",
// "firefox-beta" gives an empty name.
QString browserName(const QString& executable)
{
    struct Known {
        const char* file;
        const char* name;
    };
    static const Known known[] = {
        {"chromium", "Chromium"},    {"chromium-browser", "Chromium"},
        {"chrome", "Google Chrome"}, {"google-chrome", "Google Chrome"},
        {"brave", "Brave"},          {"msedge", "Microsoft Edge"},
        {"vivaldi-bin", "Vivaldi"},  {"opera", "Opera"},
        {"firefox", "Firefox"},      {"firefox-esr", "Firefox"},
        {"firefox-bin", "Firefox"},  {"librewolf", "LibreWolf"},
    };
    const QString file = QFileInfo(executable).fileName();
    for (const Known& k : known)
        if (file == QLatin1String(k.file))
            return QString::fromLatin1(k.name);
    return {};
}

Peer peerOfPid(qint64 pid)
{
    Peer p;
    if (pid <= 0)
        return p;
    // known means only that there is a PID; executable may still be empty when /proc refuses the
    // link.
    p.pid = pid;
    p.known = true;
    p.executable = executableOf(pid);
    p.parentPid = parentOf(pid);
    // 0 means no parent was found and 1 is the init process, which also adopts orphans, so neither
    // says who started the program.
    if (p.parentPid > 1)
        p.parentExecutable = executableOf(p.parentPid);
    p.browser = browserName(p.executable);
    if (p.browser.isEmpty())
        p.browser = browserName(p.parentExecutable);
    return p;
}

Peer peerOfSocket(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return {};
    // peerOfPid() leaves uid at its default, so it is filled in here from the same credentials.
    Peer p = peerOfPid(cred.pid);
    p.uid = cred.uid;
    return p;
}

QString Peer::describe() const
{
    if (!known)
        return QStringLiteral("an unknown program");
    // The two-argument arg() replaces both places in one pass, so a "%2" inside a file name is not
    // taken for a placeholder.
    QString text = QStringLiteral("%1 (%2)").arg(shortName(executable),
                                                 executable.isEmpty() ? QStringLiteral("path unknown") : executable);
    if (!parentExecutable.isEmpty()) {
        const QString parentName = browserName(parentExecutable);
        text += QStringLiteral(", started by %1 (%2)")
                    .arg(parentName.isEmpty() ? shortName(parentExecutable) : parentName, parentExecutable);
    }
    return text;
}

} // namespace approval
