// SPDX-License-Identifier: GPL-3.0-or-later
// backup: a consistent copy of the database and the settings file.
#include "cli/commands/common.h"
#include "store/vault.h"

namespace cli {

using core::Error;

namespace {

// Copies the vault into a new folder below the one given and prints the new folder's path.
// openVault() comes first because it supplies both the settings bytes and the database connection
// that backupVault() needs. front() relies on run() having checked that exactly one argument was
// given. The path is the only thing this handler writes to standard output, so a script can
// capture it.
int runBackup(Context& ctx)
{
    const OpenVault v = openVault(ctx);
    const QString folder = store::backupVault(ctx.settingsPath, v.settingsBytes, v.connection, ctx.args().front());
    say(ctx.io.out, shown(folder) + QLatin1Char('\n'));
    return ExitOk;
}

} // namespace

Command backupCommand()
{
    return Command{QStringLiteral("backup"),
                   QStringLiteral("DIR"),
                   QStringLiteral("copy the vault into a new folder"),
                   QStringLiteral("Copies the database (a consistent, still encrypted snapshot, even while Tresk is\n"
                                  "running) and the settings file into a new folder DIR/tresk-backup-<date>-<time>\n"
                                  "and prints its name. The copy opens with the same passwords. To restore, close\n"
                                  "Tresk and copy the two files back where they came from."),
                   1,
                   1,
                   true,
                   [](QCommandLineParser& p) {
                       // This only describes DIR in the help text. The two ones above are what
                       // make run() insist on exactly one argument.
                       p.addPositionalArgument(QStringLiteral("DIR"),
                                               QStringLiteral("The folder to put the backup in."));
                   },
                   runBackup};
}

} // namespace cli
