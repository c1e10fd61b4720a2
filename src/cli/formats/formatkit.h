// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the format files share: the editor's limits, folding another keeper's entry into the five
// fields, two-factor settings, CSV headers; and each format's reader and writer, which
// formats.cpp picks from. Not for use outside the formats.

#include "cli/csv.h"

#include "core/error.h"
#include "store/record.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

namespace cli::formats {

using store::AccountRecord;
using store::Value;

// The editor's limits: one-line fields and the notes. Throws InputError naming the line.
void checkLimits(const AccountRecord& r, int line);

// What another keeper calls an entry, folded into Tresk's five fields. Whatever has no field of
// its own (a URL other than the name, a one-time-password seed, custom fields) goes into the notes
// as "Name: value" lines, so nothing is dropped.
AccountRecord fold(const QString& name, const QString& url, const QString& email, const QString& user,
                   const QString& password, const QString& notes, QStringList extras);

inline QString orEmpty(const Value& v)
{
    return v.value_or(QString());
}

// The name of the two-factor setting among a record's extras.
extern const QString OtpName;

// Another keeper's two-factor setting as the otpauth:// address a record keeps, or an InputError
// saying why it is none; `read` makes the setting (it throws core::Error).
template <typename Read>
QString importedOtp(int line, const QString& what, Read read)
{
    try {
        return read().toUri();
    } catch (const core::Error& e) {
        QString why = e.text();
        if (why.endsWith(QLatin1Char('.')))
            why.chop(1);
        throw InputError(line, QStringLiteral("the %1 is not a two-factor setting Tresk can use: %2").arg(what, why));
    }
}

QString importedOtp(const QString& text, int line, const QString& what);

// Column positions of a CSV header, by name.
struct Header {
    int line = 0;
    int size = 0;
    QHash<QString, int> columns;

    int at(const QString& name) const { return columns.value(name, -1); }
    int require(const QString& name, const QString& expected) const
    {
        const int i = at(name);
        if (i < 0)
            throw InputError(line, QStringLiteral("the header has no column \"%1\" (expected %2)").arg(name, expected));
        return i;
    }
};

Header readHeader(CsvReader& reader, const QString& expected);
void requireWidth(const CsvRow& row, const Header& h);

// The formats, one file each. A reader gets the whole file, already checked to be UTF-8.
QByteArray exportCsv(const std::vector<AccountRecord>& records);
std::vector<AccountRecord> importCsv(const QByteArray& data);
std::vector<AccountRecord> importKeepassxcCsv(const QByteArray& data);
QByteArray exportBitwarden(const std::vector<AccountRecord>& records);
std::vector<AccountRecord> importBitwarden(const QByteArray& data);
QByteArray exportKeepassXml(const std::vector<AccountRecord>& records);
std::vector<AccountRecord> importKeepassXml(const QByteArray& data);

} // namespace cli::formats
