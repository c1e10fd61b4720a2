// SPDX-License-Identifier: GPL-3.0-or-later
// sync check: what in the local Syncthing's configuration puts the vault at risk.
#include "cli/commands/common.h"
#include "sync/syncthingconfig.h"

#include <QDir>
#include <QFileInfo>

namespace cli {

using core::Error;

namespace {

// Reports whether the Syncthing on this machine shares the vault's folder, and with which risks.
// It settles the database path from --database or the settings, finds Syncthing's configuration,
// and lets checkSyncthing compare the two. The exit code carries the verdict: ExitOk only when a
// folder holds the vault and no risk was found, ExitFound when there are risks or no such folder.
// A missing configuration is an error instead, since then nothing could be checked.
int runSync(Context& ctx)
{
    if (ctx.args().front() != QLatin1String("check"))
        throw UsageError{QStringLiteral("sync knows only \"check\", not \"%1\"").arg(ctx.args().front())};
    // No password: the check reads where the vault is, never what it holds.
    const QString database = ctx.isSet(QStringLiteral("database"))
                                 ? QDir::cleanPath(QFileInfo(ctx.value(QStringLiteral("database"))).absoluteFilePath())
                                 : loadSettings(ctx.settingsPath).resolvedDatabaseFile(ctx.settingsPath);
    // Filled by the search below with the places it tried, which only the error message uses.
    QStringList looked;
    const QString config = syncing::syncthingConfigFile(&looked);
    if (config.isEmpty()) {
        // Changes the list in place, so that join below puts finished, quoted names into the
        // message.
        for (QString& d : looked)
            d = QLatin1Char('"') + shown(d) + QLatin1Char('"');
        throw Error(QStringLiteral("No Syncthing configuration (config.xml) was found in %1; set STCONFDIR to the "
                                   "folder that holds it.")
                        .arg(looked.join(QStringLiteral(", "))),
                    Error::Kind::NotFound);
    }
    const syncing::SyncthingCheck check = syncing::checkSyncthing(config, database);
    // An empty label stands for "no folder holds the vault". This is tested before the risks,
    // because an empty risk list alone does not tell a well shared vault from one that is not
    // shared.
    if (check.folderLabel.isEmpty()) {
        say(ctx.io.out, QStringLiteral("No folder that Syncthing shares (\"%1\") holds the vault \"%2\": it is not "
                                       "synchronised.\n")
                            .arg(shown(config), shown(database)));
        return ExitFound;
    }
    for (const QString& risk : check.risks)
        say(ctx.io.out, risk + QLatin1Char('\n'));
    // Tested after the loop, so all risks are printed before the command ends. The sentence below
    // is reached only with an empty list; it names four of the points, and a new kind of risk may
    // call for a change to it.
    if (!check.risks.isEmpty())
        return ExitFound;
    say(ctx.io.out, QStringLiteral("The folder \"%1\" (\"%2\") shares the vault safely: every conflict copy is kept, "
                                   "older versions are kept, the journal is ignored and changes are sent at once.\n")
                        .arg(check.folderLabel, shown(check.folderPath)));
    return ExitOk;
}

} // namespace

Command syncCommand()
{
    return Command{QStringLiteral("sync"),
                   QStringLiteral("check"),
                   QStringLiteral("check that Syncthing keeps the vault safe"),
                   QStringLiteral("check reads the local Syncthing's configuration (config.xml in $STCONFDIR,\n"
                                  "~/.local/state/syncthing or ~/.config/syncthing, as Syncthing looks) and names,\n"
                                  "one a line, what puts the vault at risk in the folder that holds it: conflict\n"
                                  "copies Syncthing may delete (Max Conflicts other than -1), no file versioning,\n"
                                  "the database's journal not ignored, the vault shared as one file every device\n"
                                  "writes, Syncthing's temporary files of the vault left behind, changes sent late\n"
                                  "(a watcher delay over 10 s, or no watching). Exits with 0 when all is well, 4\n"
                                  "otherwise. Asks for no password."),
                   1,
                   1,
                   true,
                   [](QCommandLineParser& p) {
                       p.addPositionalArgument(QStringLiteral("check"), QStringLiteral("Check the configuration."));
                   },
                   runSync};
}

} // namespace cli
