// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "devicefiles.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

namespace store {
class Database;
class Recordset;
} // namespace store

// Not "sync": every translation unit sees POSIX sync() through <unistd.h>.
namespace syncing {

class ConflictWatcher;

// Keeps a window's open vault in step with a synchronised folder: makes sure the folder's ignore
// file keeps the journal at home, follows a database file replaced under the window, and merges
// the conflict copies the synchroniser leaves beside it, now and whenever one appears. Each
// problem is reported once; the window says how.
class VaultFollower : public QObject {
    Q_OBJECT
public:
    // The window's record source as it is now: both null while none is open (during a lock).
    struct Source {
        store::Database* database = nullptr;
        store::Recordset* records = nullptr;
    };
    using SourceFn = std::function<Source()>;

    explicit VaultFollower(SourceFn source, QObject* parent = nullptr);

    // Starts following the open vault's folder; nothing without an open database.
    void start();
    // Whether start() found a vault and watches its folder.
    bool started() const { return m_watcher != nullptr; }

    void followReplacedFile();
    void mergeConflictCopies();
    // In a folder split by device: merges what the other devices' files hold that this one has
    // not read yet.
    void mergeOtherDevices();

signals:
    // Something the user should know that is not a fault (the ignore line was added).
    void notice(const QString& text);
    // A sync problem, each distinct text only once.
    void problem(const QString& text);

private:
    void reportOnce(const QString& text);

    SourceFn m_source;
    ConflictWatcher* m_watcher = nullptr;
    QSet<QString> m_reported;
    DeviceFileStamps m_stamps;
};

} // namespace syncing
