// SPDX-License-Identifier: GPL-3.0-or-later
// history: the versions that edits, deletions, restores and merges replaced.
#include "store/history.h"
#include "cli/commands/common.h"
#include "core/secure.h"
#include "store/database.h"
#include "sync/merge.h"

#include <QDateTime>

namespace cli {

namespace {

// Takes milliseconds since 1970 and shows them in local time, to the second.
QString when(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Builds the whole list in one string, prints it once and wipes it. Unlike find, an empty result
// is no error: it prints nothing and returns ExitOk.
int runHistory(Context& ctx)
{
    // Stays 0 when no ID is given, which asks store::history for the versions of all records.
    qint64 id = 0;
    if (!ctx.args().isEmpty()) {
        bool ok = false;
        id = ctx.args().front().toLongLong(&ok);
        // Zero has to be refused along with negative numbers and text: passed on, a typed 0 would
        // mean "all records" instead of one.
        if (!ok || id <= 0)
            throw UsageError{QStringLiteral("\"%1\" is not a record ID").arg(ctx.args().front())};
    }
    const bool showPassword = ctx.isSet(QStringLiteral("show-password"));
    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    QString text;
    for (const store::HistoryEntry& h : store::history(*db, id)) {
        // Each line opens with the history ID, the number that restore takes, and not the record's
        // ID. The second column is the record's present ID, or "-" when currentId is not above 0.
        // So a line starting "12, -" is version 12 of a record that is gone.
        text += QString::number(h.historyId) + QLatin1Char('\t')
                + (h.currentId > 0 ? QString::number(h.currentId) : QStringLiteral("-")) + QLatin1Char('\t')
                + when(h.modified) + QLatin1Char('\t') + when(h.replaced) + QLatin1Char('\t')
                + store::causeText(h.cause);
        // Old passwords are masked just like current ones, and a version without a password leaves
        // the column empty. Passing the other values through oneLine keeps tabs and line breaks
        // inside them from breaking the columns.
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
            text += QLatin1Char('\t');
            const store::Value& value = h.values[size_t(f)];
            if (f == store::FieldPassword && !showPassword)
                text += value ? QStringLiteral("********") : QString();
            else
                text += oneLine(value);
        }
        text += QLatin1Char('\n');
    }
    say(ctx.io.out, text);
    // With --show-password the text holds old passwords, which may still be in use elsewhere, so
    // it is wiped once printed.
    core::wipe(text);
    return ExitOk;
}

} // namespace

// From 0 to 1 arguments are allowed, which is why runHistory tests args() for emptiness before it
// calls front().
Command historyCommand()
{
    return Command{QStringLiteral("history"),
                   QStringLiteral("[--show-password] [ID]"),
                   QStringLiteral("list the versions that edits and merges replaced"),
                   QStringLiteral("Lists the versions kept in history (every version an update, a deletion, a\n"
                                  "restore or a merge replaced, up to HistoryMaxVersions a record), oldest first,\n"
                                  "or only those of record ID. One line each, separated by tabs: the history ID,\n"
                                  "the record's ID now (- when it is deleted), when the version was saved, when it\n"
                                  "was replaced, what replaced it (local: an update or deletion on this device;\n"
                                  "merge: a newer version from another copy; restore: tresk-cli restore), and the\n"
                                  "five fields, the password as ******** unless --show-password is given.\n"
                                  "tresk-cli restore HISTORY-ID brings one back."),
                   0,
                   1,
                   true,
                   [](QCommandLineParser& p) {
                       p.addOption({QStringLiteral("show-password"), QStringLiteral("Print the passwords.")});
                       // The third text is the form shown in the usage line; its brackets mark the
                       // ID as optional.
                       p.addPositionalArgument(QStringLiteral("ID"), QStringLiteral("Only this record's versions."),
                                               QStringLiteral("[ID]"));
                   },
                   runHistory};
}

} // namespace cli
