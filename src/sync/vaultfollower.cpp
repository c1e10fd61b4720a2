// SPDX-License-Identifier: GPL-3.0-or-later
#include "vaultfollower.h"

#include "core/error.h"
#include "store/database.h"
#include "store/recordset.h"
#include "sync/syncfolder.h"

namespace syncing {

VaultFollower::VaultFollower(SourceFn source, QObject* parent) : QObject(parent), m_source(std::move(source)) {}

void VaultFollower::reportOnce(const QString& text)
{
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
    try {
        const QString added = syncing::ensureJournalIgnored(db->fileName());
        if (!added.isEmpty())
            emit notice(added);
    } catch (const core::Error& e) {
        reportOnce(e.text());
    }
    mergeConflictCopies();
    m_watcher = new ConflictWatcher(db->fileName(), this);
    connect(m_watcher, &ConflictWatcher::conflictCopyAppeared, this, &VaultFollower::mergeConflictCopies);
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
