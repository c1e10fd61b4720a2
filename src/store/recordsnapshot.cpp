// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordsnapshot.h"

#include "database.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace store {

using core::Error;

void RecordSnapshot::tooLarge(const Database& db)
{
    throw Error(QStringLiteral("Could not read the database \"%1\": it holds more text than Tresk can keep open.")
                    .arg(QDir::toNativeSeparators(db.fileName())),
                Error::Kind::General);
}

void RecordSnapshot::read(Database& db)
{
    clear();
    {
        // Growing the vector row by row moves the rows again at every doubling and faults in twice
        // the memory. With unique positive IDs the highest one bounds the row count, and it is one
        // index lookup away. Capacity that is never used is never touched: address space, not RSS.
        Statement highest(db, "SELECT max(ID) FROM Info");
        if (highest.step())
            m_rows.reserve(size_t(std::clamp<qint64>(highest.integer(0), 0, qint64(1) << 20)));
    }
    // Likewise the texts: the file holds them all, so its size bounds them (unless a journal
    // holds more, when the vector grows as usual).
    m_bytes.reserve(size_t(std::clamp<qint64>(QFileInfo(db.fileName()).size(), 0, qint64(1) << 32)));
    Statement select(db, SelectInfo);
    while (select.step()) {
        Row r;
        r.id = select.integer(0);
        store(
            r, [&](int f) { return select.textBytes(f); }, db);
        m_rows.push_back(r);
    }
    select.reset();
}

RecordSnapshot RecordSnapshot::liveCopy() const
{
    RecordSnapshot copy;
    copy.m_rows.reserve(m_rows.size());
    for (const Row& r : m_rows)
        if (!r.deleted)
            copy.m_rows.push_back(r);
    copy.m_bytes = m_bytes;
    return copy;
}

void RecordSnapshot::clear()
{
    m_rows.clear();
    m_rows.shrink_to_fit();
    decltype(m_bytes)().swap(m_bytes); // the allocator wipes the block it lets go
}

} // namespace store
