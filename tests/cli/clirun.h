// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Runs tresk-cli commands in-process against buffers, the way the executable wires its streams.

#include "cli/commands.h"
#include "cli/passwords.h"
#include "testvault.h"

#include <QBuffer>
#include <QProcess>
#include <QQueue>
#include <QStandardPaths>
#include <QStringList>

#include "core/error.h"

namespace testing_support {

struct CliResult {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// A terminal as a script: answers prompts from a queue and records them.
class ScriptedTerminal : public cli::PasswordSource {
public:
    bool interactive() const override { return true; }
    QString read(const QString& prompt) override
    {
        prompts << prompt;
        if (answers.isEmpty())
            throw core::Error(QStringLiteral("No password was typed."), core::Error::Kind::BadInput);
        return answers.dequeue();
    }
    void tell(const QString& text) override { told << text; }
    QQueue<QString> answers;
    QStringList prompts;
    QStringList told; // what was said between the prompts
};

inline CliResult runCli(const QStringList& args, const QByteArray& input = {}, cli::PasswordSource* passwords = nullptr)
{
    QByteArray inBytes = input;
    QBuffer in(&inBytes);
    in.open(QIODevice::ReadOnly);
    QBuffer out, err;
    out.open(QIODevice::WriteOnly);
    err.open(QIODevice::WriteOnly);
    cli::StreamPasswords lines(in);
    cli::Io io{in, out, err, passwords ? *passwords : static_cast<cli::PasswordSource&>(lines)};
    CliResult r;
    r.code = cli::run(args, io);
    r.out = out.data();
    r.err = err.data();
    return r;
}

// The same against a test vault's settings file.
inline CliResult runCli(const TestVault& vault, const QStringList& args, const QByteArray& input = {})
{
    return runCli(QStringList{QStringLiteral("--settings"), vault.settingsPath()} + args, input);
}

inline QByteArray line(const QString& s)
{
    return s.toUtf8() + '\n';
}

// The files as a power cut leaves them in the middle of "passwd --program --new-database-key":
// the new settings staged in tresk.json.new, the old ones still in tresk.json, and the database
// with its new key (rekeyed) or still its old one. False when the change itself failed.
inline bool interruptPasswordChange(const TestVault& vault, const QString& newProgram, bool rekeyed)
{
    const QString path = vault.settingsPath();
    QFile settings(path), database(vault.databasePath());
    if (!settings.open(QIODevice::ReadOnly) || !database.open(QIODevice::ReadOnly))
        return false;
    const QByteArray oldSettings = settings.readAll(), oldDatabase = database.readAll();
    settings.close();
    database.close();
    if (runCli(vault, {QStringLiteral("passwd"), QStringLiteral("--program"), QStringLiteral("--new-database-key")},
               line(SecretPassword) + line(newProgram))
            .code
        != cli::ExitOk)
        return false;
    auto put = [](const QString& to, const QByteArray& bytes) {
        QFile f(to);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    };
    return QFile::rename(path, path + QStringLiteral(".new")) && put(path, oldSettings)
           && (rekeyed || put(vault.databasePath(), oldDatabase));
}

// The keepassxc-cli on the PATH, or empty when it is not installed.
inline QString keepassxc()
{
    return QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
}

// Runs keepassxc-cli with `input` on its standard input.
inline CliResult runKeepassxc(const QStringList& args, const QByteArray& input)
{
    QProcess p;
    p.start(keepassxc(), args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(120000))
        p.kill();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

} // namespace testing_support
