// SPDX-License-Identifier: GPL-3.0-or-later
// init: a new vault, the database first and the settings last.
#include "cli/commands/common.h"
#include "passwords/strength.h"
#include "store/settings.h"
#include "store/vault.h"

#include <QDir>
#include <QFileInfo>
#include <sodium.h>

namespace cli {

using core::Error;

namespace {

// --- init --------------------------------------------------------------------------------

// A new vault password with its strength said: on a terminal each one's strength, and a password
// easy to guess is asked about once ("y" keeps it, anything else asks for another); from a
// stream, where nobody can answer, the warning is added to `warnings`, said once the vault is made
// (a refusal stays one line).
QString strongEnoughPassword(Context& ctx, const QString& what, QStringList& warnings)
{
    PasswordSource& src = ctx.io.passwords;
    // Each turn takes a whole new password. The loop ends on an empty one, on input that is not
    // interactive, on one strong enough, or on a yes to the question.
    for (;;) {
        QString password = newPassword(ctx, what);
        if (password.isEmpty())
            return password; // refused with its own words below
        const passwords::Strength strength = passwords::estimateStrength(password);
        const QString time = passwords::crackTimePhrase(strength.guesses);
        // Returning here keeps a stream from reaching the question below: its lines are the
        // passwords themselves, so none of them holds an answer.
        if (!src.interactive()) {
            if (passwords::tooWeakForVault(strength))
                warnings << QStringLiteral("warning: the %1 could be guessed in %2.").arg(what.toLower(), time);
            return password;
        }
        src.tell(QStringLiteral("The %1 has %2.\n").arg(what.toLower(), passwords::strengthPhrase(strength)));
        if (!passwords::tooWeakForVault(strength))
            return password;
        const QString answer =
            src.ask(QStringLiteral("This password could be guessed in %1. Use it anyway? [y/N] ").arg(time))
                .trimmed()
                .toLower();
        // The answer is already trimmed and in lower case, so " Y " and "YES" both count. An empty
        // line refuses the password, as the capital N in the prompt says.
        if (answer == QLatin1String("y") || answer == QLatin1String("yes"))
            return password;
        core::wipe(password);
    }
}

// Goes from cheap checks to lasting effects: options, then existing files, then passwords, then
// store::createVault. Wrong numbers or a path already taken end the command before a password is
// typed.
int runInit(Context& ctx)
{
    // The path is made absolute against the current folder and tidied: from /home/u, data/../t.db
    // becomes /home/u/t.db. The existence check, the creation and the final message then use the
    // same path.
    const QString database = ctx.isSet(QStringLiteral("database"))
                                 ? QDir::cleanPath(QFileInfo(ctx.value(QStringLiteral("database"))).absoluteFilePath())
                                 : store::Settings::defaultDatabasePath();
    // The moderate cost is the starting point and each option replaces only its own number;
    // --kdf-ops alone leaves the memory limit as it was.
    store::KdfParams kdf = store::KdfParams::moderate();
    // The same bounds as the settings reader accepts, so that the vault made can be opened.
    if (ctx.isSet(QStringLiteral("kdf-ops")))
        kdf.opslimit = number(ctx, QStringLiteral("kdf-ops"), crypto_pwhash_OPSLIMIT_MIN, 32);
    // The upper bound is 4 shifted left by 30, or 4294967296 bytes (4 GiB). The cast comes first
    // because that result does not fit in a 32-bit int.
    if (ctx.isSet(QStringLiteral("kdf-mem")))
        kdf.memlimit = number(ctx, QStringLiteral("kdf-mem"), crypto_pwhash_MEMLIMIT_MIN, quint64(4) << 30);

    // Refuse before asking for anything.
    if (QFileInfo::exists(ctx.settingsPath))
        throw Error(QStringLiteral("The settings file \"%1\" already exists; Tresk does not overwrite it.")
                        .arg(shown(ctx.settingsPath)),
                    Error::Kind::BadInput);
    if (QFileInfo::exists(database))
        throw Error(
            QStringLiteral("The database \"%1\" already exists; Tresk does not overwrite it.").arg(shown(database)),
            Error::Kind::BadInput);

    QStringList warnings;
    QString program = strongEnoughPassword(ctx, QStringLiteral("Program password"), warnings);
    QString recovery;
    // program already holds a password when the second is asked for, so the try covers that prompt
    // as well as the creation. On any exception both strings are wiped and the same exception goes
    // on.
    try {
        recovery = strongEnoughPassword(ctx, QStringLiteral("Recovery password"), warnings);
        store::createVault(ctx.settingsPath, database, program, recovery, kdf);
    } catch (...) {
        core::wipe(program);
        core::wipe(recovery);
        throw;
    }
    core::wipe(program);
    core::wipe(recovery);
    // Reached only after createVault has returned; a failed init therefore ends with its error and
    // without these lines. There is at most one warning per password, the program password's
    // first.
    for (const QString& w : warnings)
        complain(ctx.io, w);
    say(ctx.io.out, QStringLiteral("Made a new vault: settings \"%1\", database \"%2\".\n")
                        .arg(shown(ctx.settingsPath), shown(database)));
    return ExitOk;
}

} // namespace

Command initCommand()
{
    return Command{QStringLiteral("init"),
                   QStringLiteral("[--database FILE] [--kdf-ops N --kdf-mem BYTES]"),
                   QStringLiteral("make a new vault"),
                   QStringLiteral("Makes a new vault: the database, then the settings file with the two key slots.\n"
                                  "Reads the program password and the recovery password from standard input, one a\n"
                                  "line, or on a terminal asks for each twice without echo. They must differ.\n"
                                  "On a terminal each password's strength (zxcvbn) is shown, and one that could be\n"
                                  "guessed in less than about three hours is asked about once; from a stream such a\n"
                                  "password gives a warning. Nothing is overwritten."),
                   0,
                   0,
                   false,
                   [](QCommandLineParser& p) {
                       // The default in the help text comes from the same call that runInit falls
                       // back to, so the two agree.
                       p.addOption({QStringLiteral("database"),
                                    QStringLiteral("Where to make the database (default: %1).")
                                        .arg(store::Settings::defaultDatabasePath()),
                                    QStringLiteral("FILE")});
                       p.addOption({QStringLiteral("kdf-ops"),
                                    QStringLiteral("Argon2id passes (default: libsodium's moderate cost)."),
                                    QStringLiteral("N")});
                       p.addOption({QStringLiteral("kdf-mem"), QStringLiteral("Argon2id memory in bytes."),
                                    QStringLiteral("BYTES")});
                   },
                   runInit};
}

} // namespace cli
