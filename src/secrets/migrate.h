// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

class QEventLoop;

namespace store {
class Database;
}

namespace secrets {

// Ends a wait on another keyring's prompt when it says it has finished.
class PromptWatcher : public QObject {
    Q_OBJECT
public:
    PromptWatcher(QEventLoop* loop, bool* dismissed);
    bool isDone() const { return m_done; }
public slots:
    void completed(bool dismissed, const QDBusVariant& result);

private:
    QEventLoop* m_loop;
    bool* m_dismissed;
    bool m_done = false;
};

// Who holds org.freedesktop.secrets on a bus, as a person would name it.
struct NameOwner {
    bool held = false;
    bool isTresk = false;
    quint32 pid = 0;
    QString executable;
    QString program; // "Tresk", "gnome-keyring", "KeePassXC", "KWallet", or the executable's name
};
NameOwner nameOwner(const QDBusConnection& bus);
// One sentence: how to make that owner let the name go for good.
QString howToStop(const NameOwner& owner);

struct MigrateResult {
    int copied = 0;
    int alreadyHere = 0;
    int stillLocked = 0; // collections the owner would not unlock
};
// Copies every item of every collection the owner keeps into the vault, with its label,
// attributes, content type and times; one already here (same label, attributes and secret) is
// not added again. A locked collection is unlocked through the owner's own prompt.
// Throws core::Error when the owner does not answer as the Secret Service does.
MigrateResult migrateFrom(const QDBusConnection& bus, store::Database& db);

// The index of keyed attribute hashes a locked Tresk answers searches from: beside the settings,
// outside any synced folder, since each device makes its own.
QString indexPath(const QString& settingsPath);
// How many items the index lists, or -1 when there is none.
int indexedItemCount(const QString& indexPath);

} // namespace secrets
