// SPDX-License-Identifier: GPL-3.0-or-later
// passwd: new start-up passwords or a new database key, after the recovery password.
#include "cli/commands/common.h"
#include "store/database.h"
#include "store/settings.h"
#include "store/vault.h"
#include "sync/devicefiles.h"

namespace cli {

using core::Error;

namespace {

// Changes the start-up passwords, the database key or both through one call to
// store::changePasswords, once the recovery password has been given. The options fill a
// PasswordChange, and waiting conflict copies are merged in while the old key is still in use. The
// new passwords stay in that object until the call is over and are wiped on success and failure
// alike. After a key change on a database split by device, this device's file is published again
// before success is reported.
int runPasswd(Context& ctx)
{
    store::PasswordChange change;
    const bool program = ctx.isSet(QStringLiteral("program"));
    const bool recovery = ctx.isSet(QStringLiteral("recovery"));
    change.newDatabaseKey = ctx.isSet(QStringLiteral("new-database-key"));
    if (!program && !recovery && !change.newDatabaseKey)
        throw UsageError{QStringLiteral("say what to change: --program, --recovery and/or --new-database-key")};

    store::Settings settings = loadSettings(ctx.settingsPath);
    store::Unlocked u = askAndUnlock(ctx, settings, QStringLiteral("Recovery password: "));
    // None means that the password opened nothing, while Program means that it was right but does
    // not give enough access. The two get separate messages so that the user knows which password
    // to look for.
    if (u.access == store::Unlocked::Access::None)
        throw Error(QStringLiteral("The recovery password is wrong."), Error::Kind::WrongKey);
    if (u.access == store::Unlocked::Access::Program)
        throw Error(QStringLiteral("That is the program password; changing passwords takes the recovery password."),
                    Error::Kind::BadInput);
    // Before a new key: a conflict copy sealed with the old one would never open again.
    if (change.newDatabaseKey && u.connection)
        mergeWaitingCopies(ctx, *u.connection);

    // Captures by reference, so it sees passwords that are read after this point. A password that
    // was not asked for is an empty optional, which must not be dereferenced.
    auto wipeAll = [&change] {
        if (change.programPassword)
            core::wipe(*change.programPassword);
        if (change.recoveryPassword)
            core::wipe(*change.recoveryPassword);
    };
    // Covers the prompts as well: if reading the second password fails, the first is already in
    // memory and has to be wiped.
    try {
        // The order is part of the interface: piped input holds the recovery password, then the
        // new program password, then the new recovery password, one a line.
        if (program)
            change.programPassword = newPassword(ctx, QStringLiteral("New program password"));
        if (recovery)
            change.recoveryPassword = newPassword(ctx, QStringLiteral("New recovery password"));
        // Earlier keys go only when no device file still needs one of them. With a new key this is
        // skipped, because other devices go on saving under the old key until they get the new
        // settings file.
        if (!change.newDatabaseKey && u.connection && !u.connection->previousKeys.empty())
            change.dropPreviousKeys = syncing::deviceFilesUnderOtherKeys(*u.connection).isEmpty();
        // The result describes the database after the change. The code below opens it through this
        // value, because u.connection was made before the change.
        const store::ConnectionSettings now = store::changePasswords(ctx.settingsPath, settings, u, change);
        if (change.newDatabaseKey && syncing::splitByDevice(now.databaseFile)) {
            // This device's file under the new key at once; the others' stay readable here.
            auto db = store::Database::open(now);
            syncing::publishDeviceFile(*db);
        }
    } catch (...) {
        wipeAll();
        throw;
    }
    wipeAll();
    if (program)
        say(ctx.io.out, QStringLiteral("The program password was changed.\n"));
    if (recovery)
        say(ctx.io.out, QStringLiteral("The recovery password was changed.\n"));
    if (change.newDatabaseKey)
        say(ctx.io.out, QStringLiteral("The database has a new key; the old database password no longer opens it.\n"));
    // Publishing above dealt with this device's file only. The other devices learn the new key
    // from the settings file, which the user has to carry over.
    if (change.newDatabaseKey && syncing::splitByDevice(u.connection->databaseFile))
        say(ctx.io.out, QStringLiteral("Copy the settings file \"%1\" to every other device. Until then they go on "
                                       "saving under the old key, which this settings file keeps, so this device "
                                       "reads what they save.\n")
                            .arg(shown(ctx.settingsPath)));
    return ExitOk;
}

} // namespace

// Takes no positional arguments, hence the two zeros. The help text states the order in which
// passwords are read, so it must follow any change in runPasswd.
Command passwdCommand()
{
    return Command{
        QStringLiteral("passwd"),
        QStringLiteral("[--program] [--recovery] [--new-database-key]"),
        QStringLiteral("change the start-up passwords or the database key"),
        QStringLiteral("Changes the program password, the recovery password, or both, after unlocking\n"
                       "with the recovery password. --new-database-key also re-encrypts the database\n"
                       "under a new random key, so that a revealed old database password no longer opens\n"
                       "it (close Tresk first). The settings and the database change together or not\n"
                       "at all. Reads the recovery password, then each new password, from standard\n"
                       "input one a line, or on a terminal asks without echo (new ones twice)."),
        0,
        0,
        false,
        [](QCommandLineParser& p) {
            // Three switches without values that may be combined; runPasswd refuses a call with
            // none of them.
            p.addOption({QStringLiteral("program"), QStringLiteral("Change the program password.")});
            p.addOption({QStringLiteral("recovery"), QStringLiteral("Change the recovery password.")});
            p.addOption({QStringLiteral("new-database-key"), QStringLiteral("Give the database a new key.")});
        },
        runPasswd};
}

} // namespace cli
