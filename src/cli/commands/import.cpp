// SPDX-License-Identifier: GPL-3.0-or-later
// import: the records of a file, in one transaction.
#include "cli/commands/common.h"
#include "cli/formats.h"
#include "store/database.h"
#include "store/records.h"
#include "store/vault.h"

#include <QFile>
#include <optional>

namespace cli {

using core::Error;

namespace {

// Takes records in a fixed order: the format is checked, the input is read and parsed whole, and
// only then are records appended to the vault. parseImport turns a parser's InputError into an
// error for the user, so a bad line ends the command before the database is opened for writing.
// Standard input carries both the password and the data, so the two branches of runImport open the
// vault at different points. importCommand ties runImport to its option, help text and argument.
std::vector<store::AccountRecord> parseImport(Format format, const QByteArray& data, const QString& where)
{
    try {
        return importRecords(format, data);
    } catch (const InputError& e) {
        throw Error(QStringLiteral("%1, line %2: %3; nothing was imported.").arg(where).arg(e.line()).arg(e.reason()),
                    Error::Kind::BadInput);
    }
}

int runImport(Context& ctx)
{
    const auto format = importFormat(ctx.value(QStringLiteral("format")));
    // A missing option and an unknown format name end in the same message. Past this check format
    // holds a value, so both branches may dereference it.
    if (!ctx.isSet(QStringLiteral("format")) || !format)
        throw UsageError{QStringLiteral("import needs --format %1").arg(importFormatNames())};
    const QString file = ctx.args().front();

    std::vector<store::AccountRecord> records;
    // Optional because the branches below fill it at different moments; each sets it before the
    // write dereferences it.
    std::optional<OpenVault> v;
    if (file == QLatin1String("-")) {
        // The password comes first on standard input, then the data.
        v = openVault(ctx);
        records = parseImport(*format, ctx.io.in.readAll(), QStringLiteral("standard input"));
    } else {
        // A malformed file is refused before any password is asked for.
        QFile f(file);
        if (!f.exists())
            throw Error(QStringLiteral("The file \"%1\" does not exist.").arg(shown(file)), Error::Kind::NotFound);
        if (!f.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("The file \"%1\" cannot be read: %2.").arg(shown(file), f.errorString()));
        QByteArray data = f.readAll();
        records = parseImport(*format, data, QStringLiteral("\"%1\"").arg(shown(file)));
        core::wipe(data);
        v = openVault(ctx);
    }
    // Both branches have the full list of parsed records by now, so a parsing error can no longer
    // interrupt the write. An empty list takes the same path.
    auto db = openForWriting(ctx, v->connection);
    store::Records(*db).appendAll(records);
    settleAfterWrite(*db);
    say(ctx.io.out, plural(qsizetype(records.size()), "record", "records") + QStringLiteral(" added.\n"));
    return ExitOk;
}

} // namespace

Command importCommand()
{
    return Command{QStringLiteral("import"),
                   QStringLiteral("--format F FILE"),
                   QStringLiteral("add the records of a file"),
                   QStringLiteral("Appends the records of FILE (- for standard input after the password) in file\n"
                                  "order, all in one transaction. F is one of:\n"
                                  "  csv            what tresk-cli export --format csv writes\n"
                                  "  keepassxc-csv  keepassxc-cli export --format csv (6 or 10 columns)\n"
                                  "  keepass-xml    keepassxc-cli export --format xml\n"
                                  "  bitwarden-csv  Bitwarden's individual-vault CSV\n"
                                  "A malformed file, or a value longer than the editor holds (39 characters, 488\n"
                                  "for MoreInformation), is refused with its line number and nothing is imported.\n"
                                  "A two-factor setting (KeePassXC's otp string or TOTP column, KeePass 2's TimeOtp-*\n"
                                  "strings, Bitwarden's login_totp) becomes the record's (see tresk-cli otp); one\n"
                                  "Tresk cannot use is refused with its line number. Other values without a field\n"
                                  "of their own (another URL, custom fields) are added to MoreInformation as\n"
                                  "\"Name: value\" lines."),
                   1,
                   1,
                   true,
                   [](QCommandLineParser& p) {
                       p.addOption({QStringLiteral("format"),
                                    QStringLiteral("csv, keepassxc-csv, keepass-xml or bitwarden-csv."),
                                    QStringLiteral("F")});
                       p.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The file to import."));
                   },
                   runImport};
}

} // namespace cli
