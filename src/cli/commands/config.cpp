// SPDX-License-Identifier: GPL-3.0-or-later
// config: print, read or set the preferences; no password, since preferences are not secret.
#include "cli/commands/common.h"

#include "store/preferences.h"
#include "store/settings.h"
#include "store/vault.h"

#include <QFileInfo>

namespace cli {

namespace {

// Prints or changes the preferences kept in the settings file, without unlocking the vault. With
// no argument or one it only prints; with two it checks the value in memory, refuses while a
// password change is pending, and only then saves. The table entry further down sets the limit of
// two arguments and names this function as the handler.
int runConfig(Context& ctx)
{
    const QStringList args = ctx.args();
    store::Settings settings = loadSettings(ctx.settingsPath);
    // A reference into settings, so that set() below changes what settings.save() writes; with a
    // copy the new value would be lost without a word.
    store::Preferences& prefs = settings.preferences;
    if (args.isEmpty()) {
        QString text;
        for (const QString& key : store::Preferences::keys())
            text += key + QLatin1Char('=') + prefs.text(key) + QLatin1Char('\n');
        say(ctx.io.out, text);
        return ExitOk;
    }
    const QString key = args.front();
    // The match is exact, letter case included, and comes before text() and set(), so neither is
    // called with a key that is not listed.
    if (!store::Preferences::keys().contains(key))
        throw core::Error(QStringLiteral("There is no preference \"%1\"; the preferences are %2.")
                              .arg(key, store::Preferences::keys().join(QStringLiteral(", "))),
                          core::Error::Kind::BadInput);
    if (args.size() == 1) {
        say(ctx.io.out, prefs.text(key) + QLatin1Char('\n'));
        return ExitOk;
    }
    prefs.set(key, args.at(1)); // checks, and says what the key accepts
    // The change being settled may keep the staged file: a value set beside it would be lost.
    if (QFileInfo::exists(store::pendingSettingsPath(ctx.settingsPath)))
        throw core::Error(QStringLiteral("A password change was cut short and is not settled yet, so the preference "
                                         "was not set. Run a command that asks for the program password (for "
                                         "instance \"tresk-cli list\") to finish or undo it, then set it again."),
                          core::Error::Kind::BadInput);
    // The whole settings object loaded above is written back, not the one preference. Overwriting
    // has to be allowed, since loadSettings has just read this same path.
    settings.save(ctx.settingsPath, /*overwrite=*/true);
    return ExitOk;
}

} // namespace

Command configCommand()
{
    // With opensVault false the command takes no --database. The last value lets "config KEY -1"
    // arrive as two arguments instead of -1 being taken for an option.
    return Command{QStringLiteral("config"),
                   QStringLiteral("[KEY [VALUE]]"),
                   QStringLiteral("print or set the preferences"),
                   QStringLiteral("Without KEY, prints every preference as KEY=value, one a line. With KEY, prints\n"
                                  "that one's value. With KEY and VALUE, checks VALUE and sets it in the settings\n"
                                  "file (written atomically; the key slots stay as they are). Preferences are not\n"
                                  "secret: no password is asked."),
                   0,
                   2,
                   false,
                   [](QCommandLineParser& p) {
                       p.addPositionalArgument(QStringLiteral("KEY"), QStringLiteral("A preference, as listed."));
                       p.addPositionalArgument(QStringLiteral("VALUE"), QStringLiteral("Its new value."));
                   },
                   runConfig,
                   /*dashedArguments=*/true};
}

} // namespace cli
