// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats.h"

#include "formats/formatkit.h"

#include "core/error.h"

namespace cli {

using namespace formats;

// Turns command-line format names into Format values and hands a whole export or import to the
// matching reader or writer. Names are matched exactly, case included, and an unknown one gives
// nullopt instead of an error.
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
    // Whatever can be exported can also be imported, so just the import-only name is tested here.
    return exportFormat(name);
}

QString exportFormatNames()
{
    // Kept in step by hand with the names exportFormat accepts.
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
    // KeepassxcCsv ends up here, since it has a reader but no writer.
    throw core::Error(QStringLiteral("Tresk cannot export in that format."), core::Error::Kind::BadInput);
}

std::vector<AccountRecord> importRecords(Format format, QByteArray data)
{
    // Done ahead of the switch so that one check covers all four readers.
    requireUtf8(data);
    switch (format) {
    case Format::Csv: return importCsv(data);
    case Format::KeepassxcCsv: return importKeepassxcCsv(data);
    case Format::KeepassXml: return importKeepassXml(data);
    case Format::BitwardenCsv: return importBitwarden(data);
    }
    return {};
}

} // namespace cli
