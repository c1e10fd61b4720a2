// SPDX-License-Identifier: GPL-3.0-or-later
// merge: another copy of the vault, or the conflict copies a synchroniser left beside it.
#include "sync/merge.h"
#include "cli/commands/common.h"
#include "core/secure.h"
#include "core/visible.h"
#include "store/database.h"
#include "store/settings.h"

#include "sync/syncfolder.h"
#include <QFileInfo>

namespace cli {

using core::Error;

namespace {

// Merges into the open vault either one named file or the conflict copies beside the database.
// Both ways run inside store::writeFollowing, call settleAfterWrite and only then report, with
// summary wording the counts. With --old-settings, a second settings file is unlocked first, and
// its database key goes to mergeFile. Conflict copies that could not be merged turn into an error
// at the end, after the successful ones have been reported.
QString summary(const syncing::MergeResult& r)
{
    // Zeros are shown too, and the middle counts have no noun: "3 records added, 1 updated, 0
    // deleted, 2 versions kept in history".
    return QStringLiteral("%1 added, %2 updated, %3 deleted, %4 kept in history")
        .arg(plural(r.added, "record", "records"), QString::number(r.updated), QString::number(r.deleted),
             plural(r.kept, "version", "versions"));
}

int runMerge(Context& ctx)
{
    const bool conflicts = ctx.isSet(QStringLiteral("conflicts"));
    // Exactly one of the two must be given. With neither, both sides are false; with both, both
    // are true; equal sides are the error either way.
    if (conflicts == !ctx.args().isEmpty())
        throw UsageError{QStringLiteral("merge takes either FILE or --conflicts")};
    const QString oldSettings = ctx.value(QStringLiteral("old-settings"));
    if (conflicts && !oldSettings.isEmpty())
        throw UsageError{QStringLiteral("--old-settings goes with FILE, not with --conflicts")};
    const OpenVault v = openVault(ctx);
    // Stays null without --old-settings and is passed to mergeFile in that state.
    core::SecureBytes::Ptr key;
    if (!oldSettings.isEmpty()) {
        // The settings file from before a new database key opens what was saved under the old one.
        const store::Settings old = loadSettings(oldSettings);
        // Read after openVault, so input from a stream holds this vault's program password first
        // and the old one second. The prompt shows just the file name, to tell the two apart.
        QString answer = ctx.io.passwords.read(
            QStringLiteral("Program password of \"%1\": ").arg(QFileInfo(oldSettings).fileName()));
        const store::Unlocked u = old.unlock(answer, oldSettings);
        core::wipe(answer);
        // Access and connection are both tested because the key is taken through u.connection
        // right after.
        if (u.access == store::Unlocked::Access::None || !u.connection)
            throw Error(QStringLiteral("The password is wrong for the settings file \"%1\".").arg(shown(oldSettings)),
                        Error::Kind::WrongKey);
        // Kept in the outer variable because u ends with this block, while the merge needs the key
        // later.
        key = u.connection->key;
    }
    auto db = openForWriting(ctx, v.connection);
    if (!conflicts) {
        const QString file = ctx.args().front();
        syncing::MergeResult r;
        store::writeFollowing(*db, [&] { r = syncing::mergeFile(*db, file, key); });
        settleAfterWrite(*db);
        say(ctx.io.out, QStringLiteral("Merged \"%1\": %2.\n").arg(shown(file), summary(r)));
        return ExitOk;
    }
    syncing::ConflictMerge m;
    store::writeFollowing(*db, [&] { m = syncing::mergeConflictCopies(*db); });
    settleAfterWrite(*db);
    for (const QString& file : m.merged)
        say(ctx.io.out, QStringLiteral("Merged and deleted \"%1\".\n").arg(shown(file)));
    // Three outcomes: some merged gives the totals, none merged and none refused means there were
    // no copies, and refusals alone print nothing here because the lines below report them.
    if (!m.merged.isEmpty())
        say(ctx.io.out, QStringLiteral("In all: %1.\n").arg(summary(m.totals)));
    else if (m.refused.isEmpty())
        say(ctx.io.out, QStringLiteral("There are no conflict copies.\n"));
    if (m.refused.isEmpty())
        return ExitOk;
    // Prints every refusal but the last, which becomes the thrown error. With three refused,
    // numbers 0 and 1 are printed here and number 2 is thrown.
    for (qsizetype i = 0; i + 1 < m.refused.size(); ++i)
        say(ctx.io.err, core::visibleText(m.refused[i]) + QLatin1Char('\n'));
    // Thrown although other copies may have been merged: those have already been written and
    // reported, and the error tells of the ones still left.
    throw Error(m.refused.back() + QStringLiteral(" It was left where it is."));
}

} // namespace

Command mergeCommand()
{
    Command c{QStringLiteral("merge"),
              QStringLiteral("[--old-settings OLD] FILE | --conflicts"),
              QStringLiteral("merge another copy of the vault into this one"),
              QStringLiteral("Merges FILE, another copy of this vault (it must open with the same database\n"
                             "password), into the vault in one transaction, record by record: a record only in\n"
                             "FILE is added unless the vault deleted it later; of two different versions the\n"
                             "newer wins and the older is kept in history; a deletion wins over an older\n"
                             "version. Merging twice changes nothing the second time.\n"
                             "--conflicts merges every conflict copy Syncthing left beside the database\n"
                             "(Tresk.sync-conflict-*.db) and deletes each once merged; Tresk does this itself\n"
                             "after unlocking.\n"
                             "--old-settings OLD opens FILE with the database key of the settings file OLD\n"
                             "(kept from before a new key), asking for OLD's program password after this\n"
                             "vault's."),
              0,
              1,
              true,
              [](QCommandLineParser& p) {
                  p.addOption({QStringLiteral("conflicts"),
                               QStringLiteral("Merge the synchroniser's conflict copies beside the database.")});
                  p.addOption({QStringLiteral("old-settings"),
                               QStringLiteral("Open FILE with the key of this settings file from before a new key."),
                               QStringLiteral("OLD")});
                  p.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The copy to merge."),
                                          QStringLiteral("[FILE]"));
              },
              runMerge};
    // Set on a named object, since the braces above end with the handler and do not cover this
    // field.
    c.mergesConflictCopies = true;
    return c;
}

} // namespace cli
