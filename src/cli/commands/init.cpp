// init: a new vault, the database first and the settings last.
#include "cli/commands/common.h"
#include "store/settings.h"
#include "store/vault.h"

#include <QDir>
#include <QFileInfo>
#include <sodium.h>

namespace cli {

using core::Error;

namespace {

// --- init --------------------------------------------------------------------------------

int runInit(Context& ctx)
{
    const QString database = ctx.isSet(QStringLiteral("database"))
                                 ? QDir::cleanPath(QFileInfo(ctx.value(QStringLiteral("database"))).absoluteFilePath())
                                 : store::Settings::defaultDatabasePath();
    store::KdfParams kdf = store::KdfParams::moderate();
    // The same bounds as the settings reader accepts, so that the vault made can be opened.
    if (ctx.isSet(QStringLiteral("kdf-ops")))
        kdf.opslimit = number(ctx, QStringLiteral("kdf-ops"), crypto_pwhash_OPSLIMIT_MIN, 32);
    if (ctx.isSet(QStringLiteral("kdf-mem")))
        kdf.memlimit = number(ctx, QStringLiteral("kdf-mem"), crypto_pwhash_MEMLIMIT_MIN, quint64(4) << 30);

    // Refuse before asking for anything.
    if (QFileInfo::exists(ctx.settingsPath))
        throw Error(QStringLiteral("The settings file \"%1\" already exists; Tresk does not overwrite it.")
                        .arg(shown(ctx.settingsPath)),
                    Error::Kind::BadInput);
    if (QFileInfo::exists(database))
        throw Error(QStringLiteral("The database \"%1\" already exists; Tresk does not overwrite it.").arg(shown(database)),
                    Error::Kind::BadInput);

    QString program = newPassword(ctx, QStringLiteral("Program password"));
    QString recovery;
    try {
        recovery = newPassword(ctx, QStringLiteral("Recovery password"));
        store::createVault(ctx.settingsPath, database, program, recovery, kdf);
    } catch (...) {
        store::wipe(program);
        store::wipe(recovery);
        throw;
    }
    store::wipe(program);
    store::wipe(recovery);
    say(ctx.io.out, QStringLiteral("Made a new vault: settings \"%1\", database \"%2\".\n")
                        .arg(shown(ctx.settingsPath), shown(database)));
    return ExitOk;
}

} // namespace

Command initCommand()
{
    return Command{QStringLiteral("init"), QStringLiteral("[--database FILE] [--kdf-ops N --kdf-mem BYTES]"),
                 QStringLiteral("make a new vault"),
                 QStringLiteral("Makes a new vault: the database, then the settings file with the two key slots.\n"
                                "Reads the program password and the recovery password from standard input, one a\n"
                                "line, or on a terminal asks for each twice without echo. They must differ.\n"
                                "Nothing is overwritten."),
                 0, 0, false,
                 [](QCommandLineParser& p) {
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
