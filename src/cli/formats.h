// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "csv.h"

#include "store/record.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace cli {

enum class Format {
    Csv,          // our own: ID,DomainName,EMail,AccountName,Password,MoreInformation[,otp]
    KeepassxcCsv, // KeePassXC's CSV export (6 or 10 columns), import only
    KeepassXml,   // KeePass 2 XML
    BitwardenCsv, // Bitwarden's individual-vault CSV
};

// Format names as the command line spells them.
std::optional<Format> exportFormat(const QString& name);
std::optional<Format> importFormat(const QString& name);
QString exportFormatNames();
QString importFormatNames();

// The records in the format's bytes. Throws core::Error for a value the format cannot carry.
QByteArray exportRecords(Format format, const std::vector<store::AccountRecord>& records);

// Parses a whole file; throws InputError (with a line number) for anything malformed or a value
// that does not fit the editor's limits. IDs of the result are 0.
std::vector<store::AccountRecord> importRecords(Format format, QByteArray data);

} // namespace cli
