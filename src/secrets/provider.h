// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "items.h"

#include "store/settings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace store {
class Database;
}

namespace secrets {

class Transfer;
class Bus;

// Who called, as far as the bus tells: the process and its executable.
struct Caller {
    quint32 pid = 0;
    QString executable; // /proc/PID/exe; empty when it cannot be read
};

// What the provider needs of the running program.
class Keeper {
public:
    virtual ~Keeper() = default;
    // The open vault's connection; nothing while Tresk is locked.
    virtual std::optional<store::ConnectionSettings> connection() = 0;
    // A client wants what a locked Tresk holds: bring the password box forward.
    virtual void askForPassword() = 0;
    // A client asked to lock the collection.
    virtual void lockRequested() {}
    // Whether `caller` may read `item`, which another program made; may ask the person first.
    // `answer` is called once, later or at once.
    virtual void mayRead(const Caller& caller, const Item& item, std::function<void(bool)> answer) = 0;
};

// org.freedesktop.secrets on a session bus: one collection, the vault's, under the aliases
// "default" and "login"; items live in the vault's SecretItem table. While Tresk is locked a
// search still finds items through an index of keyed attribute hashes, and reports them locked.
class Provider : public QObject {
    Q_OBJECT
public:
    static constexpr char ServiceName[] = "org.freedesktop.secrets";

    Provider(Keeper& keeper, const QDBusConnection& bus, const QString& indexPath, QObject* parent = nullptr);
    ~Provider() override;

    // Registers the objects and asks for the name; with `replace` it takes the name from the
    // owner that allows it. False with errorText() when another program keeps the name.
    bool start(bool replace);
    QString errorText() const { return m_error; }

    // From the lock: drops the vault connection; clients waiting on a locked item keep waiting
    // until unlocked() or their time runs out.
    void locked();
    void unlocked();

    // The number of items the vault holds (while unlocked), for status.
    int itemCount();

private:
    friend class Bus;
    bool handle(const QDBusMessage& message);
    QString introspect(const QString& path) const;

    // One call, answered later when it waits for the person.
    void service(const QDBusMessage& m);
    void collection(const QDBusMessage& m);
    void item(const QDBusMessage& m, const QByteArray& uuid);
    void session(const QDBusMessage& m, const QString& id);
    void prompt(const QDBusMessage& m, const QString& id);
    void properties(const QDBusMessage& m, const QString& kind, const QByteArray& uuid);

    QVariantMap collectionProperties();
    std::optional<QVariantMap> itemProperties(const QByteArray& uuid);

    void reply(const QDBusMessage& m, const QVariantList& out);
    void fail(const QDBusMessage& m, const QString& name, const QString& text);
    void emitSignal(const QString& path, const QString& iface, const QString& name, const QVariantList& args);

    store::Database* vault(); // nothing while locked
    Caller callerOf(const QDBusMessage& m) const;
    QString itemPath(const QByteArray& uuid) const;
    std::optional<QByteArray> uuidOfPath(const QString& path) const;
    bool isCollectionPath(const QString& path) const;

    // Secrets for `uuids` in the caller's session, after the checks; answers `m` itself.
    void getSecrets(const QDBusMessage& m, const QList<QByteArray>& uuids, const QString& sessionId, bool single);
    void waitForUnlock(const QDBusMessage& m, std::function<void()> again);
    QString newPrompt(std::function<void(bool dismissed, const QString& path)> onUnlock);
    void writeIndex();
    QList<QByteArray> searchIndex(const Attributes& wanted) const;

    Keeper& m_keeper;
    QDBusConnection m_bus;
    QString m_indexPath;
    QString m_error;
    std::unique_ptr<Bus> m_object;
    std::unique_ptr<store::Database> m_db;
    struct Session {
        QString owner; // the unique bus name that opened it
        std::unique_ptr<Transfer> transfer;
    };
    std::map<QString, Session> m_sessions;
    quint64 m_nextSession = 1;
    struct Prompt {
        std::function<void(bool dismissed, const QString& path)> onUnlock;
        bool shown = false;
    };
    std::map<QString, Prompt> m_prompts;
    quint64 m_nextPrompt = 1;
    // Calls that wait for the unlock (a read of a locked item).
    std::vector<std::function<void()>> m_afterUnlock;
};

} // namespace secrets
