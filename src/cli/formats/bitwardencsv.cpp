// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatkit.h"

#include <array>

namespace cli::formats {

namespace {

// Writes records as Bitwarden CSV and reads such files back. The order of this list is shared by
// three places: the exported header, the sequence of put calls for each record, and the enum that
// indexes columns on import, so a change to one must be made in the others. Bitwarden has no
// e-mail column, so the address travels as an "email: " line in the fields column, where import
// looks for it again.
const QStringList bitwardenColumns{
    QStringLiteral("folder"),         QStringLiteral("favorite"),  QStringLiteral("type"),
    QStringLiteral("name"),           QStringLiteral("notes"),     QStringLiteral("fields"),
    QStringLiteral("reprompt"),       QStringLiteral("login_uri"), QStringLiteral("login_username"),
    QStringLiteral("login_password"), QStringLiteral("login_totp")};

// Quotes go around values that would break the row (comma, quote, CR, LF) and around those with a
// space at either end. An empty value stays unquoted, so null and empty text look the same in the
// file.
bool needsQuotes(const QByteArray& v)
{
    for (char c : v)
        if (c == ',' || c == '"' || c == '\r' || c == '\n')
            return true;
    return !v.isEmpty() && (v.front() == ' ' || v.back() == ' ');
}

} // namespace

QByteArray exportBitwarden(const std::vector<AccountRecord>& records)
{
    QByteArray out;
    out.reserve(qsizetype(records.size()) * 160 + 128);
    CsvWriter w(out);
    for (const QString& c : bitwardenColumns)
        w.field(c.toUtf8(), false);
    w.endRecord();
    auto put = [&w](const QString& v) {
        const QByteArray b = v.toUtf8();
        w.field(b, needsQuotes(b));
    };
    for (const AccountRecord& r : records) {
        const QString domain = orEmpty(r.values[store::FieldDomainName]);
        const Value& email = r.values[store::FieldEMail];
        put(QString());               // folder
        put(QString());               // favorite
        put(QStringLiteral("login")); // type
        put(domain);                  // name
        put(orEmpty(r.values[store::FieldMoreInformation]));
        put(email && !email->isEmpty() ? QStringLiteral("email: ") + *email : QString());
        put(QStringLiteral("0")); // reprompt
        put(domain);              // login_uri
        put(orEmpty(r.values[store::FieldAccountName]));
        put(orEmpty(r.values[store::FieldPassword]));
        const auto otp = r.extras.find(OtpName);
        put(otp == r.extras.end() ? QString() : otp->second); // login_totp
        w.endRecord();
    }
    return out;
}

std::vector<AccountRecord> importBitwarden(const QByteArray& data)
{
    CsvReader reader(data);
    const QString expected = bitwardenColumns.join(QLatin1Char(','));
    const Header h = readHeader(reader, expected);
    // Maps each enum value below to its position in this file's header, so columns may come in
    // another order and unknown ones are ignored.
    std::array<int, 11> col{};
    for (int i = 0; i < bitwardenColumns.size(); ++i)
        col[size_t(i)] = h.require(bitwardenColumns[i], expected);
    enum { Folder, Favorite, Type, Name, Notes, Fields, Reprompt, Uri, User, Password, Totp };

    std::vector<AccountRecord> out;
    CsvRow row;
    while (reader.next(row)) {
        requireWidth(row, h);
        auto get = [&](int which) { return text(row.fields[size_t(col[size_t(which)])]); };
        const QString type = get(Type);
        // An empty type is let through like a login; a card or identity stops the import.
        if (!type.isEmpty() && type != QLatin1String("login") && type != QLatin1String("note"))
            throw InputError(row.line, QStringLiteral("the item type \"%1\" is neither a login nor a note").arg(type));
        QString email;
        bool haveEmail = false;
        QStringList extras;
        const QStringList lines = get(Fields).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (QString line : lines) {
            // Splitting at LF leaves the CR of a CR LF on the line.
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            const qsizetype sep = line.indexOf(QLatin1String(": "));
            // The first "email" line wins; a later one stays in the extras. For "email: a@b" sep
            // is 5, so the address starts at 7.
            if (!haveEmail && sep > 0 && line.left(sep).compare(QLatin1String("email"), Qt::CaseInsensitive) == 0) {
                email = line.mid(sep + 2);
                haveEmail = true;
            } else if (!line.isEmpty()) {
                extras << line;
            }
        }
        AccountRecord r = fold(get(Name), get(Uri), email, get(User), get(Password), get(Notes), extras);
        // Runs after fold, because the extras have by then lengthened the notes.
        checkLimits(r, row.line);
        if (!get(Totp).trimmed().isEmpty())
            r.extras[OtpName] = importedOtp(get(Totp), row.line, QStringLiteral("login_totp"));
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace cli::formats
