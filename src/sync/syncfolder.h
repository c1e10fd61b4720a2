// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "merge.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QFileSystemWatcher;
class QTimer;

namespace syncing {

// Conflict copies a file synchroniser (Syncthing) left beside the database, oldest name first:
// Tresk.db → Tresk.sync-conflict-<date>-<time>-<device>.db.
QStringList conflictCopies(const QString& databaseFile);

struct ConflictMerge {
    QStringList merged;  // copies merged and deleted
    MergeResult totals;  // what the merges did, summed
    QStringList refused; // "file: why" for copies left where they are
};

// Merges every conflict copy into `db`, deleting each only once its merge has committed. A copy
// that does not open with the key (or cannot be merged) is left alone and named in `refused`.
// When `db`'s own file was replaced under it meanwhile, throws that error (Kind::Replaced): the
// caller follows the new file and calls again.
ConflictMerge mergeConflictCopies(Database& db);

// The Syncthing folder that holds the database: the nearest folder, at the database's level or
// above, with a .stfolder marker. Empty when there is none.
QString syncthingFolder(const QString& databaseFile);

// A rollback journal copied to another device would be played back there into a file it does
// not belong to. Inside a Syncthing folder, makes sure .stignore excludes the journal, adding the
// pattern (with a comment) when missing. Returns a sentence for the user when it added it, the
// empty text otherwise. Throws core::Error when .stignore cannot be written.
// `extra` lines (the device layout's, devicefiles.h) go into the same write, at the top or the end.
QString ensureJournalIgnored(const QString& databaseFile, const QByteArray& extra = {}, bool extraAtTop = false);

// Whether the .stignore of the Syncthing folder `folder` (with what it includes) keeps the
// database's journal out of the folder. Reads only.
bool journalIgnored(const QString& folder, const QString& databaseFile);

// What the .stignore of `folder` (with what it includes) says of the path `rel` inside it: Syncthing
// goes by the first line that matches.
enum class IgnoreVerdict { NotMentioned, Ignored, KeptIn };
IgnoreVerdict ignoreVerdict(const QString& folder, const QString& rel);

// Syncthing's temporary files of the vault's files (.syncthing.NAME.tmp, ~syncthing~NAME.tmp)
// that have not changed for an hour: what a transfer cut short left behind.
QStringList leftoverSyncthingFiles(const QString& databaseFile);

// Watches the database's folder and emits conflictCopyAppeared() shortly after a conflict copy
// shows up (a synchroniser writes a temporary file first and renames it at the end).
class ConflictWatcher : public QObject {
    Q_OBJECT
public:
    explicit ConflictWatcher(const QString& databaseFile, QObject* parent = nullptr);

signals:
    void conflictCopyAppeared();
    // The folder changed and then stayed as it is for a moment (another device's file may be new).
    void folderSettled();

private:
    void folderChanged();

    QString m_file;
    QFileSystemWatcher* m_watcher;
    QTimer* m_settle;
};

} // namespace syncing
