// SPDX-License-Identifier: GPL-3.0-or-later
// import: the records of a file, in one transaction.
#include "cli/commands/common.h"
#include "cli/commands/kdbxfile.h"
#include "cli/formats.h"
#include "store/database.h"
#include "store/records.h"
#include "store/vault.h"

#include "core/regularfile.h"

#include <QFile>
#include <QScopeGuard>

#include <functional>
#include <optional>

namespace cli {

using core::Error;

namespace {

// The records of a larger file would not fit the editor's limits in a reasonable vault; refusing
// it before it is read keeps a huge or endless input from taking the machine's memory.
constexpr qint64 MaxImportBytes = qint64(64) << 20;

QString tooLargeText(const QString& where)
{
    return QStringLiteral("%1 is too large: Tresk imports at most %2 at a time; nothing was imported. Split it "
                          "into smaller files.")
        .arg(where, core::sizeText(MaxImportBytes));
}

// Standard input may be a pipe that never ends (/dev/zero): read no more than the limit.
QByteArray readInput(QIODevice& in)
{
    QByteArray data;
    for (;;) {
        const qsizetype at = data.size();
        const qint64 want = std::min<qint64>(qint64(1) << 20, MaxImportBytes + 1 - at);
        data.resize(at + qsizetype(want));
        const qint64 n = in.read(data.data() + at, want);
        if (n < 0)
            throw Error(QStringLiteral("Standard input cannot be read; nothing was imported."));
        data.resize(at + qsizetype(n));
        if (data.size() > MaxImportBytes) {
            core::wipe(data);
            throw Error(tooLargeText(QStringLiteral("Standard input")), Error::Kind::BadInput);
        }
        if (n == 0)
            return data;
    }
}

void parseImport(Format format, const QByteArray& data, const QString& where,
                 const std::function<void(store::AccountRecord&&)>& sink)
{
    try {
        importRecords(format, data, sink);
    } catch (const InputError& e) {
        throw Error(QStringLiteral("%1, line %2: %3; nothing was imported.").arg(where).arg(e.line()).arg(e.reason()),
                    Error::Kind::BadInput);
    }
}

int runImport(Context& ctx)
{
    if (ctx.value(QStringLiteral("format")) == QLatin1String(KdbxFormat))
        return importKdbx(ctx, ctx.args().front());
    if (ctx.isSet(QStringLiteral("key-file")))
        throw UsageError{QStringLiteral("--key-file goes with --format kdbx")};
    const auto format = importFormat(ctx.value(QStringLiteral("format")));
    if (!ctx.isSet(QStringLiteral("format")) || !format)
        throw UsageError{QStringLiteral("import needs --format %1 or kdbx").arg(importFormatNames())};
    const QString file = ctx.args().front();

    // Each record goes to the vault as it is read and its values are wiped: the memory an import
    // takes is the file's bytes and one record, however many it holds.
    const auto forget = [](store::AccountRecord& r) {
        for (store::Value& value : r.values)
            if (value)
                core::wipe(*value);
        for (auto& [name, value] : r.extras)
            core::wipe(value);
    };
    QByteArray data;
    QString where;
    std::optional<OpenVault> v;
    const auto wipeData = qScopeGuard([&] { core::wipe(data); });
    if (file == QLatin1String("-")) {
        // The password comes first on standard input, then the data.
        v = openVault(ctx);
        data = readInput(ctx.io.in);
        where = QStringLiteral("standard input");
    } else {
        const QString what = QStringLiteral("The file \"%1\"").arg(shown(file));
        data = core::RegularFile::open(file, what, MaxImportBytes, tooLargeText(what)).readAll();
        where = QStringLiteral("\"%1\"").arg(shown(file));
        // A malformed file is refused before any password is asked for: a first reading checks
        // it whole, keeping none of its records.
        parseImport(*format, data, where, [&](store::AccountRecord&& r) { forget(r); });
        v = openVault(ctx);
    }
    auto db = openForWriting(ctx, v->connection);
    const qsizetype added = store::Records(*db).appendEach([&](const store::Records::Append& append) {
        parseImport(*format, data, where, [&](store::AccountRecord&& r) {
            append(r);
            forget(r);
        });
    });
    settleAfterWrite(*db);
    say(ctx.io.out, plural(added, "record", "records") + QStringLiteral(" added.\n"));
    return ExitOk;
}

} // namespace

Command importCommand()
{
    return Command{
        QStringLiteral("import"),
        QStringLiteral("--format F FILE [--key-file KEY]"),
        QStringLiteral("add the records of a file"),
        QStringLiteral(
            "Appends the records of FILE (- for standard input after the password) in file\n"
            "order, all in one transaction. F is one of:\n"
            "  csv            what tresk-cli export --format csv writes\n"
            "  keepassxc-csv  keepassxc-cli export --format csv (6 or 10 columns)\n"
            "  keepass-xml    keepassxc-cli export --format xml\n"
            "  bitwarden-csv  Bitwarden's individual-vault CSV\n"
            "  kdbx           a KeePass file (KDBX 3.1 or 4), opened with its password (asked\n"
            "                 after the program password; empty for none) and --key-file;\n"
            "                 what Tresk has no field for is kept with the record and goes\n"
            "                 back into a KeePass file that Tresk writes\n"
            "A malformed file, or a value longer than the editor holds (39 characters, 488\n"
            "for MoreInformation), is refused with its line number and nothing is imported.\n"
            "A two-factor setting (KeePassXC's otp string or TOTP column, KeePass 2's TimeOtp-*\n"
            "strings, Bitwarden's login_totp) becomes the record's (see tresk-cli otp); one\n"
            "Tresk cannot use is refused with its line number. A file larger than 64 MiB is\n"
            "refused before it is read (split it); FILE must be an ordinary file. Other values without a field\n"
            "of their own (another URL, custom fields) are added to MoreInformation as\n"
            "\"Name: value\" lines."),
        1,
        1,
        true,
        [](QCommandLineParser& p) {
            p.addOption({QStringLiteral("format"),
                         QStringLiteral("csv, keepassxc-csv, keepass-xml, bitwarden-csv or kdbx."),
                         QStringLiteral("F")});
            addKdbxOptions(p, false);
            p.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The file to import."));
        },
        runImport};
}

} // namespace cli
