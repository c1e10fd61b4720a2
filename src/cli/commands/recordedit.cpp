// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commands/recordedit.h"

#include "cli/commands/generatoroptions.h"
#include "cli/onetime.h"
#include "core/secure.h"
#include "passwords/generator.h"
#include "store/database.h"
#include "store/preferences.h"
#include "store/recordset.h"

#include <array>

namespace cli {

using core::Error;

namespace {

// Turns the record options of the command line into checked values, supplies the record's
// password, and finds and names records by ID. fieldValues works from the options alone and
// collects text fields in a map, noting only where the password is to come from. fillPassword
// later adds the password to the same map, since it may have to prompt or needs the vault's
// preferences. moveToRecord sets the row that recordName then reads, and recordCode works
// separately on a connection of its own.
struct FieldOption {
    const char* option;
    int field;
};
// Ties each text option to the field it fills; fieldValues walks this table. An entry here also
// needs its option in addFieldOptions. The password is absent on purpose, because its value is
// never taken from the command line.
constexpr std::array<FieldOption, 4> TextOptions{{
    {"domain", store::FieldDomainName},
    {"email", store::FieldEMail},
    {"account", store::FieldAccountName},
    {"notes", store::FieldMoreInformation},
}};

// The generator's options, spelt as generate spells them.
constexpr std::array<const char*, 10> GeneratorOptionNames{"length",    "lower",           "upper",       "digits",
                                                           "symbols",   "exclude-similar", "every-group", "words",
                                                           "separator", "wordlist"};

// Why the window would not take `value` in the field, or nothing; `what` names the value.
QString problem(int field, const QString& value, const QString& what)
{
    // The window's rule: every field holds something, at least \ or /.
    if (value.isEmpty())
        return QStringLiteral("%1 is empty; every field holds something, as in the window (put \\ or / in a field "
                              "left empty on purpose)")
            .arg(what);
    // The limit itself is still allowed; one more is refused. size() counts UTF-16 units, so a
    // character outside the basic plane, such as most emoji, counts as 2.
    const int limit = field == store::FieldMoreInformation ? store::NotesFieldLimit : store::TextFieldLimit;
    if (value.size() > limit)
        return QStringLiteral("%1 is %2 characters long, but the %3 holds at most %4")
            .arg(what)
            .arg(value.size())
            .arg(store::fieldNames()[field])
            .arg(limit);
    // Looks for both characters, so a lone carriage return is caught as well as a Windows line
    // ending.
    if (field != store::FieldMoreInformation
        && (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'))))
        return QStringLiteral("%1 holds a line break; only MoreInformation (--notes) has more than one line").arg(what);
    // An empty text means that the value is fine; callers test it with isEmpty().
    return {};
}

// What Ctrl+G in the window makes, unless the options say otherwise.
QString generated(Context& ctx, const store::Preferences& preferences)
{
    return generatorChoice(ctx, preferences.generatorLength(), preferences.generatorGroups()).next();
}

} // namespace

// The long names must match those in TextOptions and GeneratorOptionNames. A generator option
// added here but not to GeneratorOptionNames would be accepted without --generate and have no
// effect.
void addFieldOptions(QCommandLineParser& p)
{
    p.addOption({QStringLiteral("domain"), QStringLiteral("The DomainName."), QStringLiteral("TEXT")});
    p.addOption({QStringLiteral("email"), QStringLiteral("The EMail."), QStringLiteral("TEXT")});
    p.addOption({QStringLiteral("account"), QStringLiteral("The AccountName."), QStringLiteral("TEXT")});
    p.addOption({QStringLiteral("notes"), QStringLiteral("The MoreInformation (may hold line breaks)."),
                 QStringLiteral("TEXT")});
    // Declared with a value so that - can be given; fieldValues refuses every other value.
    p.addOption({QStringLiteral("password"),
                 QStringLiteral("Read the Password after the program password (only - is taken: never on the "
                                "command line)."),
                 QStringLiteral("-")});
    p.addOption({QStringLiteral("generate"), QStringLiteral("Make a random Password, as generate does.")});
    // Short names are case-sensitive, so -L for the length and -l for lower-case letters are two
    // options. The long name finds either spelling: -L 20 without --generate is reported as
    // --length.
    p.addOption({{QStringLiteral("L"), QStringLiteral("length")},
                 QStringLiteral("With --generate: characters (1 to 39; default GeneratorLength)."),
                 QStringLiteral("N")});
    p.addOption(
        {{QStringLiteral("l"), QStringLiteral("lower")}, QStringLiteral("With --generate: lower-case letters.")});
    p.addOption(
        {{QStringLiteral("U"), QStringLiteral("upper")}, QStringLiteral("With --generate: upper-case letters.")});
    p.addOption({{QStringLiteral("n"), QStringLiteral("digits")}, QStringLiteral("With --generate: digits.")});
    p.addOption({{QStringLiteral("s"), QStringLiteral("symbols")}, QStringLiteral("With --generate: punctuation.")});
    p.addOption({QStringLiteral("exclude-similar"), QStringLiteral("With --generate: leave out look-alikes.")});
    p.addOption({QStringLiteral("every-group"), QStringLiteral("With --generate: each chosen group at least once.")});
    p.addOption({{QStringLiteral("W"), QStringLiteral("words")},
                 QStringLiteral("With --generate: a passphrase of N words."),
                 QStringLiteral("N")});
    p.addOption({QStringLiteral("separator"), QStringLiteral("With --words: between the words (default: a space)."),
                 QStringLiteral("S")});
    p.addOption({{QStringLiteral("w"), QStringLiteral("wordlist")},
                 QStringLiteral("With --words: the word list."),
                 QStringLiteral("FILE")});
}

FieldValues fieldValues(Context& ctx)
{
    FieldValues out;
    for (const FieldOption& o : TextOptions) {
        const QString option = QLatin1String(o.option);
        // A field that was not given stays out of the map, which is how it differs from one given
        // as empty: --email "" goes on to problem() and is refused.
        if (!ctx.isSet(option))
            continue;
        const QString value = ctx.value(option);
        const QString why = problem(o.field, value, QStringLiteral("--") + option);
        if (!why.isEmpty())
            throw UsageError{why};
        out.values[o.field] = value;
    }
    if (ctx.isSet(QStringLiteral("password"))) {
        // The value given is left out of the message, since it may be a real password typed by
        // mistake.
        if (ctx.value(QStringLiteral("password")) != QLatin1String("-"))
            throw UsageError{QStringLiteral("--password takes only - (the password is read after the program "
                                            "password, never taken from the command line, where others can see it)")};
        out.passwordFromInput = true;
    }
    out.generate = ctx.isSet(QStringLiteral("generate"));
    // Both would fill the same field, and fillPassword would silently prefer the generated one.
    if (out.generate && out.passwordFromInput)
        throw UsageError{QStringLiteral("--password and --generate cannot go together")};
    // A generator option alone is refused instead of ignored, so nobody believes that --length 20
    // changed a password when none was made.
    if (!out.generate)
        for (const char* option : GeneratorOptionNames)
            if (ctx.isSet(QLatin1String(option)))
                throw UsageError{QStringLiteral("--%1 goes with --generate").arg(QLatin1String(option))};
    return out;
}

// Puts the password into the same map as the text fields, so a caller can treat them alike. When
// neither source was chosen it returns with the map untouched, and the record's password is not
// among the values.
void fillPassword(Context& ctx, const store::Preferences& preferences, FieldValues& fields)
{
    QString password;
    if (fields.generate) {
        password = generated(ctx, preferences);
    } else if (fields.passwordFromInput) {
        password = newPassword(ctx, QStringLiteral("Record password"));
        // The same rules as for the text fields, but applied only now because the value has just
        // been read. The explanation holds at most the length, never the password, so it can go
        // into an error message.
        const QString why = problem(store::FieldPassword, password, QStringLiteral("The record password"));
        if (!why.isEmpty()) {
            // The throw below skips the wipe at the end of the function, so this path needs its
            // own.
            core::wipe(password);
            throw Error(why + QStringLiteral("; nothing was changed."), Error::Kind::BadInput);
        }
    } else {
        return;
    }
    fields.values[store::FieldPassword] = password;
    core::wipe(password);
}

// Walks the rows from the first and compares IDs, because a row number is not a record ID. Deleted
// rows still count in rowCount() and are passed over, so a deleted record is reported as not
// found. The current row is left alone when nothing matches.
void moveToRecord(store::Recordset& rs, qint64 id)
{
    for (int row = 0; row < rs.rowCount(); ++row)
        if (rs.rowId(row) == id && !rs.isDeleted(row)) {
            rs.moveTo(row);
            return;
        }
    throw Error(QStringLiteral("There is no record with ID %1.").arg(id), Error::Kind::NotFound);
}

// The whole text must be a decimal number above zero: "12" gives 12, while "", "12x", "0" and "-3"
// are refused. A number too large for 64 bits also clears ok and is refused.
qint64 recordId(const QString& text)
{
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    if (!ok || id <= 0)
        throw UsageError{QStringLiteral("\"%1\" is not a record ID (see tresk-cli list)").arg(text)};
    return id;
}

// Reads the current record, so rs has to be placed first, for instance with moveToRecord. Without
// an account the domain stands alone, and with neither the result is "(no name)".
QString recordName(const store::Recordset& rs)
{
    const QString domain = oneLine(rs.value(store::FieldDomainName));
    const QString account = oneLine(rs.value(store::FieldAccountName));
    if (account.isEmpty())
        return domain.isEmpty() ? QStringLiteral("(no name)") : domain;
    return QStringLiteral("%1 (%2)").arg(domain, account);
}

// Reads the setting on a plain connection first, because only its address tells whether taking the
// code will write. Timed codes keep that connection.
otp::CodeNow recordCode(Context& ctx, const store::ConnectionSettings& connection, qint64 id)
{
    std::unique_ptr<store::Database> db = store::Database::open(connection);
    QString uri = storedOtp(*db, id);
    // The type stands in the host part of the address, right after the scheme, and is compared
    // without regard to case.
    const bool counterBased = uri.startsWith(QLatin1String("otpauth://hotp"), Qt::CaseInsensitive);
    core::wipe(uri);
    if (counterBased) {
        // Closes the first connection before the second is opened. The assignment alone would not
        // do: its right side runs first, so both would be open at once.
        db.reset();
        db = openForWriting(ctx, connection); // taking the code writes the next counter
    }
    return takeCode(*db, id);
}

} // namespace cli
