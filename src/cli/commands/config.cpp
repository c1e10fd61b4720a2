// config: print, read or set the preferences; no password, since preferences are not secret.
#include "cli/commands/common.h"

#include "store/preferences.h"

namespace cli {

namespace {

int runConfig(Context& ctx)
{
    const QStringList args = ctx.args();
    store::Settings settings = loadSettings(ctx.settingsPath);
    store::Preferences& prefs = settings.preferences;
    if (args.isEmpty()) {
        QString text;
        for (const QString& key : store::Preferences::keys())
            text += key + QLatin1Char('=') + prefs.text(key) + QLatin1Char('\n');
        say(ctx.io.out, text);
        return ExitOk;
    }
    const QString key = args.front();
    if (!store::Preferences::keys().contains(key))
        throw store::Error(QStringLiteral("There is no preference \"%1\"; the preferences are %2.")
                               .arg(key, store::Preferences::keys().join(QStringLiteral(", "))),
                           store::Error::Kind::BadInput);
    if (args.size() == 1) {
        say(ctx.io.out, prefs.text(key) + QLatin1Char('\n'));
        return ExitOk;
    }
    prefs.set(key, args.at(1)); // checks, and says what the key accepts
    settings.save(ctx.settingsPath, /*overwrite=*/true);
    return ExitOk;
}

} // namespace

Command configCommand()
{
    return Command{QStringLiteral("config"), QStringLiteral("[KEY [VALUE]]"),
                   QStringLiteral("print or set the preferences"),
                   QStringLiteral("Without KEY, prints every preference as KEY=value, one a line. With KEY, prints\n"
                                  "that one's value. With KEY and VALUE, checks VALUE and sets it in the settings\n"
                                  "file (written atomically; the key slots stay as they are). Preferences are not\n"
                                  "secret: no password is asked."),
                   0, 2, false, [](QCommandLineParser& p) {
                       p.addPositionalArgument(QStringLiteral("KEY"), QStringLiteral("A preference, as listed."));
                       p.addPositionalArgument(QStringLiteral("VALUE"), QStringLiteral("Its new value."));
                   },
                   runConfig};
}

} // namespace cli
