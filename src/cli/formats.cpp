// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats.h"

#include "formats/formatkit.h"

#include "core/error.h"
#include "store/extras.h"
#include "store/schema.h"

#include <map>

namespace cli {

using namespace formats;

std::optional<Format> exportFormat(const QString& name)
{
    if (name == QLatin1String("csv"))
        return Format::Csv;
    if (name == QLatin1String("keepass-xml"))
        return Format::KeepassXml;
    if (name == QLatin1String("bitwarden-csv"))
        return Format::BitwardenCsv;
    return std::nullopt;
}

std::optional<Format> importFormat(const QString& name)
{
    if (name == QLatin1String("keepassxc-csv"))
        return Format::KeepassxcCsv;
    return exportFormat(name);
}

QString exportFormatNames()
{
    return QStringLiteral("csv, keepass-xml or bitwarden-csv");
}

QString importFormatNames()
{
    return QStringLiteral("csv, keepassxc-csv, keepass-xml or bitwarden-csv");
}

QByteArray exportRecords(Format format, const std::vector<AccountRecord>& records)
{
    switch (format) {
    case Format::Csv: return exportCsv(records);
    case Format::KeepassXml: return exportKeepassXml(records);
    case Format::BitwardenCsv: return exportBitwarden(records);
    case Format::KeepassxcCsv: break;
    }
    throw core::Error(QStringLiteral("Tresk cannot export in that format."), core::Error::Kind::BadInput);
}

std::vector<AccountRecord> importRecords(Format format, QByteArray data)
{
    requireUtf8(data);
    switch (format) {
    case Format::Csv: return importCsv(data);
    case Format::KeepassxcCsv: return importKeepassxcCsv(data);
    case Format::KeepassXml: return importKeepassXml(data);
    case Format::BitwardenCsv: return importBitwarden(data);
    }
    return {};
}

std::vector<AccountRecord> readAll(store::Database& db)
{
    std::vector<AccountRecord> out;
    // Few records have extras: one read of them all, matched to the rows by identity.
    std::map<QByteArray, store::Extras> extras = store::RecordExtras(db).everyRecord();
    std::map<qint64, QByteArray> uuids;
    if (!extras.empty()) {
        store::Statement ids(db, "SELECT ID, Uuid FROM RecordMeta");
        while (ids.step())
            uuids[ids.integer(0)] = ids.blob(1);
    }
    store::Statement select(db, store::SelectInfo);
    while (select.step()) {
        AccountRecord r;
        r.id = select.integer(store::FieldID);
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            r.values[size_t(f)] = select.text(f);
        if (const auto u = uuids.find(r.id); u != uuids.end())
            if (const auto e = extras.find(u->second); e != extras.end())
                r.extras = std::move(e->second);
        out.push_back(std::move(r));
    }
    return out;
}

void appendAll(store::Database& db, const std::vector<AccountRecord>& records)
{
    store::Transaction tx(db);
    store::Statement insert(db, store::InsertInfo);
    store::RecordExtras extras(db);
    for (const AccountRecord& r : records) {
        const qint64 id = store::insertInfo(db, insert, r.values);
        if (!r.extras.empty())
            extras.replace(store::uuidOf(db, id), r.extras);
    }
    tx.commit();
}

} // namespace cli
