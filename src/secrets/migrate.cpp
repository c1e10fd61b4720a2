// SPDX-License-Identifier: GPL-3.0-or-later
#include "migrate.h"

#include "items.h"

#include "core/error.h"
#include "core/secure.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace secrets {

namespace {

// Finds out which program owns the Secret Service name on the session bus, and copies that
// program's secrets into the vault. nameOwner() identifies the owner through its process, and
// howToStop() turns the answer into advice. migrateFrom() opens a session, unlocks each
// collection, if need be through a prompt, and hands its items one by one to SecretItems::adopt().
// The D-Bus calls block, and those made through call() turn an error reply into core::Error. The
// last two functions locate a separate index file and count its entries.
const QString Service = QStringLiteral("org.freedesktop.secrets");
const QString Root = QStringLiteral("/org/freedesktop/secrets");
const QString ServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
const QString ItemIface = QStringLiteral("org.freedesktop.Secret.Item");
const QString CollectionIface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString PropertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr int CallTimeoutMs = 30000;
// Longer than the limit for a call, because a person has to answer the prompt.
constexpr int PromptTimeoutMs = 120000;

// A timeout also comes back as an error message, so callers that get a reply need not test its
// type.
QDBusMessage call(const QDBusConnection& bus, const QString& path, const QString& iface, const QString& method,
                  const QVariantList& args)
{
    QDBusMessage m = QDBusMessage::createMethodCall(Service, path, iface, method);
    m.setArguments(args);
    QDBusMessage r = bus.call(m, QDBus::Block, CallTimeoutMs);
    if (r.type() == QDBusMessage::ErrorMessage)
        throw core::Error(QStringLiteral("The keyring did not answer %1 as the Secret Service does: %2")
                              .arg(method, r.errorMessage()));
    return r;
}

// Get wraps its answer in a variant, which is unwrapped here. A reply of another shape gives an
// invalid QVariant, which reads as false or as an empty list.
QVariant property(const QDBusConnection& bus, const QString& path, const QString& iface, const QString& name)
{
    const QDBusMessage r = call(bus, path, PropertiesIface, QStringLiteral("Get"), {iface, name});
    return r.arguments().value(0).value<QDBusVariant>().variant();
}

// Qt may deliver a list inside a variant still in its marshalled form, as a QDBusArgument, or
// already converted; both are accepted.
QList<QDBusObjectPath> paths(const QVariant& v)
{
    if (v.userType() == qMetaTypeId<QDBusArgument>())
        return qdbus_cast<QList<QDBusObjectPath>>(v.value<QDBusArgument>());
    return v.value<QList<QDBusObjectPath>>();
}

// Waits for the owner's prompt to finish; false when the person dismissed it or it timed out.
bool runPrompt(const QDBusConnection& bus, const QString& prompt)
{
    QEventLoop loop;
    // Starts as true so that a timeout, after which completed() has not run, counts as a refusal.
    bool dismissed = true;
    QDBusMessage ask = QDBusMessage::createMethodCall(Service, prompt, QStringLiteral("org.freedesktop.Secret.Prompt"),
                                                      QStringLiteral("Prompt"));
    ask.setArguments({QString()});
    // Completed arrives as a signal; QDBusConnection::connect needs a slot, which PromptWatcher has.
    PromptWatcher watcher(&loop, &dismissed);
    // connect() is not const, so it needs a copy, which refers to the same bus connection. The
    // subscription must precede the Prompt call, or a quick Completed signal could be missed.
    QDBusConnection listening = bus;
    listening.connect(Service, prompt, QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Completed"),
                      &watcher, SLOT(completed(bool, QDBusVariant)));
    if (bus.call(ask, QDBus::Block, CallTimeoutMs).type() == QDBusMessage::ErrorMessage)
        return false;
    // The signal may have come with the answer.
    if (!watcher.isDone()) {
        // Quitting a loop that is not running has no effect, so entering it after the signal had
        // come would wait out the full two minutes. The timer ends the wait when no signal
        // arrives.
        QTimer::singleShot(PromptTimeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return !dismissed;
}

// Goes by the start of the file name, so /usr/bin/gnome-keyring-daemon gives "gnome-keyring"; a
// name not listed is returned as it is. The results are compared literally in nameOwner() and
// howToStop(), so the strings must change together.
QString programName(const QString& executable)
{
    const QString base = QFileInfo(executable).fileName();
    if (base.startsWith(QLatin1String("tresk")))
        return QStringLiteral("Tresk");
    if (base.startsWith(QLatin1String("gnome-keyring")))
        return QStringLiteral("gnome-keyring");
    if (base.startsWith(QLatin1String("keepassxc")))
        return QStringLiteral("KeePassXC");
    if (base.startsWith(QLatin1String("kwalletd")) || base.startsWith(QLatin1String("ksecretd")))
        return QStringLiteral("KWallet");
    return base.isEmpty() ? QStringLiteral("An unknown program") : base;
}

} // namespace

// Both pointers are borrowed from runPrompt(), where the loop and the flag are declared before the
// watcher and so outlive it.
PromptWatcher::PromptWatcher(QEventLoop* loop, bool* dismissed) : m_loop(loop), m_dismissed(dismissed) {}

// The answer and the done mark are set before the loop is told to quit, so runPrompt() finds them
// when it resumes. The prompt's result value is not needed, since migrateFrom() asks for the
// Locked property again.
void PromptWatcher::completed(bool dismissed, const QDBusVariant&)
{
    *m_dismissed = dismissed;
    m_done = true;
    m_loop->quit();
}

// Without a connection or an owner the result stays as constructed. Once there is an owner, held
// is true even if its process cannot be determined; the program is then named as unknown.
NameOwner nameOwner(const QDBusConnection& bus)
{
    NameOwner o;
    if (!bus.isConnected())
        return o;
    const auto owner = bus.interface()->serviceOwner(Service);
    if (!owner.isValid() || owner.value().isEmpty())
        return o;
    o.held = true;
    const auto pid = bus.interface()->servicePid(Service);
    if (pid.isValid()) {
        o.pid = pid.value();
        // On Linux this link points to the running executable. If it cannot be read the path is
        // empty, which programName() accepts.
        o.executable = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(o.pid));
    }
    o.program = programName(o.executable);
    o.isTresk = o.program == QLatin1String("Tresk");
    return o;
}

// Chooses by the names programName() gives; an owner without advice of its own is described by
// program name and process number.
QString howToStop(const NameOwner& owner)
{
    if (owner.program == QLatin1String("gnome-keyring"))
        return QStringLiteral("To let Tresk keep them, stop gnome-keyring from starting: systemctl --user mask --now "
                              "gnome-keyring-daemon.service gnome-keyring-daemon.socket, then log out and in again.");
    if (owner.program == QLatin1String("KeePassXC"))
        return QStringLiteral(
            "To let Tresk keep them, turn off \"Secret Service Integration\" in KeePassXC's settings.");
    if (owner.program == QLatin1String("KWallet"))
        return QStringLiteral(
            "To let Tresk keep them, turn off the Secret Service in KWallet's settings, or stop kwalletd.");
    return QStringLiteral("To let Tresk keep them, stop %1 (process %2) from offering org.freedesktop.secrets.")
        .arg(owner.program)
        .arg(owner.pid);
}

// Each item is adopted in a transaction of its own, so those already copied stay if a later call
// throws, and a repeated run counts them as already here. In the result, stillLocked counts
// collections, while copied and alreadyHere count items.
MigrateResult migrateFrom(const QDBusConnection& bus, store::Database& db)
{
    // Unlock below sends such a list inside a QVariant, and Qt can marshal only types it has
    // registered.
    qDBusRegisterMetaType<QList<QDBusObjectPath>>();
    MigrateResult result;
    // A plain session: the secrets travel over the user's own bus, as they do for every client.
    const QDBusMessage opened = call(bus, Root, ServiceIface, QStringLiteral("OpenSession"),
                                     {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    // The reply holds the negotiation output first and the session's path second. GetSecret needs
    // that path for each item.
    const QDBusObjectPath session = opened.arguments().value(1).value<QDBusObjectPath>();
    SecretItems items(db);
    for (const QDBusObjectPath& collection : paths(property(bus, Root, ServiceIface, QStringLiteral("Collections")))) {
        if (property(bus, collection.path(), CollectionIface, QStringLiteral("Locked")).toBool()) {
            const QDBusMessage u = call(bus, Root, ServiceIface, QStringLiteral("Unlock"),
                                        {QVariant::fromValue(QList<QDBusObjectPath>{collection})});
            const QString prompt = u.arguments().value(1).value<QDBusObjectPath>().path();
            // The path "/" means that no prompt is needed. A dismissed or expired prompt skips
            // this collection and the others are still tried.
            if (prompt != QLatin1String("/") && !runPrompt(bus, prompt)) {
                ++result.stillLocked;
                continue;
            }
            // A prompt that ended well does not prove that the collection is open, so the property
            // is read afresh before its items are asked for.
            if (property(bus, collection.path(), CollectionIface, QStringLiteral("Locked")).toBool()) {
                ++result.stillLocked;
                continue;
            }
        }
        for (const QDBusObjectPath& path :
             paths(property(bus, collection.path(), CollectionIface, QStringLiteral("Items")))) {
            const QDBusMessage all = call(bus, path.path(), PropertiesIface, QStringLiteral("GetAll"), {ItemIface});
            const QVariantMap props = qdbus_cast<QVariantMap>(all.arguments().value(0).value<QDBusArgument>());
            Item item;
            item.label = props.value(QStringLiteral("Label")).toString();
            const QVariant attrs = props.value(QStringLiteral("Attributes"));
            // As in paths(), the map can arrive marshalled or already converted.
            item.attributes = attrs.userType() == qMetaTypeId<QDBusArgument>()
                                  ? qdbus_cast<QMap<QString, QString>>(attrs.value<QDBusArgument>())
                                  : attrs.value<QMap<QString, QString>>();
            // The service gives seconds and the vault keeps milliseconds: 1700 becomes 1700000. A
            // missing property gives 0.
            item.created = qint64(props.value(QStringLiteral("Created")).toULongLong()) * 1000;
            item.modified = qint64(props.value(QStringLiteral("Modified")).toULongLong()) * 1000;
            const QDBusMessage got = call(bus, path.path(), ItemIface, QStringLiteral("GetSecret"),
                                          {QVariant::fromValue(session)});
            const QDBusArgument secretArg = got.arguments().value(0).value<QDBusArgument>();
            QDBusObjectPath s;
            QByteArray parameters, value;
            QString contentType;
            // The fields must be read in the order in which the structure carries them: session,
            // parameters, value, content type. In a plain session the value is the secret itself,
            // so the parameters go unused.
            secretArg.beginStructure();
            secretArg >> s >> parameters >> value >> contentType;
            secretArg.endStructure();
            // The item's own Type property is preferred; if it is absent or empty, the content
            // type sent with the secret is used.
            item.contentType = props.contains(QStringLiteral("Type"))
                                       && !props.value(QStringLiteral("Type")).toString().isEmpty()
                                   ? props.value(QStringLiteral("Type")).toString()
                                   : contentType;
            if (items.adopt(item, value))
                ++result.copied;
            else
                ++result.alreadyHere;
            // Only now may the bytes be cleared, since adopt() both compares and stores them.
            core::wipe(value);
        }
    }
    // The session has to stay open until the last GetSecret, so it is closed after all
    // collections.
    call(bus, session.path(), QStringLiteral("org.freedesktop.Secret.Session"), QStringLiteral("Close"), {});
    return result;
}

// The index lies beside the settings file: /a/b/conf.ini gives /a/b/secret-index.
QString indexPath(const QString& settingsPath)
{
    return QFileInfo(settingsPath).absolutePath() + QStringLiteral("/secret-index");
}

// A file that cannot be opened gives -1, as distinct from 0 for one that opens but has no entries
// under "items" or does not parse. At most 64 MiB are read.
int indexedItemCount(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return int(
        QJsonDocument::fromJson(f.read(64 * 1024 * 1024)).object().value(QStringLiteral("items")).toObject().size());
}

} // namespace secrets
