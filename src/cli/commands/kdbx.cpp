// SPDX-License-Identifier: GPL-3.0-or-later
// kdbx link|sync|unlink: one KeePass file kept in step with the vault.
#include "cli/commands/common.h"
#include "cli/commands/kdbxfile.h"
#include "kdbx/file.h"
#include "kdbx/link.h"
#include "kdbx/mapping.h"
#include "store/database.h"
#include "store/filesystem.h"
#include "store/vault.h"

#include <QDir>
#include <QFileInfo>

#include <cstring>

namespace cli {

using core::Error;

namespace {

// Links the vault to a KeePass file, syncs the two, or forgets the link. runKdbx chooses by the
// first argument; link and sync both end in syncNow, which gets the new link from runLink or loads
// the stored one. The vault is opened before the KeePass password is read, since both come from
// the same password source in that order. runLink writes an empty KeePass file first when there is
// none, so syncNow has a file to work with in either case.
QString summary(const kdbx::SyncResult& r)
{
    QStringList parts;
    if (r.toVault)
        parts << QStringLiteral("%1 from the file").arg(plural(r.toVault, "record", "records"));
    if (r.toFile)
        parts << QStringLiteral("%1 to the file").arg(plural(r.toFile, "entry", "entries"));
    if (r.deletedInVault)
        parts << QStringLiteral("%1 deleted as in the file").arg(plural(r.deletedInVault, "record", "records"));
    if (r.deletedInFile)
        parts << QStringLiteral("%1 deleted in the file").arg(plural(r.deletedInFile, "entry", "entries"));
    if (r.bothChanged)
        parts << QStringLiteral("%1 changed on both sides (the newer kept, the other in History)")
                     .arg(plural(r.bothChanged, "record", "records"));
    // Zero counts were left out above, so an empty list means that no record or entry was counted
    // on either side.
    if (parts.isEmpty())
        return QStringLiteral("In step: nothing to sync.\n");
    // With toVault 2, deletedInFile 1 and fileWritten true this gives "Synced: 2 records from the
    // file; 1 entry deleted in the file. The KeePass file was written."
    return QStringLiteral("Synced: %1.%2\n")
        .arg(parts.join(QStringLiteral("; ")),
             r.fileWritten ? QStringLiteral(" The KeePass file was written.") : QString());
}

int syncNow(Context& ctx, const OpenVault& v, const std::optional<kdbx::Link>& newLink)
{
    auto db = openForWriting(ctx, v.connection);
    kdbx::SyncResult result;
    store::writeFollowing(*db, [&] {
        // A link passed in wins over the stored one; sync passes std::nullopt and so depends on an
        // earlier link. Throwing from inside the callback leaves syncLinked uncalled.
        std::optional<kdbx::Link> link = newLink ? newLink : kdbx::loadLink(*db);
        if (!link)
            throw Error(
                QStringLiteral("No KeePass file is linked to the vault; link one with tresk-cli kdbx link FILE."),
                Error::Kind::NotFound);
        result = kdbx::syncLinked(*db, *link);
    });
    settleAfterWrite(*db);
    say(ctx.io.out, summary(result));
    return ExitOk;
}

int runLink(Context& ctx)
{
    // The word link is itself the first argument, so the command and its file make two.
    if (ctx.args().size() != 2)
        throw UsageError{QStringLiteral("kdbx link needs the KeePass file")};
    // The path goes into the link, which later syncs load again, perhaps from another working
    // folder; a relative path would then point elsewhere.
    const QString file = QDir::cleanPath(QFileInfo(ctx.args().at(1)).absoluteFilePath());
    const bool exists = QFileInfo::exists(file);
    if (exists && !QFileInfo(file).isFile())
        throw Error(QStringLiteral("\"%1\" is not a plain file.").arg(shown(file)), Error::Kind::BadInput);
    const OpenVault v = openVault(ctx);
    kdbx::Link link;
    link.path = file;
    if (ctx.isSet(QStringLiteral("key-file")))
        link.keyFile = QDir::cleanPath(QFileInfo(ctx.value(QStringLiteral("key-file"))).absoluteFilePath());
    const bool keyFile = !link.keyFile.isEmpty();
    // An existing file needs its password read once, while a new one goes through newPassword, as
    // a password being chosen.
    QString password = exists ? ctx.io.passwords.read(QStringLiteral("KeePass file's password: "))
                              : newPassword(ctx, QStringLiteral("KeePass file's password"));
    // False only for an empty password together with a key file. An empty password without a key
    // file still counts as a password, which an existing file may have; for a new file that case
    // is refused just below.
    link.hasPassword = !password.isEmpty() || !keyFile;
    link.password = password;
    core::wipe(password);
    if (!exists) {
        if (!keyFile && link.password.isEmpty())
            throw Error(
                QStringLiteral("A KeePass file needs a password or a key file (--key-file); nothing was linked."),
                Error::Kind::BadInput);
        // Called for its effect, with the returned key unused: the key file must be there before
        // linkKey builds the key from the link. The cipher and derivation options are read only in
        // this branch, since they shape a new file.
        kdbxKeyFile(ctx, true); // a new file may have a new key file
        // A new, empty file; the first sync fills it.
        const int rc = store::writeFileAtomically(
            file, kdbx::writeFile(kdbx::fileFromRecords({}, kdbxExportSettings(ctx)), kdbx::linkKey(link)));
        if (rc != 0)
            throw Error(
                QStringLiteral("Could not write \"%1\": %2.").arg(shown(file), QString::fromLocal8Bit(strerror(rc))),
                Error::Kind::ReadOnly);
    }
    // The link is handed over directly because nothing has stored it in the vault at this point.
    return syncNow(ctx, v, link);
}

int runKdbx(Context& ctx)
{
    const QString what = ctx.args().front();
    if (what == QLatin1String("link"))
        return runLink(ctx);
    // Reached by everything but link, so "sync FILE" is refused here instead of having its file
    // ignored.
    if (ctx.args().size() != 1)
        throw UsageError{QStringLiteral("kdbx %1 takes no file").arg(what)};
    if (what == QLatin1String("sync"))
        return syncNow(ctx, openVault(ctx), std::nullopt);
    if (what == QLatin1String("unlink")) {
        const OpenVault v = openVault(ctx);
        auto db = openForWriting(ctx, v.connection);
        // Only the link is removed; neither the KeePass file nor a record is touched, as the
        // message says.
        store::writeFollowing(*db, [&] { kdbx::removeLink(*db); });
        say(ctx.io.out, QStringLiteral("The vault is no longer linked to a KeePass file; the file and the records stay "
                                       "as they are.\n"));
        return ExitOk;
    }
    throw UsageError{QStringLiteral("kdbx knows link, sync and unlink, not \"%1\"").arg(what)};
}

} // namespace

Command kdbxCommand()
{
    return Command{
        QStringLiteral("kdbx"),
        QStringLiteral("link FILE [--key-file KEY] | sync | unlink"),
        QStringLiteral("keep a KeePass file in step with the vault"),
        QStringLiteral("link FILE links the vault to the KeePass file FILE (made when it does not exist, with\n"
                       "the vault's records) and syncs at once; its password is asked after the program\n"
                       "password (twice for a new file; empty for none with --key-file) and kept in the\n"
                       "vault. sync merges both ways by entry: what changed on one side since the last sync\n"
                       "goes to the other, a value changed on both keeps the newer and the other in History,\n"
                       "a deletion on one side deletes on the other unless the other changed it. The file is\n"
                       "written only when something changed, atomically, and not while a KeePass lock file\n"
                       "(FILE.lock, .FILE.lock) is beside it. unlink forgets the link. The window syncs after\n"
                       "each save and at unlock while a file is linked."),
        1,
        2,
        true,
        [](QCommandLineParser& p) {
            // The full option set is asked for, not just --key-file, because link can make a new
            // file and then needs a cipher and key derivation.
            addKdbxOptions(p, true);
            p.addPositionalArgument(QStringLiteral("link|sync|unlink"), QStringLiteral("What to do."));
            p.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The KeePass file (link)."));
        },
        runKdbx};
}

} // namespace cli
