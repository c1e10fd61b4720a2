// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatkit.h"

#include "cli/onetime.h"

namespace cli::formats {

// Holds the steps the importers share. A CSV importer calls readHeader once, then requireWidth for
// each row before it looks up fields by header position. Entries from other keepers go through
// fold and then checkLimits, in that order, since fold can lengthen the notes. Failures are thrown
// as InputError with the line they belong to.
void checkLimits(const AccountRecord& r, int line)
{
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
        const Value& v = r.values[size_t(f)];
        const int limit = f == store::FieldMoreInformation ? store::NotesFieldLimit : store::TextFieldLimit;
        if (v && v->size() > limit)
            throw InputError(line, QStringLiteral("the %1 is %2 characters long, but at most %3 fit")
                                       .arg(store::fieldNames()[f])
                                       .arg(v->size())
                                       .arg(limit));
    }
}

AccountRecord fold(const QString& name, const QString& url, const QString& email, const QString& user,
                   const QString& password, const QString& notes, QStringList extras)
{
    // An entry without a name takes its URL as the domain, and the URL is then not repeated in the
    // notes. With name "Shop" and URL "shop.example", "URL: shop.example" becomes the first extra
    // line.
    const QString domain = name.isEmpty() ? url : name;
    if (!url.isEmpty() && url != domain)
        extras.prepend(QStringLiteral("URL: ") + url);
    QString more = notes;
    if (!extras.isEmpty()) {
        // Avoids a blank line when the notes already end in a line break.
        if (!more.isEmpty() && !more.endsWith(QLatin1Char('\n')))
            more += QLatin1Char('\n');
        more += extras.join(QLatin1Char('\n'));
    }
    AccountRecord r;
    // Each field gets a text, possibly an empty one, so none of them is left null.
    r.values[store::FieldDomainName] = domain;
    r.values[store::FieldEMail] = email;
    r.values[store::FieldAccountName] = user;
    r.values[store::FieldPassword] = password;
    r.values[store::FieldMoreInformation] = more;
    return r;
}

const QString OtpName = QString::fromLatin1(store::ExtraOtp);

QString importedOtp(const QString& text, int line, const QString& what)
{
    return importedOtp(line, what, [&] { return otpFromText(text); });
}

Header readHeader(CsvReader& reader, const QString& expected)
{
    CsvRow row;
    if (!reader.next(row))
        throw InputError(1, QStringLiteral("the file is empty; it should start with the header %1").arg(expected));
    Header h;
    h.line = row.line;
    h.size = int(row.fields.size());
    for (int i = 0; i < h.size; ++i) {
        const QString name = text(row.fields[size_t(i)]);
        // Inserting the same name again would replace the first position, and that column would be
        // lost without notice.
        if (h.columns.contains(name))
            throw InputError(row.line, QStringLiteral("the header names the column \"%1\" twice").arg(name));
        h.columns.insert(name, i);
    }
    return h;
}

void requireWidth(const CsvRow& row, const Header& h)
{
    // Callers index row.fields with header positions and do no bounds check of their own, so this
    // must come first.
    if (int(row.fields.size()) != h.size)
        throw InputError(row.line, QStringLiteral("the record has %1 field%2 where the header has %3")
                                       .arg(row.fields.size())
                                       .arg(row.fields.size() == 1 ? QString() : QStringLiteral("s"))
                                       .arg(h.size));
}

} // namespace cli::formats
