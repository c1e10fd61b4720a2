// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatkit.h"

#include "otp/otpsetting.h"

#include <algorithm>
#include <array>

namespace cli::formats {

namespace {

// The one-time-password setting's column, after the five fields. Written only when a record has
// one, so that an export of a vault without any stays what older versions read.
const QString OtpColumn = QString::fromLatin1(store::ExtraOtp);

QString ownHeaderText()
{
    return store::fieldNames().join(QLatin1Char(',')) + QStringLiteral("[,") + OtpColumn + QLatin1Char(']');
}

// An otpauth:// URI as the one-time-password code will read it; the value itself is a secret and
// is never quoted back.
void checkOtp(const QString& uri, int line)
{
    if (!uri.startsWith(QLatin1String("otpauth://"), Qt::CaseInsensitive))
        throw InputError(line,
                         QStringLiteral("the %1 column holds something that is not an otpauth:// URI").arg(OtpColumn));
    importedOtp(line, QStringLiteral("%1 column's value").arg(OtpColumn),
                [&] { return otp::OtpSetting::fromUri(uri); });
}

} // namespace

QByteArray exportCsv(const std::vector<AccountRecord>& records)
{
    const bool withOtp = std::any_of(records.begin(), records.end(),
                                     [](const AccountRecord& r) { return r.extras.count(OtpColumn) > 0; });
    QByteArray out;
    out.reserve(qsizetype(records.size()) * 128 + 64);
    CsvWriter w(out);
    for (const QString& name : store::fieldNames())
        w.field(name.toUtf8(), false);
    if (withOtp)
        w.field(OtpColumn.toUtf8(), false);
    w.endRecord();
    for (const AccountRecord& r : records) {
        w.field(QByteArray::number(r.id), false);
        // Null is an empty unquoted field; an empty text is "" so that both come back as they were.
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
            const Value& v = r.values[size_t(f)];
            w.field(v ? v->toUtf8() : QByteArray(), v.has_value());
        }
        if (withOtp) {
            const auto otp = r.extras.find(OtpColumn);
            w.field(otp == r.extras.end() ? QByteArray() : otp->second.toUtf8(), otp != r.extras.end());
        }
        w.endRecord();
    }
    return out;
}

std::vector<AccountRecord> importCsv(const QByteArray& data)
{
    CsvReader reader(data);
    const QString expected = ownHeaderText();
    const Header h = readHeader(reader, expected);
    for (auto it = h.columns.cbegin(); it != h.columns.cend(); ++it)
        if (!store::fieldNames().contains(it.key()) && it.key() != OtpColumn)
            throw InputError(
                h.line,
                QStringLiteral("the header has an unknown column \"%1\" (expected %2)").arg(it.key(), expected));
    std::array<int, store::FieldCount> col{};
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        col[size_t(f)] = h.require(store::fieldNames()[f], expected);
    const int otp = h.at(OtpColumn);

    std::vector<AccountRecord> out;
    CsvRow row;
    while (reader.next(row)) {
        requireWidth(row, h);
        AccountRecord r;
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
            const CsvField& field = row.fields[size_t(col[size_t(f)])];
            if (field.quoted || !field.bytes.isEmpty())
                r.values[size_t(f)] = text(field);
        }
        checkLimits(r, row.line);
        if (otp >= 0 && !row.fields[size_t(otp)].bytes.isEmpty()) {
            const QString uri = text(row.fields[size_t(otp)]);
            checkOtp(uri, row.line);
            r.extras[OtpColumn] = uri;
        }
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace cli::formats
