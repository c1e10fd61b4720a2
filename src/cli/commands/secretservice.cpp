// SPDX-License-Identifier: GPL-3.0-or-later
// secret-service: turn the desktop's keyring in Tresk on or off, see who keeps it now, list what
// other programs keep in the vault, and move in from the keyring that kept it before.
#include "cli/commands/common.h"

#include "core/visible.h"
#include "secrets/items.h"
#include "secrets/migrate.h"
#include "secrets/provider.h"
#include "store/database.h"
#include "store/filesystem.h"
#include "store/settings.h"
#include "store/vault.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <cstring>

namespace cli {

namespace {

// Switches the desktop's keyring service in Tresk on and off, reports on it, and lists or copies
// in the secrets that other programs keep. runSecretService picks one of five actions by its first
// argument. Enabling and disabling touch two things that have to agree: the SecretService
// preference in the settings file and an activation file that tells the session bus how to start
// Tresk. Listing and migrating open the vault, while the other three actions do not.
const QString ActivationName = QStringLiteral("org.freedesktop.secrets.service");

// Points into the user's own data folder, usually ~/.local/share/dbus-1/services, where the
// session bus looks for services it may start. No administrator rights are needed to write there.
QString activationFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/dbus-1/services/")
           + ActivationName;
}

// Prefers the program next to this one, so that both come from the same installation, and looks
// along PATH only after that. When neither is found it still returns the path beside this program,
// so the result is never empty.
QString treskProgram()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/tresk");
    if (QFileInfo(beside).isExecutable())
        return beside;
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("tresk"));
    return onPath.isEmpty() ? beside : onPath;
}

// The --secret-service argument is also the mark by which isOurActivationFile knows the file. If
// it changes here alone, runDisable will leave the file in place and runStatus will say that the
// bus does not start Tresk.
QByteArray activationText()
{
    // The bus starts Tresk when a program asks for the name and nobody holds it.
    return QByteArray("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=") + treskProgram().toUtf8()
           + " --secret-service\n";
}

// A bus that started before the services folder existed does not watch it: ask it to look again.
void busReload()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus, as in a plain remote shell, there is nothing to reload, and the
    // command goes on.
    if (!bus.isConnected())
        return;
    // Waits for at most 5000 ms, that is 5 seconds. The reply is not looked at, so a bus that
    // refuses does not make the command fail.
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                            QStringLiteral("/org/freedesktop/DBus"),
                                            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig")),
             QDBus::Block, 5000);
}

// Tells Tresk's activation file from one that another keyring put under the same name. A missing
// or unreadable file gives false, and only the first 4096 bytes are searched.
bool isOurActivationFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.read(4096).contains("--secret-service");
}

// Loads the settings, changes one preference and saves the whole file. It works without opening
// the vault, so no password is asked for.
void setPreference(Context& ctx, bool on)
{
    store::Settings settings = loadSettings(ctx.settingsPath);
    // Comes before the save, so while a password change is unsettled the settings file is left as
    // it is.
    if (QFileInfo::exists(store::pendingSettingsPath(ctx.settingsPath)))
        throw core::Error(QStringLiteral("A password change was cut short and is not settled yet. Run a command that "
                                         "asks for the program password (for instance \"tresk-cli list\") first."),
                          core::Error::Kind::BadInput);
    settings.preferences.set(QStringLiteral("SecretService"), on ? QStringLiteral("true") : QStringLiteral("false"));
    // The file was loaded just above, so it exists and saving has to be allowed to replace it.
    settings.save(ctx.settingsPath, /*overwrite=*/true);
}

// Asks first whether the name is held at all, because there is no program or process to show
// otherwise. An owner whose executable could not be found is shown as "unknown program".
QString ownerSentence(const secrets::NameOwner& owner)
{
    if (!owner.held)
        return QStringLiteral("Nobody keeps the desktop's secrets now (org.freedesktop.secrets has no owner).");
    return QStringLiteral("%1 keeps the desktop's secrets now (%2, process %3).")
        .arg(owner.program, shown(owner.executable.isEmpty() ? QStringLiteral("unknown program") : owner.executable))
        .arg(owner.pid);
}

// Order matters: the preference is saved first, then the activation file is written, and the bus
// is told last. If the settings cannot be changed, the exception leaves the bus setup untouched.
int runEnable(Context& ctx)
{
    setPreference(ctx, true);
    const QString file = activationFile();
    // The services folder need not exist yet, and the file cannot be written without it.
    store::makePrivateDir(QFileInfo(file).absolutePath());
    // A result of 0 is success; any other value is an error number, which strerror turns into the
    // text of the message.
    if (const int rc = store::writeFileAtomically(file, activationText()))
        throw core::Error(
            QStringLiteral("Could not write %1: %2").arg(shown(file), QString::fromLocal8Bit(std::strerror(rc))),
            core::Error::Kind::ReadOnly);
    busReload();
    QString text =
        QStringLiteral(
            "Tresk keeps the desktop's secrets from its next start; the bus starts it when a program asks (%1).\n")
            .arg(shown(file));
    const secrets::NameOwner owner = secrets::nameOwner(QDBusConnection::sessionBus());
    // Another owner does not stop the switch: it only adds who holds the name now and how to end
    // that program. When nobody or Tresk itself holds it, the extra text is left out.
    if (owner.held && !owner.isTresk)
        text += ownerSentence(owner) + QLatin1Char('\n') + secrets::howToStop(owner) + QLatin1Char('\n');
    say(ctx.io.out, text);
    return ExitOk;
}

// Undoes runEnable in the same order: preference, file, bus. The vault is not opened, so the
// secrets kept there are not touched.
int runDisable(Context& ctx)
{
    setPreference(ctx, false);
    const QString file = activationFile();
    // Removes the file only when it is Tresk's own; one that another keyring put there stays.
    // Since a missing file is not recognised as Tresk's, disabling twice is no error.
    if (isOurActivationFile(file) && store::FileSystem::current().remove(file) != 0)
        throw core::Error(QStringLiteral("Could not remove %1.").arg(shown(file)), core::Error::Kind::ReadOnly);
    busReload();
    say(ctx.io.out,
        QStringLiteral(
            "Tresk no longer keeps the desktop's secrets from its next start; what it keeps stays in the vault.\n"));
    return ExitOk;
}

// Gathers its answer from the bus, the settings file, the activation file and the index, without
// opening the vault. The preference and the activation file are reported separately because they
// can disagree, for instance when one was changed by hand.
int runStatus(Context& ctx)
{
    const store::Settings settings = loadSettings(ctx.settingsPath);
    QString text = ownerSentence(secrets::nameOwner(QDBusConnection::sessionBus())) + QLatin1Char('\n');
    text += settings.preferences.secretService()
                ? QStringLiteral("Tresk is set to keep them (SecretService=true).\n")
                : QStringLiteral("Tresk is not set to keep them (SecretService=false).\n");
    text += isOurActivationFile(activationFile())
                ? QStringLiteral("The bus starts Tresk when a program asks (%1).\n").arg(shown(activationFile()))
                : QStringLiteral("The bus does not start Tresk for them.\n");
    // A negative result means that the number is not known, and the sentence is left out. Zero is
    // a real count and is printed.
    const int known = secrets::indexedItemCount(secrets::indexPath(ctx.settingsPath));
    if (known >= 0)
        text += QStringLiteral("The vault keeps %1 for other programs.\n").arg(plural(known, "secret", "secrets"));
    say(ctx.io.out, text);
    return ExitOk;
}

// Prints one line for each item: its label, then a tab and name=value for each attribute. An item
// labelled Mail with the attribute user set to alice gives Mail, a tab and user=alice. The secret
// itself is not read into the text.
int runList(Context& ctx)
{
    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    QString text;
    for (const secrets::Item& item : secrets::SecretItems(*db).all()) {
        // Labels and attributes were written by other programs, so they pass through visibleText
        // before they reach the terminal.
        text += core::visibleText(item.label);
        for (auto it = item.attributes.cbegin(); it != item.attributes.cend(); ++it)
            text += QLatin1Char('\t') + core::visibleText(it.key()) + QLatin1Char('=') + core::visibleText(it.value());
        text += QLatin1Char('\n');
    }
    say(ctx.io.out, text);
    return ExitOk;
}

// Looks at who holds the name before it opens the vault, so a call with nothing to move ends
// without a password prompt. The other keyring must be running, because the secrets are fetched
// from it over the session bus.
int runMigrate(Context& ctx)
{
    const secrets::NameOwner owner = secrets::nameOwner(QDBusConnection::sessionBus());
    if (!owner.held)
        throw core::Error(
            QStringLiteral("Nobody keeps the desktop's secrets now, so there is nothing to move in. Start the "
                           "keyring you used before (for instance gnome-keyring-daemon) and try again."),
            core::Error::Kind::NotFound);
    // With Tresk as the owner, source and target would be the same vault.
    if (owner.isTresk)
        throw core::Error(QStringLiteral("Tresk already keeps the desktop's secrets; there is nothing to move in."),
                          core::Error::Kind::BadInput);
    const OpenVault v = openVault(ctx);
    auto db = openForWriting(ctx, v.connection);
    const secrets::MigrateResult r = secrets::migrateFrom(QDBusConnection::sessionBus(), *db);
    settleAfterWrite(*db);
    QString text = QStringLiteral("Moved %1 in from %2").arg(plural(r.copied, "secret", "secrets"), owner.program);
    // Shown only when the count is not zero. With 5 copied and 2 present before, the text reads
    // "Moved 5 secrets in from" the owner, then "(2 were already here)".
    if (r.alreadyHere)
        text += QStringLiteral(" (%1 already here)").arg(plural(r.alreadyHere, "was", "were"));
    text += QStringLiteral(".\n");
    // Locked collections are reported but are no failure: what could be copied stays copied, and a
    // second run picks up the rest.
    if (r.stillLocked)
        text += QStringLiteral("%1 stayed locked in %2 and were not moved: unlock it and run this again.\n")
                    .arg(plural(r.stillLocked, "collection", "collections"), owner.program);
    say(ctx.io.out, text);
    if (ctx.isSet(QStringLiteral("replace"))) {
        // Comes after the copying, so if the migration throws, neither the preference nor the
        // activation file has been changed. The old keyring goes on holding the name until it is
        // stopped.
        runEnable(ctx);
        say(ctx.io.out, secrets::howToStop(owner) + QLatin1Char('\n'));
    }
    return ExitOk;
}

int runSecretService(Context& ctx)
{
    const QStringList args = ctx.args();
    // value(0) gives an empty string when the argument is missing, which matches none of the words
    // and ends in the usage error below.
    const QString what = args.value(0);
    // Tested before the action is chosen, so "enable --replace" is refused with nothing changed.
    if (what != QLatin1String("migrate") && ctx.isSet(QStringLiteral("replace")))
        throw UsageError{QStringLiteral("--replace goes with migrate.")};
    if (what == QLatin1String("enable"))
        return runEnable(ctx);
    if (what == QLatin1String("disable"))
        return runDisable(ctx);
    if (what == QLatin1String("status"))
        return runStatus(ctx);
    if (what == QLatin1String("list"))
        return runList(ctx);
    if (what == QLatin1String("migrate"))
        return runMigrate(ctx);
    throw UsageError{QStringLiteral("Say enable, disable, status, list or migrate.")};
}

} // namespace

// Takes one positional argument, the action. A new action needs its word in the usage line, the
// help text, the argument's description and the last error message of runSecretService, besides
// its own branch there.
Command secretServiceCommand()
{
    return Command{
        QStringLiteral("secret-service"),
        QStringLiteral("enable|disable|status|list|migrate [--replace]"),
        QStringLiteral("keep other programs' secrets as the desktop's keyring"),
        QStringLiteral("enable: the running Tresk offers org.freedesktop.secrets, the desktop's keyring\n"
                       "  that libsecret programs use, and the bus starts Tresk when one asks.\n"
                       "disable: it no longer does; what the vault keeps for them stays there.\n"
                       "status: who keeps the desktop's secrets now, and how many the vault keeps.\n"
                       "list: the label and attributes of each secret the vault keeps for other\n"
                       "  programs, never the secrets themselves.\n"
                       "migrate: copies every secret from the keyring that keeps them now (such as\n"
                       "  gnome-keyring) into the vault; a second run adds nothing twice. With\n"
                       "  --replace, Tresk is then set to keep them from its next start."),
        1,
        1,
        true,
        [](QCommandLineParser& p) {
            p.addPositionalArgument(QStringLiteral("WHAT"),
                                    QStringLiteral("enable, disable, status, list or migrate."));
            p.addOption({QStringLiteral("replace"), QStringLiteral("With migrate: then keep the secrets in Tresk.")});
        },
        runSecretService};
}

} // namespace cli
