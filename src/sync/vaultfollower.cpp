// SPDX-License-Identifier: GPL-3.0-or-later
#include "vaultfollower.h"

#include "core/error.h"
#include "store/database.h"
#include "store/recordset.h"
#include "sync/syncfolder.h"

#include <QTimer>

namespace syncing {

// Merges other copies of the open database into it and reports what goes wrong. start() tries the
// ignore lines, runs both merges once, then creates the watcher whose signals run them again, plus
// a one-second poll for failed device copies. The merges and followReplacedFile() ask m_source
// afresh on each call, so they do nothing while no vault is open. A core::Error caught here ends
// in reportOnce(), which emits problem().
VaultFollower::VaultFollower(SourceFn source, QObject* parent) : QObject(parent), m_source(std::move(source)) {}

void VaultFollower::reportOnce(const QString& text)
{
    // Texts are never removed from the set, so a problem that goes away and returns with the same
    // wording stays silent for this object's lifetime.
    if (m_reported.contains(text))
        return;
    m_reported.insert(text);
    emit problem(text);
}

void VaultFollower::start()
{
    store::Database* db = m_source().database;
    if (!db)
        return;
    // One notice for the lines added, one problem when .stignore cannot be written.
    QStringList added;
    try {
        added << syncing::ensureViewIgnored(db->fileName()); // with the journal's line, in one write
        added << syncing::ensureJournalIgnored(db->fileName());
    } catch (const core::Error& e) {
        reportOnce(e.text());
    }
    // An empty result means there is nothing to tell; dropping it keeps stray spaces out of the
    // joined notice. If the second call threw, the first one's text is still announced.
    added.removeAll(QString());
    if (!added.isEmpty())
        emit notice(added.join(QLatin1Char(' ')));
    mergeConflictCopies();
    mergeOtherDevices();
    m_watcher = new ConflictWatcher(db->fileName(), this);
    connect(m_watcher, &ConflictWatcher::conflictCopyAppeared, this, &VaultFollower::mergeConflictCopies);
    connect(m_watcher, &ConflictWatcher::folderSettled, this, &VaultFollower::mergeOtherDevices);
    // A save's copy for the other devices is written after the save itself, which stands even
    // when the copy fails: that is said here.
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this] {
        const QString problem = syncing::takeDeviceFileProblem();
        if (!problem.isEmpty())
            reportOnce(problem);
    });
    poll->start(1000);
}

void VaultFollower::mergeOtherDevices()
{
    const Source source = m_source();
    if (!source.database || !source.records || !syncing::splitByDevice(source.database->fileName()))
        return;
    try {
        const DeviceMerge m = syncing::mergeDeviceFiles(*source.database, &m_stamps);
        for (const QString& why : m.refused)
            reportOnce(why);
        if (m.totals.changed)
            source.records->refresh();
    } catch (const core::Error& e) {
        reportOnce(e.text());
    }
}

void VaultFollower::followReplacedFile()
{
    if (store::Recordset* rs = m_source().records) {
        try {
            rs->followReplacedFile();
        } catch (const core::Error& e) {
            reportOnce(e.text());
        }
    }
}

void VaultFollower::mergeConflictCopies()
{
    const Source source = m_source();
    if (!source.database || !source.records)
        return;
    try {
        ConflictMerge m;
        // Only a Replaced error from the merge is retried, and each attempt first follows the new
        // file. With a limit of 3, the third failure is rethrown after two waits. An error from
        // followReplacedFile() itself goes straight to the outer catch.
        for (int attempt = 1;; ++attempt) {
            source.records->followReplacedFile();
            try {
                m = syncing::mergeConflictCopies(*source.database);
                break;
            } catch (const core::Error& e) {
                if (e.kind() != core::Error::Kind::Replaced || attempt >= store::ReplacedRetries)
                    throw;
            }
            store::waitBeforeRetry(attempt);
        }
        for (const QString& why : m.refused)
            reportOnce(why);
        if (m.totals.changed)
            source.records->refresh();
    } catch (const core::Error& e) {
        reportOnce(e.text());
    }
}

} // namespace syncing
