// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The two peers: pykeepass through peer.py, and keepassxc-cli.

#include "files.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace testing_support {

// The cheapest key derivation the export and link commands take: suites stay fast.
inline const QStringList CheapKdf{QStringLiteral("--kdf-memory"), QStringLiteral("1"),
                                  QStringLiteral("--kdf-iterations"), QStringLiteral("1")};

// Answers for the prompts of one command, a line each.
inline QByteArray lines(const QStringList& answers)
{
    QByteArray out;
    for (const QString& a : answers)
        out += a.toUtf8() + '\n';
    return out;
}

struct PeerResult {
    int code = -1;
    QByteArray out, err;
};

inline PeerResult runProgram(const QString& program, const QStringList& args, const QByteArray& input)
{
    QProcess p;
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(300000))
        p.kill();
    p.waitForFinished();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

// Debian's python3 (pykeepass is packaged for it, not for another python on the PATH).
inline QString debianPython()
{
    return QStringLiteral("/usr/bin/python3");
}

inline bool pykeepassInstalled()
{
    return QFile::exists(debianPython())
           && runProgram(debianPython(), {QStringLiteral("-c"), QStringLiteral("import pykeepass")}, {}).code == 0;
}

inline QString keepassxcCli()
{
    return QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
}

// peer.py ACTION FILE ARGS…, the password on its standard input; its JSON answer.
inline QJsonArray peer(const QStringList& args, const QString& password, QString* error = nullptr)
{
    const PeerResult r = runProgram(debianPython(), QStringList{QStringLiteral(TRESK_KDBX_PEER)} + args,
                                    password.toUtf8() + '\n');
    if (r.code != 0) {
        if (error)
            *error = QString::fromUtf8(r.err);
        return {};
    }
    return QJsonDocument::fromJson(r.out).array();
}

// What keepassxc-cli sees in a file, in peer.py's form (attachments by name only).
inline QJsonArray keepassxcView(const QString& file, const QString& password, const QString& keyFile,
                                const QString& xmlPath, QString* error)
{
    QStringList args{QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("xml")};
    if (!keyFile.isEmpty())
        args << QStringLiteral("-k") << keyFile;
    if (password.isEmpty())
        args << QStringLiteral("--no-password");
    args << file;
    const PeerResult r = runProgram(keepassxcCli(), args, password.isEmpty() ? QByteArray() : password.toUtf8() + '\n');
    if (r.code != 0) {
        *error = QString::fromUtf8(r.err);
        return {};
    }
    QFile out(xmlPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(r.out) != r.out.size())
        return {};
    out.close();
    return peer({QStringLiteral("xml"), xmlPath}, QString(), error);
}

// Attachments by name only, as KeePassXC's XML export leaves their contents out.
inline QJsonArray namesOnly(QJsonArray entries)
{
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QJsonObject e = entries[i].toObject();
        QJsonObject atts = e.value(QStringLiteral("attachments")).toObject();
        for (const QString& k : atts.keys())
            atts[k] = QString();
        e[QStringLiteral("attachments")] = atts;
        e[QStringLiteral("history")] = namesOnly(e.value(QStringLiteral("history")).toArray());
        entries[i] = e;
    }
    return entries;
}

// The first difference between two dumps, or empty.
inline QString firstDifference(const QJsonArray& a, const QJsonArray& b)
{
    if (a.size() != b.size())
        return QStringLiteral("%1 entries against %2").arg(a.size()).arg(b.size());
    for (qsizetype i = 0; i < a.size(); ++i) {
        const QJsonObject x = a[i].toObject(), y = b[i].toObject();
        for (const QString& k : x.keys() + y.keys())
            if (x.value(k) != y.value(k))
                return QStringLiteral("entry %1 (%2), %3: %4 against %5")
                    .arg(i)
                    .arg(x.value(QStringLiteral("uuid")).toString(), k,
                         QString::fromUtf8(QJsonDocument(QJsonArray{x.value(k)}).toJson(QJsonDocument::Compact)),
                         QString::fromUtf8(QJsonDocument(QJsonArray{y.value(k)}).toJson(QJsonDocument::Compact)));
    }
    return {};
}

} // namespace testing_support
