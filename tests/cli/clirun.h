#pragma once

// Runs tresk-cli commands in-process against buffers, the way the executable wires its streams.

#include "cli/commands.h"
#include "cli/passwords.h"
#include "testvault.h"

#include <QBuffer>
#include <QQueue>
#include <QStringList>

#include "store/error.h"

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
            throw store::Error(QStringLiteral("No password was typed."), store::Error::Kind::BadInput);
        return answers.dequeue();
    }
    QQueue<QString> answers;
    QStringList prompts;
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

} // namespace testing_support
