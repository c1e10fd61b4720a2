// SPDX-License-Identifier: GPL-3.0-or-later
#include "provider.h"

#include "transfer.h"

#include "core/secure.h"
#include "store/database.h"
#include "store/filesystem.h"
#include "store/schema.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <openssl/hmac.h>
#include <sodium.h>

namespace secrets {

// The secret as the bus carries it: (session, parameters, value, content type).
struct WireSecret {
    // Names the session whose transfer sealed the value. CreateItem and SetSecret look it up in
    // m_sessions and refuse a session that another connection opened.
    QDBusObjectPath session;
    // Filled by the session's seal on the way out and handed back to its unseal on the way in, so
    // it has to travel together with value.
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

} // namespace secrets

// The macro specialises a Qt template and so has to stand at global scope, which is why the
// namespace closes above and opens again further down.
Q_DECLARE_METATYPE(secrets::WireSecret)

using StringMap = QMap<QString, QString>;
using SecretMap = QMap<QDBusObjectPath, secrets::WireSecret>;
// The alias is needed as well as handy: a QMap type written out here has a comma in it, which the
// macro would take as a second argument.
Q_DECLARE_METATYPE(SecretMap)

QDBusArgument& operator<<(QDBusArgument& a, const secrets::WireSecret& s)
{
    // Between begin and end the four fields form one D-Bus struct of signature (oayays). Their
    // order is the wire format, so a field moved here must move in the reading operator and in the
    // introspection text too.
    a.beginStructure();
    a << s.session << s.parameters << s.value << s.contentType;
    a.endStructure();
    return a;
}

// Reads the fields in the order the writing operator puts them. Qt calls this through qdbus_cast,
// once registerTypes has made the type known.
const QDBusArgument& operator>>(const QDBusArgument& a, secrets::WireSecret& s)
{
    a.beginStructure();
    a >> s.session >> s.parameters >> s.value >> s.contentType;
    a.endStructure();
    return a;
}

namespace secrets {

namespace {

// The virtual object is registered at this path with its whole subtree, so the other paths below
// are told apart by string comparison in handle and introspect.
const QString Root = QStringLiteral("/org/freedesktop/secrets");
const QString CollectionPath = QStringLiteral("/org/freedesktop/secrets/collection/tresk");
// Two names are known under this prefix, "default" and "login". Both stand for CollectionPath, and
// items can be reached below them as well.
const QString AliasPrefix = QStringLiteral("/org/freedesktop/secrets/aliases/");
const QString SessionPrefix = QStringLiteral("/org/freedesktop/secrets/session/");
const QString PromptPrefix = QStringLiteral("/org/freedesktop/secrets/prompt/");
const QString ServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
const QString CollectionIface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString ItemIface = QStringLiteral("org.freedesktop.Secret.Item");
const QString SessionIface = QStringLiteral("org.freedesktop.Secret.Session");
const QString PromptIface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString PropertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString ErrorIsLocked = QStringLiteral("org.freedesktop.Secret.Error.IsLocked");
const QString ErrorNoSession = QStringLiteral("org.freedesktop.Secret.Error.NoSession");
const QString ErrorNoSuchObject = QStringLiteral("org.freedesktop.Secret.Error.NoSuchObject");
const QString ErrorNotSupported = QStringLiteral("org.freedesktop.DBus.Error.NotSupported");
const QString ErrorInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString ErrorUnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
const QString ErrorAccessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
const QString ErrorFailed = QStringLiteral("org.freedesktop.DBus.Error.Failed");
const QString LabelProperty = QStringLiteral("org.freedesktop.Secret.Item.Label");
const QString AttributesProperty = QStringLiteral("org.freedesktop.Secret.Item.Attributes");
const QString CollectionLabel = QStringLiteral("Tresk");
// In the Secret Service protocol the path "/" in a prompt's place means that the call is complete
// and the client has no prompt to run.
const QDBusObjectPath NoPrompt(QStringLiteral("/"));

// A client that never finishes opening sessions must not grow Tresk without end.
constexpr size_t MaxSessions = 1024;
// How long a read of a locked item waits for the person to unlock.
constexpr int UnlockWaitMs = 120 * 1000;

// These texts only describe the interfaces to clients that introspect. Calls are routed by handle
// and the methods under it, so a changed signature has to be changed both here and where the reply
// is built.
const char IntrospectService[] = R"xml(<interface name="org.freedesktop.Secret.Service">
<method name="OpenSession"><arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/><arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/></method>
<method name="CreateCollection"><arg name="properties" type="a{sv}" direction="in"/><arg name="alias" type="s" direction="in"/><arg name="collection" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/></method>
<method name="SearchItems"><arg name="attributes" type="a{ss}" direction="in"/><arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/></method>
<method name="Unlock"><arg name="objects" type="ao" direction="in"/><arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/></method>
<method name="Lock"><arg name="objects" type="ao" direction="in"/><arg name="locked" type="ao" direction="out"/><arg name="Prompt" type="o" direction="out"/></method>
<method name="GetSecrets"><arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/><arg name="secrets" type="a{o(oayays)}" direction="out"/></method>
<method name="ReadAlias"><arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/></method>
<method name="SetAlias"><arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="in"/></method>
<property name="Collections" type="ao" access="read"/>
<signal name="CollectionCreated"><arg name="collection" type="o"/></signal>
<signal name="CollectionDeleted"><arg name="collection" type="o"/></signal>
<signal name="CollectionChanged"><arg name="collection" type="o"/></signal>
</interface>
)xml";
const char IntrospectCollection[] = R"xml(<interface name="org.freedesktop.Secret.Collection">
<method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
<method name="SearchItems"><arg name="attributes" type="a{ss}" direction="in"/><arg name="results" type="ao" direction="out"/></method>
<method name="CreateItem"><arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/><arg name="replace" type="b" direction="in"/><arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/></method>
<property name="Items" type="ao" access="read"/>
<property name="Label" type="s" access="readwrite"/>
<property name="Locked" type="b" access="read"/>
<property name="Created" type="t" access="read"/>
<property name="Modified" type="t" access="read"/>
<signal name="ItemCreated"><arg name="item" type="o"/></signal>
<signal name="ItemDeleted"><arg name="item" type="o"/></signal>
<signal name="ItemChanged"><arg name="item" type="o"/></signal>
</interface>
)xml";
const char IntrospectItem[] = R"xml(<interface name="org.freedesktop.Secret.Item">
<method name="Delete"><arg name="Prompt" type="o" direction="out"/></method>
<method name="GetSecret"><arg name="session" type="o" direction="in"/><arg name="secret" type="(oayays)" direction="out"/></method>
<method name="SetSecret"><arg name="secret" type="(oayays)" direction="in"/></method>
<property name="Locked" type="b" access="read"/>
<property name="Attributes" type="a{ss}" access="readwrite"/>
<property name="Label" type="s" access="readwrite"/>
<property name="Type" type="s" access="readwrite"/>
<property name="Created" type="t" access="read"/>
<property name="Modified" type="t" access="read"/>
</interface>
)xml";
const char IntrospectSession[] =
    R"xml(<interface name="org.freedesktop.Secret.Session"><method name="Close"/></interface>
)xml";
const char IntrospectPrompt[] = R"xml(<interface name="org.freedesktop.Secret.Prompt">
<method name="Prompt"><arg name="window-id" type="s" direction="in"/></method>
<method name="Dismiss"/>
<signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
</interface>
)xml";
// Put in front of the service, collection and item descriptions by introspect. Sessions and
// prompts go without it, as handle answers no property calls on their paths.
const char IntrospectProperties[] = R"xml(<interface name="org.freedesktop.DBus.Properties">
<method name="Get"><arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/><arg name="value" type="v" direction="out"/></method>
<method name="GetAll"><arg name="interface" type="s" direction="in"/><arg name="properties" type="a{sv}" direction="out"/></method>
<method name="Set"><arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/><arg name="value" type="v" direction="in"/></method>
<signal name="PropertiesChanged"><arg name="interface" type="s"/><arg name="changed" type="a{sv}"/><arg name="invalidated" type="as"/></signal>
</interface>
)xml";

// Qt can marshal these types only after they are registered. The Provider constructor calls this,
// so it has happened before start puts an object on the bus.
void registerTypes()
{
    // A static local is initialised once per process, so further Providers skip the registration.
    static const bool done = [] {
        qDBusRegisterMetaType<WireSecret>();
        qDBusRegisterMetaType<StringMap>();
        qDBusRegisterMetaType<SecretMap>();
        qDBusRegisterMetaType<QList<QDBusObjectPath>>();
        return true;
    }();
    (void)done;
}

// Turns a message argument into T, whichever way Qt delivered it. Simple types such as a string or
// an object path arrive as themselves, while maps, structs and the like arrive as a QDBusArgument
// still to be read. An argument of an unfitting plain type yields a default T, such as an empty
// map, not an error.
template <typename T>
T argAs(const QVariant& v)
{
    if (v.canConvert<QDBusArgument>() && v.userType() == qMetaTypeId<QDBusArgument>())
        return qdbus_cast<T>(v.value<QDBusArgument>());
    return v.value<T>();
}

// Takes off one layer of D-Bus variant: a QDBusVariant holding a string becomes a QVariant holding
// that string. A value without the layer passes through unchanged, so callers need not check
// first.
QVariant variantOf(const QVariant& v)
{
    if (v.userType() == qMetaTypeId<QDBusVariant>())
        return v.value<QDBusVariant>().variant();
    return v;
}

QList<QDBusObjectPath> pathsOf(const QStringList& paths)
{
    QList<QDBusObjectPath> out;
    for (const QString& p : paths)
        out << QDBusObjectPath(p);
    return out;
}

// The item ids the bus sees are the identities in hex: stable across restarts and devices.
QString idOf(const QByteArray& uuid)
{
    return QString::fromLatin1(uuid.toHex());
}

// The stored times are in milliseconds and the protocol's in seconds: 1999 gives 1. A negative
// time becomes 0, because the cast to an unsigned type would otherwise turn it into a huge date.
qulonglong seconds(qint64 ms)
{
    return qulonglong(std::max<qint64>(0, ms / 1000));
}

// Makes the index entry for one attribute: HMAC-SHA256 over name, a zero byte and value, in
// base64. writeIndex and searchIndex must both use this with the same key, since a match is plain
// equality of the results.
QByteArray hashPair(const QByteArray& key, const QString& name, const QString& value)
{
    // The zero byte keeps the border between name and value: without it "ab" with "c" and "a" with
    // "bc" would both hash as "abc".
    const QByteArray pair = name.toUtf8() + '\0' + value.toUtf8();
    // SHA-256 gives 32 bytes, so the digest fills this buffer exactly and len comes back as 32.
    unsigned char out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char*>(pair.constData()),
         size_t(pair.size()), out, &len);
    return QByteArray(reinterpret_cast<const char*>(out), int(len)).toBase64();
}

} // namespace

// The one object that answers every path below /org/freedesktop/secrets.
class Bus : public QDBusVirtualObject {
public:
    explicit Bus(Provider& p) : m_p(p) {}
    QString introspect(const QString& path) const override { return m_p.introspect(path); }
    // Returning false leaves the message to Qt, which answers the client with an error of its own.
    // True means that Provider has replied or will reply later.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override { return m_p.handle(message); }

private:
    // A plain reference is enough, as the Provider creates the Bus in start and owns it through
    // m_object.
    Provider& m_p;
};

Provider::Provider(Keeper& keeper, const QDBusConnection& bus, const QString& indexPath, QObject* parent)
    : QObject(parent), m_keeper(keeper), m_bus(bus), m_indexPath(indexPath)
{
    registerTypes();
}

// m_object is set only while the registration stands, so a Provider that was not started, or
// failed to start, gives nothing back here. The Bus is still alive during this body, because
// members are destroyed after it.
Provider::~Provider()
{
    if (m_object) {
        m_bus.unregisterObject(Root, QDBusConnection::UnregisterTree);
        m_bus.unregisterService(QString::fromLatin1(ServiceName));
    }
}

// Goes on the bus in two steps, object first and name second, so that a client which sees the name
// appear finds something answering behind it. On failure it undoes what it did, leaves the reason
// in m_error and returns false.
bool Provider::start(bool replace)
{
    // This comes first because the steps below use m_bus.interface(), which is null on a
    // connection that is not open.
    if (!m_bus.isConnected()) {
        m_error = QStringLiteral("there is no session bus to offer the Secret Service on");
        return false;
    }
    m_object = std::make_unique<Bus>(*this);
    if (!m_bus.registerVirtualObject(Root, m_object.get(), QDBusConnection::SubPath)) {
        m_object.reset();
        m_error = QStringLiteral("another object already answers at %1 on this connection").arg(Root);
        return false;
    }
    // With replace the name is taken from its present owner, which works only if that owner
    // allowed it. Without it the call fails at once instead of queueing. AllowReplacement lets
    // another program take the name from Tresk in the same way later.
    auto reply = m_bus.interface()->registerService(QString::fromLatin1(ServiceName),
                                                    replace ? QDBusConnectionInterface::ReplaceExistingService
                                                            : QDBusConnectionInterface::DontQueueService,
                                                    QDBusConnectionInterface::AllowReplacement);
    // A call that succeeded can still report that the name was not obtained, so both the reply and
    // its value are checked. The object is withdrawn again, which also keeps the destructor from
    // releasing a name that was not gained.
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        m_bus.unregisterObject(Root, QDBusConnection::UnregisterTree);
        m_object.reset();
        m_error = QStringLiteral("another program keeps the name %1").arg(QString::fromLatin1(ServiceName));
        return false;
    }
    // When the vault is already open, no later unlock would trigger this work, so it is done here:
    // the index is written and the collection announced as unlocked.
    if (m_keeper.connection())
        unlocked();
    return true;
}

// The one test for locked or unlocked used by the request handlers: null means locked. The
// database is opened at the first call after an unlock and kept until locked() drops it. The
// Provider owns it, so callers must not hold the pointer across a lock.
store::Database* Provider::vault()
{
    if (m_db)
        return m_db.get();
    const std::optional<store::ConnectionSettings> c = m_keeper.connection();
    if (!c)
        return nullptr;
    m_db = store::Database::open(*c);
    return m_db.get();
}

// Closes the database and tells clients. The keeper must already have stopped handing out its
// connection by then, or the next call of vault() would simply open the database again.
void Provider::locked()
{
    // Sessions stay: their keys guard only the way to the client, and long-running clients (browsers)
    // keep theirs across a lock, as with other keyrings.
    m_db.reset();
    emitSignal(CollectionPath, PropertiesIface, QStringLiteral("PropertiesChanged"),
               {CollectionIface, QVariantMap{{QStringLiteral("Locked"), true}}, QStringList()});
}

// Catches up on what waited for the password, in order: the index, the signal to clients, the
// prompts being shown, and last the calls held back by waitForUnlock.
void Provider::unlocked()
{
    try {
        if (vault())
            writeIndex();
    } catch (const core::Error&) {
        // The index is for a locked Tresk's answers; a vault that cannot be read says so at the next call.
    }
    emitSignal(CollectionPath, PropertiesIface, QStringLiteral("PropertiesChanged"),
               {CollectionIface, QVariantMap{{QStringLiteral("Locked"), false}}, QStringList()});
    // The map is emptied into a local one first, so callbacks may touch m_prompts without
    // disturbing the loop. Prompts the client has not started yet go back in: their Completed
    // signal would come before the client asked for it. They finish in prompt() instead, as soon
    // as Prompt is called.
    std::map<QString, Prompt> prompts;
    prompts.swap(m_prompts);
    for (auto& [path, p] : prompts)
        if (p.shown && p.onUnlock)
            p.onUnlock(false, path);
        else
            m_prompts.emplace(path, std::move(p));
    // Swapped out for the same reason. A repeated call that finds the vault locked once more adds
    // itself to m_afterUnlock, which would break a loop running over that same vector.
    std::vector<std::function<void()>> waiting;
    waiting.swap(m_afterUnlock);
    for (auto& w : waiting)
        w();
}

// Gives -1 while locked, so that a caller can tell a locked vault from an empty one, which gives
// 0.
int Provider::itemCount()
{
    store::Database* db = vault();
    return db ? int(SecretItems(*db).all().size()) : -1;
}

// Asks the bus for the process behind the message's sender, then reads the /proc link to its
// program file. Where either step fails, executable stays empty, and getSecrets does not take an
// empty one for an item's creator.
Caller Provider::callerOf(const QDBusMessage& m) const
{
    Caller c;
    const auto pid = m_bus.interface()->servicePid(m.service());
    if (pid.isValid()) {
        c.pid = pid.value();
        c.executable = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(c.pid));
    }
    return c;
}

// Builds paths below the real collection, not below an alias, so an item has the same path in
// replies and signals however the client reached it.
QString Provider::itemPath(const QByteArray& uuid) const
{
    return CollectionPath + QLatin1Char('/') + idOf(uuid);
}

bool Provider::isCollectionPath(const QString& path) const
{
    return path == CollectionPath || path == AliasPrefix + QLatin1String("default")
           || path == AliasPrefix + QLatin1String("login");
}

// The reverse of itemPath, which also accepts items named below an alias. It checks the form
// alone: a result says that the path could be an item's, not that the item exists.
std::optional<QByteArray> Provider::uuidOfPath(const QString& path) const
{
    for (const QString& base :
         {CollectionPath, AliasPrefix + QLatin1String("default"), AliasPrefix + QLatin1String("login")}) {
        if (!path.startsWith(base + QLatin1Char('/')))
            continue;
        // What follows the slash must be 32 characters, the hex form of a 16-byte identity. This
        // also turns away deeper paths of another length.
        const QString id = path.mid(base.size() + 1);
        if (id.size() != 32)
            return std::nullopt;
        // fromHex skips characters that are not hex and accepts capitals, so the result is turned
        // back into text and compared. An id with "AB" decodes well but comes back as "ab" and is
        // refused, which leaves one spelling per identity.
        const QByteArray uuid = QByteArray::fromHex(id.toLatin1());
        if (uuid.size() != 16 || idOf(uuid) != id)
            return std::nullopt;
        return uuid;
    }
    return std::nullopt;
}

void Provider::reply(const QDBusMessage& m, const QVariantList& out)
{
    m_bus.send(m.createReply(out));
}

void Provider::fail(const QDBusMessage& m, const QString& name, const QString& text)
{
    m_bus.send(m.createErrorReply(name, text));
}

// Without a registered object nothing is sent, so locked() and unlocked() may be called before
// start or after it failed.
void Provider::emitSignal(const QString& path, const QString& iface, const QString& name, const QVariantList& args)
{
    if (!m_object)
        return;
    QDBusMessage s = QDBusMessage::createSignal(path, iface, name);
    s.setArguments(args);
    m_bus.send(s);
}

// An empty string says that nothing lives at the path. An item path is described from its form
// alone, whether or not the vault holds such an item, so this works while locked too.
QString Provider::introspect(const QString& path) const
{
    QString xml = QString::fromLatin1(IntrospectProperties);
    if (path == Root)
        return xml + QString::fromLatin1(IntrospectService)
               + QStringLiteral("<node name=\"collection\"/><node name=\"aliases\"/>");
    if (isCollectionPath(path))
        return xml + QString::fromLatin1(IntrospectCollection);
    if (uuidOfPath(path))
        return xml + QString::fromLatin1(IntrospectItem);
    if (path.startsWith(SessionPrefix))
        return QString::fromLatin1(IntrospectSession);
    if (path.startsWith(PromptPrefix))
        return QString::fromLatin1(IntrospectPrompt);
    // The two paths in between answer no methods; they exist so that a browser of the bus can walk
    // down from the root to the collection and the aliases.
    if (path == Root + QLatin1String("/collection"))
        return QStringLiteral("<node name=\"tresk\"/>");
    if (path == Root + QLatin1String("/aliases"))
        return QStringLiteral("<node name=\"default\"/><node name=\"login\"/>");
    return QString();
}

// The entry for each message to the subtree, routed by path first and by method name later. A
// core::Error thrown on the way becomes an error reply, so the client gets an answer. Work that
// runs after this returns is outside the try block, so waitForUnlock has a catch of its own.
bool Provider::handle(const QDBusMessage& m)
{
    if (m.type() != QDBusMessage::MethodCallMessage)
        return false;
    const QString path = m.path();
    try {
        // Property calls are sorted out first because they share their paths with the other
        // interfaces. The path decides which interface's properties are meant.
        if (m.interface() == PropertiesIface) {
            if (path == Root)
                properties(m, ServiceIface, {});
            else if (isCollectionPath(path))
                properties(m, CollectionIface, {});
            else if (auto uuid = uuidOfPath(path))
                properties(m, ItemIface, *uuid);
            else
                return false;
            return true;
        }
        // From here the interface name is not looked at: D-Bus lets a caller leave it out, and the
        // method names at one path suffice to tell the calls apart.
        if (path == Root)
            service(m);
        else if (isCollectionPath(path))
            collection(m);
        else if (auto uuid = uuidOfPath(path))
            item(m, *uuid);
        else if (path.startsWith(SessionPrefix))
            session(m, path);
        else if (path.startsWith(PromptPrefix))
            prompt(m, path);
        else
            return false;
    } catch (const core::Error& e) {
        fail(m, ErrorFailed, e.text());
    }
    return true;
}

// Each branch checks the method's name and its number of arguments before it reads them by index.
// A call that fits none falls through to the UnknownMethod reply at the end.
void Provider::service(const QDBusMessage& m)
{
    const QString method = m.member();
    const QVariantList in = m.arguments();
    if (method == QLatin1String("OpenSession") && in.size() == 2) {
        // The count covers the sessions of all clients together: with 1024 open, the next one is
        // refused before any key work is done.
        if (m_sessions.size() >= MaxSessions)
            return fail(m, ErrorFailed, QStringLiteral("Too many open sessions."));
        const QVariant input = variantOf(in[1]);
        QByteArray output;
        // Input that is not a byte array is passed on as empty bytes. A null result means that no
        // session can be made from this algorithm and input, and output holds what the client
        // needs to finish its side.
        auto transfer = Transfer::open(
            in[0].toString(), input.userType() == QMetaType::QByteArray ? input.toByteArray() : QByteArray(), output);
        if (!transfer)
            return fail(m, ErrorNotSupported,
                        QStringLiteral("Tresk does not offer the algorithm \"%1\".").arg(in[0].toString()));
        // The counter goes up and is not reused on Close, so an old path does not come to mean
        // somebody else's session.
        const QString path = SessionPrefix + QString::number(m_nextSession++);
        // The reply's variant differs in type: an empty string for "plain", which has no key
        // exchange, and a byte array otherwise.
        const bool plain = in[0].toString() == QLatin1String("plain");
        // The sender's bus name is kept as the owner. Later uses of the path are compared with it,
        // so the session serves only the connection that opened it.
        m_sessions[path] = Session{m.service(), std::move(transfer)};
        return reply(m, {QVariant::fromValue(QDBusVariant(plain ? QVariant(QString()) : QVariant(output))),
                         QVariant::fromValue(QDBusObjectPath(path))});
    }
    if (method == QLatin1String("SearchItems") && in.size() == 1) {
        const StringMap wanted = argAs<StringMap>(in[0]);
        // One of the two lists stays empty, since the items share a single lock: all matches are
        // unlocked when the vault is open and locked when they come from the index.
        QStringList unlocked, lockedPaths;
        if (store::Database* db = vault()) {
            for (const Item& i : SecretItems(*db).search(wanted))
                unlocked << itemPath(i.uuid);
        } else {
            for (const QByteArray& uuid : searchIndex(wanted))
                lockedPaths << itemPath(uuid);
        }
        return reply(m, {QVariant::fromValue(pathsOf(unlocked)), QVariant::fromValue(pathsOf(lockedPaths))});
    }
    if (method == QLatin1String("Unlock") && in.size() == 1) {
        const QList<QDBusObjectPath> objects = argAs<QList<QDBusObjectPath>>(in[0]);
        // Paths that cannot be ours are dropped without an error, and the reply names the ones
        // that remain.
        QStringList ours;
        for (const QDBusObjectPath& o : objects)
            if (isCollectionPath(o.path()) || uuidOfPath(o.path()))
                ours << o.path();
        if (vault())
            return reply(m, {QVariant::fromValue(pathsOf(ours)), QVariant::fromValue(NoPrompt)});
        // The callback runs at the end of the prompt, perhaps long after this call, so it keeps
        // its own copy of the paths. Completed then carries those paths, or an empty list if the
        // prompt was dismissed.
        const QString p = newPrompt([this, ours](bool dismissed, const QString& promptPath) {
            emitSignal(promptPath, PromptIface, QStringLiteral("Completed"),
                       {dismissed, QVariant::fromValue(
                                       QDBusVariant(QVariant::fromValue(pathsOf(dismissed ? QStringList() : ours))))});
        });
        // Nothing is unlocked yet, so the list is empty and the client gets a prompt path. The
        // password is not asked for until the client calls Prompt on it.
        return reply(m, {QVariant::fromValue(QList<QDBusObjectPath>()), QVariant::fromValue(QDBusObjectPath(p))});
    }
    if (method == QLatin1String("Lock") && in.size() == 1) {
        const QList<QDBusObjectPath> objects = argAs<QList<QDBusObjectPath>>(in[0]);
        QStringList ours;
        for (const QDBusObjectPath& o : objects)
            if (isCollectionPath(o.path()) || uuidOfPath(o.path()))
                ours << o.path();
        // There is no lock for a single item: the path of one is enough to request a lock of the
        // whole vault, while a list with nothing of ours requests nothing.
        if (!ours.isEmpty())
            m_keeper.lockRequested();
        return reply(m, {QVariant::fromValue(pathsOf(ours)), QVariant::fromValue(NoPrompt)});
    }
    if (method == QLatin1String("GetSecrets") && in.size() == 2) {
        QList<QByteArray> uuids;
        for (const QDBusObjectPath& o : argAs<QList<QDBusObjectPath>>(in[0]))
            if (auto uuid = uuidOfPath(o.path()))
                uuids << *uuid;
        // With single set to false, items that are missing or not allowed are left out of the
        // answer instead of failing the whole call.
        return getSecrets(m, uuids, argAs<QDBusObjectPath>(in[1]).path(), false);
    }
    if (method == QLatin1String("ReadAlias") && in.size() == 1) {
        const QString alias = in[0].toString();
        const bool known = alias == QLatin1String("default") || alias == QLatin1String("login");
        // An unknown alias is no error in the protocol; the path "/" says that it names no
        // collection.
        return reply(m, {QVariant::fromValue(QDBusObjectPath(known ? CollectionPath : QStringLiteral("/")))});
    }
    if (method == QLatin1String("SetAlias") && in.size() == 2) {
        // Every alias names the one collection; pointing one elsewhere is refused.
        if (!isCollectionPath(argAs<QDBusObjectPath>(in[1]).path()))
            return fail(m, ErrorNotSupported, QStringLiteral("Tresk keeps one collection; every alias names it."));
        return reply(m, {});
    }
    if (method == QLatin1String("CreateCollection") && in.size() == 2) {
        // A program asking for a collection of its own gets the vault's: no second vault appears.
        return reply(m, {QVariant::fromValue(QDBusObjectPath(CollectionPath)), QVariant::fromValue(NoPrompt)});
    }
    fail(m, ErrorUnknownMethod, QStringLiteral("No method %1 with these arguments.").arg(method));
}

void Provider::collection(const QDBusMessage& m)
{
    const QString method = m.member();
    const QVariantList in = m.arguments();
    if (method == QLatin1String("SearchItems") && in.size() == 1) {
        const StringMap wanted = argAs<StringMap>(in[0]);
        QStringList found;
        if (store::Database* db = vault()) {
            for (const Item& i : SecretItems(*db).search(wanted))
                found << itemPath(i.uuid);
        } else {
            for (const QByteArray& uuid : searchIndex(wanted))
                found << itemPath(uuid);
        }
        return reply(m, {QVariant::fromValue(pathsOf(found))});
    }
    if (method == QLatin1String("CreateItem") && in.size() == 3) {
        // Tested before anything is read from the message. While locked the whole call is put
        // aside and run again from the top after the unlock, session check included, because the
        // session may be gone by then.
        store::Database* db = vault();
        if (!db)
            return waitForUnlock(m, [this, m] { collection(m); });
        const QVariantMap props = argAs<QVariantMap>(in[0]);
        const WireSecret secret = argAs<WireSecret>(in[1]);
        const bool replace = in[2].toBool();
        auto s = m_sessions.find(secret.session.path());
        // The session must exist, belong to this very sender and have its transfer. The three
        // cases get the same answer, so a client does not learn of other clients' sessions.
        if (s == m_sessions.end() || s->second.owner != m.service() || !s->second.transfer)
            return fail(m, ErrorNoSession, QStringLiteral("The session is not open."));
        QByteArray value;
        if (!s->second.transfer->unseal(secret.parameters, secret.value, value))
            return fail(m, ErrorInvalidArgs, QStringLiteral("The secret does not open with this session's key."));
        const QString label = variantOf(props.value(LabelProperty)).toString();
        const StringMap attributes = argAs<StringMap>(variantOf(props.value(AttributesProperty)));
        // getSecrets finds the reading program in the same way and compares it with the item's
        // creator, so the two lookups have to stay alike.
        const Caller caller = callerOf(m);
        Item made;
        // The plain value has to be wiped whether create succeeds or throws. After the wipe the
        // error goes on up to handle, which turns it into the reply.
        try {
            made = SecretItems(*db).create(label, attributes, value, secret.contentType, replace, caller.executable);
        } catch (...) {
            core::wipe(value);
            throw;
        }
        core::wipe(value);
        // Written before the reply, so that a client which has its answer can also find the item
        // after a lock.
        writeIndex();
        reply(m, {QVariant::fromValue(QDBusObjectPath(itemPath(made.uuid))), QVariant::fromValue(NoPrompt)});
        emitSignal(CollectionPath, CollectionIface, QStringLiteral("ItemCreated"),
                   {QVariant::fromValue(QDBusObjectPath(itemPath(made.uuid)))});
        return;
    }
    if (method == QLatin1String("Delete") && in.isEmpty())
        return fail(m, ErrorNotSupported,
                    QStringLiteral("Tresk's collection is the vault; it is not deleted over the bus."));
    fail(m, ErrorUnknownMethod, QStringLiteral("No method %1 with these arguments.").arg(method));
}

// GetSecret is taken out first because it can wait for an unlock. The other methods here fail with
// IsLocked straight away, and with NoSuchObject if the item is gone, before their names are even
// looked at.
void Provider::item(const QDBusMessage& m, const QByteArray& uuid)
{
    const QString method = m.member();
    const QVariantList in = m.arguments();
    if (method == QLatin1String("GetSecret") && in.size() == 1)
        return getSecrets(m, {uuid}, argAs<QDBusObjectPath>(in[0]).path(), true);
    store::Database* db = vault();
    if (!db)
        return fail(m, ErrorIsLocked, QStringLiteral("Tresk is locked."));
    SecretItems items(*db);
    const std::optional<Item> found = items.find(uuid);
    if (!found)
        return fail(m, ErrorNoSuchObject, QStringLiteral("No such secret."));
    if (method == QLatin1String("SetSecret") && in.size() == 1) {
        const WireSecret secret = argAs<WireSecret>(in[0]);
        auto s = m_sessions.find(secret.session.path());
        if (s == m_sessions.end() || s->second.owner != m.service() || !s->second.transfer)
            return fail(m, ErrorNoSession, QStringLiteral("The session is not open."));
        QByteArray value;
        if (!s->second.transfer->unseal(secret.parameters, secret.value, value))
            return fail(m, ErrorInvalidArgs, QStringLiteral("The secret does not open with this session's key."));
        // No writeIndex follows, unlike in Delete: the index holds ids and hashed attributes, and
        // a new value changes neither.
        items.setSecret(uuid, value, secret.contentType);
        core::wipe(value);
        reply(m, {});
        emitSignal(CollectionPath, CollectionIface, QStringLiteral("ItemChanged"),
                   {QVariant::fromValue(QDBusObjectPath(itemPath(uuid)))});
        return;
    }
    if (method == QLatin1String("Delete") && in.isEmpty()) {
        items.remove(uuid);
        // Rewrites the index without the item, or a search while locked would go on offering its
        // path.
        writeIndex();
        reply(m, {QVariant::fromValue(NoPrompt)});
        emitSignal(CollectionPath, CollectionIface, QStringLiteral("ItemDeleted"),
                   {QVariant::fromValue(QDBusObjectPath(itemPath(uuid)))});
        return;
    }
    fail(m, ErrorUnknownMethod, QStringLiteral("No method %1 with these arguments.").arg(method));
}

// Answered after the unlock, within the client's wait: a program that reads or stores without
// unlocking first (as browsers do) is not left with an error.
void Provider::waitForUnlock(const QDBusMessage& m, std::function<void()> again)
{
    // Tells Qt that the answer is sent later. The callbacks below hold copies of the message,
    // which is all that is needed to reply to it.
    m.setDelayedReply(true);
    // Shared by the unlock callback and the timer. Whichever runs first clears it and the other
    // then does nothing, so the client does not get two replies. After a timeout the callback
    // stays in m_afterUnlock until the next unlock and returns at its first test.
    auto waiting = std::make_shared<bool>(true);
    m_afterUnlock.push_back([this, m, again = std::move(again), waiting] {
        if (!*waiting)
            return;
        *waiting = false;
        // This runs from unlocked(), not from handle, so errors are turned into a reply here.
        // Letting one out would also stop the calls waiting behind it.
        try {
            again();
        } catch (const core::Error& e) {
            fail(m, ErrorFailed, e.text());
        }
    });
    // Having this as the context object cancels the timer if the Provider is destroyed first.
    QTimer::singleShot(UnlockWaitMs, this, [this, m, waiting] {
        if (*waiting) {
            *waiting = false;
            fail(m, ErrorIsLocked, QStringLiteral("Tresk is locked."));
        }
    });
    // Comes last, so that the callback is already in place should the unlock happen during this
    // call.
    m_keeper.askForPassword();
}

// Serves both GetSecret and GetSecrets. It finds the items, collects a yes or no for each of them,
// and sends one reply when the last answer is in. The single flag chooses the reply's form and
// turns a missing or refused item into an error.
void Provider::getSecrets(const QDBusMessage& m, const QList<QByteArray>& uuids, const QString& sessionId, bool single)
{
    // Checked before the vault, so that a wrong session fails at once and nobody is asked for a
    // password on its behalf.
    auto s = m_sessions.find(sessionId);
    if (s == m_sessions.end() || s->second.owner != m.service())
        return fail(m, ErrorNoSession, QStringLiteral("The session is not open."));
    store::Database* db = vault();
    if (!db)
        return waitForUnlock(m, [this, m, uuids, sessionId, single] { getSecrets(m, uuids, sessionId, single); });
    SecretItems items(*db);
    std::vector<Item> wanted;
    for (const QByteArray& uuid : uuids)
        if (auto found = items.find(uuid))
            wanted.push_back(*found);
    if (single && wanted.empty())
        return fail(m, ErrorNoSuchObject, QStringLiteral("No such secret."));
    const Caller caller = callerOf(m);

    // Each item another program made is the person's to allow; the answers may come later.
    struct Pending {
        std::vector<Item> items;
        std::vector<bool> allowed;
        size_t open = 0;
    };
    // Shared by the answer callbacks and finish, since the answers may arrive after this method
    // has returned.
    auto pending = std::make_shared<Pending>();
    pending->items = wanted;
    pending->allowed.assign(wanted.size(), false);
    // Set to the full number before the first question. With three items, two immediate answers
    // leave 1 open, so finish cannot run before the third has been dealt with.
    pending->open = wanted.size();
    m.setDelayedReply(true);
    // Holds the session's path and not the iterator found above. While the person decides, the
    // session may be closed or the vault locked, so both are looked up again.
    auto finish = [this, m, sessionId, single, pending] {
        auto session = m_sessions.find(sessionId);
        store::Database* vaultNow = vault();
        if (session == m_sessions.end() || !session->second.transfer || !vaultNow)
            return fail(m, ErrorIsLocked, QStringLiteral("Tresk was locked before the secret could be given."));
        SecretItems now(*vaultNow);
        SecretMap out;
        for (size_t i = 0; i < pending->items.size(); ++i) {
            if (!pending->allowed[i])
                continue;
            // The value is read from the vault only after consent, sealed for this session and
            // wiped at once, so no plain copy waits while a question is open.
            QByteArray value = now.secret(pending->items[i].uuid);
            WireSecret w;
            w.session = QDBusObjectPath(sessionId);
            w.contentType = pending->items[i].contentType;
            session->second.transfer->seal(value, w.parameters, w.value);
            core::wipe(value);
            out.insert(QDBusObjectPath(itemPath(pending->items[i].uuid)), w);
        }
        // GetSecret's reply is one struct and GetSecrets' a map from item path to struct. For the
        // map, a refused item is simply absent.
        if (single) {
            if (out.isEmpty())
                return fail(m, ErrorAccessDenied,
                            QStringLiteral("The person did not allow this program to read that secret."));
            return reply(m, {QVariant::fromValue(out.first())});
        }
        reply(m, {QVariant::fromValue(out)});
    };
    // With no items there is no answer to wait for, and finish would not be called at all. The
    // client gets an empty map.
    if (wanted.empty())
        return finish();
    for (size_t i = 0; i < wanted.size(); ++i) {
        // Must be called exactly once per item. A second call would lower the count again and
        // could send the reply while another question is still open.
        auto answer = [pending, i, finish](bool allowed) {
            pending->allowed[i] = allowed;
            if (--pending->open == 0)
                finish();
        };
        // The test for an empty creator matters: a caller whose program cannot be determined has
        // an empty executable too, and the two would compare as equal.
        if (!wanted[i].creator.isEmpty() && wanted[i].creator == caller.executable)
            answer(true); // a program reads what it made without a question
        else
            m_keeper.mayRead(caller, wanted[i], answer);
    }
}

// Another client's session gets the same answer as one that does not exist.
void Provider::session(const QDBusMessage& m, const QString& id)
{
    auto s = m_sessions.find(id);
    if (s == m_sessions.end() || s->second.owner != m.service())
        return fail(m, ErrorNoSuchObject, QStringLiteral("No such session."));
    if (m.member() == QLatin1String("Close")) {
        // Destroys the session's transfer along with it. A read still waiting for consent finds
        // the session gone in finish and ends with an error.
        m_sessions.erase(s);
        return reply(m, {});
    }
    fail(m, ErrorUnknownMethod, QStringLiteral("No method %1.").arg(m.member()));
}

// Registers a prompt that is not shown yet. The callback gets true for a dismissal and false for
// an unlock, plus the prompt's path, from which the Completed signal has to come.
QString Provider::newPrompt(std::function<void(bool, const QString&)> onUnlock)
{
    const QString path = PromptPrefix + QString::number(m_nextPrompt++);
    m_prompts[path] = Prompt{std::move(onUnlock), false};
    return path;
}

// A prompt ends in one of three ways: here at once if the vault is open by now, later in
// unlocked(), or through Dismiss. In each case the entry leaves the map before its callback runs,
// so Completed is sent once.
void Provider::prompt(const QDBusMessage& m, const QString& id)
{
    auto p = m_prompts.find(id);
    if (p == m_prompts.end())
        return fail(m, ErrorNoSuchObject, QStringLiteral("No such prompt."));
    if (m.member() == QLatin1String("Prompt")) {
        // Sent first, so that the client has the method's answer before the Completed signal
        // follows.
        reply(m, {});
        if (vault()) {
            // Moved out before the erase, which would destroy the callback together with the
            // entry.
            auto done = std::move(p->second.onUnlock);
            m_prompts.erase(p);
            if (done)
                done(false, id);
            return;
        }
        // Marks the prompt for unlocked() to finish. It is set before the password is asked for,
        // so an unlock during that call is not missed, and the entry stays in the map so that
        // Dismiss can still find it.
        p->second.shown = true;
        m_keeper.askForPassword();
        return;
    }
    if (m.member() == QLatin1String("Dismiss")) {
        // Dismissing works whether or not the prompt was shown. The true passed on makes the
        // Unlock callback report an empty list.
        auto done = std::move(p->second.onUnlock);
        m_prompts.erase(p);
        reply(m, {});
        if (done)
            done(true, id);
        return;
    }
    fail(m, ErrorUnknownMethod, QStringLiteral("No method %1.").arg(m.member()));
}

QVariantMap Provider::collectionProperties()
{
    QVariantMap p;
    QStringList items;
    // The collection has no time of its own, so the newest item's is used. It stays 0 for an empty
    // or locked vault.
    qint64 modified = 0;
    if (store::Database* db = vault()) {
        for (const Item& i : SecretItems(*db).all()) {
            items << itemPath(i.uuid);
            modified = std::max(modified, i.modified);
        }
    } else {
        // Empty search terms match each indexed item, so this lists what the index knows.
        for (const QByteArray& uuid : searchIndex({}))
            items << itemPath(uuid);
    }
    p.insert(QStringLiteral("Items"), QVariant::fromValue(pathsOf(items)));
    p.insert(QStringLiteral("Label"), CollectionLabel);
    // vault() above has already opened the database if it could, so this is true just when there
    // is neither an open database nor a connection to open one with.
    p.insert(QStringLiteral("Locked"), m_db == nullptr && !m_keeper.connection());
    p.insert(QStringLiteral("Created"), QVariant::fromValue(qulonglong(0)));
    p.insert(QStringLiteral("Modified"), QVariant::fromValue(seconds(modified)));
    return p;
}

// No value means that there is no such item, which properties() reports as NoSuchObject. While
// locked, the index decides whether the item exists.
std::optional<QVariantMap> Provider::itemProperties(const QByteArray& uuid)
{
    QVariantMap p;
    store::Database* db = vault();
    if (!db) {
        const QList<QByteArray> known = searchIndex({});
        if (!known.contains(uuid))
            return std::nullopt;
        // What a locked Tresk can say of an item without the vault.
        p.insert(QStringLiteral("Locked"), true);
        // Placeholders of the right types, so that a client reading all properties gets a complete
        // map and can tell from Locked why the fields are empty.
        p.insert(QStringLiteral("Label"), QString());
        p.insert(QStringLiteral("Attributes"), QVariant::fromValue(StringMap()));
        p.insert(QStringLiteral("Type"), QString());
        p.insert(QStringLiteral("Created"), QVariant::fromValue(qulonglong(0)));
        p.insert(QStringLiteral("Modified"), QVariant::fromValue(qulonglong(0)));
        return p;
    }
    const std::optional<Item> i = SecretItems(*db).find(uuid);
    if (!i)
        return std::nullopt;
    p.insert(QStringLiteral("Locked"), false);
    p.insert(QStringLiteral("Label"), i->label);
    // StringMap is the type registered with Qt D-Bus for a{ss}, so the attributes are put into
    // that form before they go into the variant.
    p.insert(QStringLiteral("Attributes"), QVariant::fromValue(StringMap(i->attributes)));
    p.insert(QStringLiteral("Type"), i->contentType);
    p.insert(QStringLiteral("Created"), QVariant::fromValue(seconds(i->created)));
    p.insert(QStringLiteral("Modified"), QVariant::fromValue(seconds(i->modified)));
    return p;
}

// Answers Get, GetAll and Set for the service, the collection and the items. handle has derived
// kind from the path; uuid is empty unless kind is ItemIface.
void Provider::properties(const QDBusMessage& m, const QString& kind, const QByteArray& uuid)
{
    const QVariantList in = m.arguments();
    // Called only once the interface name has been accepted, because collecting the collection's
    // properties reads through its items.
    auto all = [&]() -> std::optional<QVariantMap> {
        if (kind == ServiceIface)
            return QVariantMap{{QStringLiteral("Collections"), QVariant::fromValue(pathsOf({CollectionPath}))}};
        if (kind == CollectionIface)
            return collectionProperties();
        return itemProperties(uuid);
    };
    const QString method = m.member();
    if ((method == QLatin1String("Get") && in.size() == 2) || (method == QLatin1String("GetAll") && in.size() == 1)) {
        // An empty interface name is let through, as D-Bus allows a caller to leave it open. Any
        // other name must be the one that belongs to this path.
        if (!in[0].toString().isEmpty() && in[0].toString() != kind)
            return fail(m, ErrorInvalidArgs, QStringLiteral("No interface %1 here.").arg(in[0].toString()));
        const std::optional<QVariantMap> props = all();
        if (!props)
            return fail(m, ErrorNoSuchObject, QStringLiteral("No such secret."));
        if (method == QLatin1String("GetAll"))
            return reply(m, {QVariant::fromValue(*props)});
        if (!props->contains(in[1].toString()))
            return fail(m, ErrorInvalidArgs, QStringLiteral("No property %1.").arg(in[1].toString()));
        // Get declares its result as a variant, so the value needs the wrapper. In GetAll's a{sv}
        // map Qt wraps the values itself.
        return reply(m, {QVariant::fromValue(QDBusVariant(props->value(in[1].toString())))});
    }
    if (method == QLatin1String("Set") && in.size() == 3) {
        if (kind != ItemIface)
            return fail(m, ErrorNotSupported, QStringLiteral("That property is not changed over the bus."));
        store::Database* db = vault();
        if (!db)
            return fail(m, ErrorIsLocked, QStringLiteral("Tresk is locked."));
        SecretItems items(*db);
        if (!items.find(uuid))
            return fail(m, ErrorNoSuchObject, QStringLiteral("No such secret."));
        const QString name = in[1].toString();
        // Set's third argument is a variant on the wire and is unwrapped here; otherwise toString
        // would not find the text inside.
        const QVariant value = variantOf(in[2]);
        if (name == QLatin1String("Label"))
            items.setLabel(uuid, value.toString());
        else if (name == QLatin1String("Attributes")) {
            // A map inside a variant still arrives as a QDBusArgument, hence argAs. The index is
            // rewritten because it holds these attributes as hashes; a label is not in it and
            // needs no rewrite.
            items.setAttributes(uuid, argAs<StringMap>(value));
            writeIndex();
        } else
            return fail(m, ErrorNotSupported, QStringLiteral("The property %1 is not changed over the bus.").arg(name));
        reply(m, {});
        emitSignal(CollectionPath, CollectionIface, QStringLiteral("ItemChanged"),
                   {QVariant::fromValue(QDBusObjectPath(itemPath(uuid)))});
        return;
    }
    fail(m, ErrorUnknownMethod, QStringLiteral("No method %1 with these arguments.").arg(method));
}

// The index lets a locked Tresk say which items a search would find, without their values: each
// attribute pair is kept as an HMAC under a key of the index's own.
void Provider::writeIndex()
{
    store::Database* db = vault();
    if (!db || m_indexPath.isEmpty())
        return;
    QByteArray key;
    QFile existing(m_indexPath);
    // The key is carried over from the present file. At most 64 MiB are read; a longer file would
    // be cut off, fail to parse and so yield no key.
    if (existing.open(QIODevice::ReadOnly))
        key = QByteArray::fromBase64(QJsonDocument::fromJson(existing.read(64 * 1024 * 1024))
                                         .object()
                                         .value(QStringLiteral("key"))
                                         .toString()
                                         .toLatin1());
    // A missing, damaged or wrongly sized key is replaced by 32 random bytes. That needs no
    // conversion, since the hashes are all computed afresh below and stored together with the key
    // they were made with.
    if (key.size() != 32) {
        key.resize(32);
        randombytes_buf(key.data(), 32);
    }
    QJsonObject items;
    for (const Item& i : SecretItems(*db).all()) {
        QJsonArray hashes;
        for (auto it = i.attributes.cbegin(); it != i.attributes.cend(); ++it)
            hashes.append(QString::fromLatin1(hashPair(key, it.key(), it.value())));
        // An item without attributes is still entered, with an empty list, so that a locked Tresk
        // knows it exists.
        items.insert(idOf(i.uuid), hashes);
    }
    QJsonObject o{{QStringLiteral("format"), 1},
                  {QStringLiteral("key"), QString::fromLatin1(key.toBase64())},
                  {QStringLiteral("items"), items}};
    store::writeFileAtomically(m_indexPath, QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Finds the items that have at least the wanted attributes; further ones do not matter. Searching
// for user=ann also finds an item with user=ann and host=mail. A missing or unusable index gives
// an empty list, just like a search without matches.
QList<QByteArray> Provider::searchIndex(const Attributes& wanted) const
{
    QList<QByteArray> found;
    QFile f(m_indexPath);
    if (m_indexPath.isEmpty() || !f.open(QIODevice::ReadOnly))
        return found;
    const QJsonObject o = QJsonDocument::fromJson(f.read(64 * 1024 * 1024)).object();
    const QByteArray key = QByteArray::fromBase64(o.value(QStringLiteral("key")).toString().toLatin1());
    if (key.size() != 32)
        return found;
    // The index cannot be turned back into names and values, so the wanted pairs are hashed with
    // the file's own key and compared as hashes.
    QStringList needed;
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
        needed << QString::fromLatin1(hashPair(key, it.key(), it.value()));
    const QJsonObject items = o.value(QStringLiteral("items")).toObject();
    for (auto it = items.begin(); it != items.end(); ++it) {
        QStringList have;
        for (const QJsonValue& h : it.value().toArray())
            have << h.toString();
        // Stays true when nothing is needed, which is how an empty search returns the full list to
        // collectionProperties and itemProperties.
        bool all = true;
        for (const QString& n : needed)
            all = all && have.contains(n);
        // Keys in the file that do not decode to a 16-byte identity are passed over, as no valid
        // item path could be made from them.
        const QByteArray uuid = QByteArray::fromHex(it.key().toLatin1());
        if (all && uuid.size() == 16)
            found << uuid;
    }
    return found;
}

} // namespace secrets
