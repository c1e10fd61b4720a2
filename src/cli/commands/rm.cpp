// SPDX-License-Identifier: GPL-3.0-or-later
// rm: delete one record, after asking, as the window's Delete does; History keeps it.
#include "cli/commands/common.h"
#include "cli/commands/recordedit.h"

#include "store/database.h"
#include "store/recordset.h"

namespace cli {

using core::Error;

namespace {

// What can be refused without the vault is refused first: a malformed ID, then a run that could
// not ask its question. After that the record is made current in rs, because recordName and
// deleteRecord both work on the current record and take no ID.
int runRm(Context& ctx)
{
    const qint64 id = recordId(ctx.args().front());
    const bool yes = ctx.isSet(QStringLiteral("yes"));
    // A script's standard input cannot answer the question; guessing would delete by accident.
    if (!yes && !ctx.io.passwords.interactive())
        throw UsageError{QStringLiteral("rm asks before it deletes, and standard input is not a terminal: add --yes to "
                                        "delete without asking")};
    const OpenVault v = openVault(ctx);
    auto db = openForWriting(ctx, v.connection);
    store::Recordset rs(*db);
    rs.open();
    // An unknown ID ends here with NotFound, so the user is never asked about a record that does
    // not exist.
    moveToRecord(rs, id);
    if (!yes) {
        const QString answer = ctx.io.passwords
                                   .ask(QStringLiteral("Delete record %1, %2? [y/N] ").arg(id).arg(recordName(rs)))
                                   .trimmed()
                                   .toLower();
        // "Y", " yes " and "YES" all pass after trimming and lowering; an empty line counts as no.
        // A refusal leaves by an exception, so neither the deletion nor its message below is
        // reached.
        if (answer != QLatin1String("y") && answer != QLatin1String("yes"))
            throw Error(QStringLiteral("Record %1 was not deleted.").arg(id), Error::Kind::General);
    }
    // The question may have stood open for a while. Noticing a change made meanwhile is left to
    // the record set's conflict check.
    rs.deleteRecord();
    say(ctx.io.out, QStringLiteral("Record %1 deleted; tresk-cli history lists it and tresk-cli restore brings it "
                                   "back.\n")
                        .arg(id));
    return ExitOk;
}

} // namespace

Command rmCommand()
{
    return Command{
        QStringLiteral("rm"),
        QStringLiteral("[--yes] ID"),
        QStringLiteral("delete a record"),
        QStringLiteral("Deletes record ID (see tresk-cli list) after asking on the terminal, or at once\n"
                       "with --yes; without a terminal --yes is required. Its last version goes into\n"
                       "history, from where tresk-cli restore brings it back. When another program\n"
                       "changed or deleted the record in the meantime, nothing is deleted."),
        1,
        1,
        true,
        [](QCommandLineParser& p) {
            p.addOption({{QStringLiteral("y"), QStringLiteral("yes")}, QStringLiteral("Delete without asking.")});
            p.addPositionalArgument(QStringLiteral("ID"), QStringLiteral("The record to delete."));
        },
        runRm};
}

} // namespace cli
