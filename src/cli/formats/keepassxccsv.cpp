// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatkit.h"

namespace cli::formats {

// Reads KeePassXC's CSV export by looking up columns by name, folding each row into a record and
// attaching its two-factor setting if there is one. One bad row throws and so discards the whole
// import.
std::vector<AccountRecord> importKeepassxcCsv(const QByteArray& data)
{
    CsvReader reader(data);
    const QString expected = QStringLiteral("\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"");
    const Header h = readHeader(reader, expected);
    // Must be present as a sign of the right format, but its position and values are not used.
    h.require(QStringLiteral("Group"), expected);
    const int title = h.require(QStringLiteral("Title"), expected);
    const int user = h.require(QStringLiteral("Username"), expected);
    const int password = h.require(QStringLiteral("Password"), expected);
    const int url = h.require(QStringLiteral("URL"), expected);
    const int notes = h.require(QStringLiteral("Notes"), expected);
    // Gives -1 when the header lacks the column, which the loop tests before indexing.
    const int totp = h.at(QStringLiteral("TOTP"));

    std::vector<AccountRecord> out;
    CsvRow row;
    while (reader.next(row)) {
        requireWidth(row, h);
        auto get = [&](int i) { return text(row.fields[size_t(i)]); };
        // There is no e-mail column, so the e-mail is left empty.
        AccountRecord r = fold(get(title), get(url), QString(), get(user), get(password), get(notes), {});
        checkLimits(r, row.line);
        if (totp >= 0 && !row.fields[size_t(totp)].bytes.isEmpty())
            r.extras[OtpName] = importedOtp(get(totp), row.line, QStringLiteral("TOTP column's value"));
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace cli::formats
