// SPDX-License-Identifier: GPL-3.0-or-later
// restore: a version from history becomes the current one again.
#include "cli/commands/common.h"
#include "store/database.h"
#include "store/history.h"
#include "store/records.h"
#include "sync/merge.h"

namespace cli {

namespace {

// Makes a history entry the current version of its record. The number is checked first, then the
// vault is opened for writing, Records::restore does the change and settleAfterWrite follows it
// before success is reported.
int runRestore(Context& ctx)
{
    bool ok = false;
    const qint64 historyId = ctx.args().front().toLongLong(&ok);
    // Checked before openVault, so a mistyped number costs no password. Text such as "5a", zero,
    // negative numbers and numbers beyond 64 bits are all refused.
    if (!ok || historyId <= 0)
        throw UsageError{QStringLiteral("\"%1\" is not a history ID").arg(ctx.args().front())};
    const OpenVault v = openVault(ctx);
    auto db = openForWriting(ctx, v.connection);
    // The argument is a history ID while the result is the record's ID; they are different
    // numbers, and the message needs both.
    const qint64 id = store::Records(*db).restore(historyId);
    // Belongs after the write and before the message, while the database is still open.
    settleAfterWrite(*db);
    say(ctx.io.out, QStringLiteral("Record %1 holds history entry %2 again.\n").arg(id).arg(historyId));
    return ExitOk;
}

} // namespace

// Takes exactly one positional argument, the history ID that runRestore reads with front().
Command restoreCommand()
{
    return Command{QStringLiteral("restore"),
                   QStringLiteral("HISTORY-ID"),
                   QStringLiteral("make a version from history the current one"),
                   QStringLiteral("Makes history entry HISTORY-ID (see tresk-cli history) the current version of\n"
                                  "its record, its extra values (a one-time-password setting) included, bringing\n"
                                  "the record back when it was deleted. The version it replaces goes into history\n"
                                  "(as replaced by restore), so nothing is lost; as the newest change, the\n"
                                  "restored version wins when the copies are merged."),
                   1,
                   1,
                   true,
                   [](QCommandLineParser& p) {
                       p.addPositionalArgument(QStringLiteral("HISTORY-ID"), QStringLiteral("The entry to restore."));
                   },
                   runRestore};
}

} // namespace cli
