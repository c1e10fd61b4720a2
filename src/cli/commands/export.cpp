// SPDX-License-Identifier: GPL-3.0-or-later
// export: every record to a file or standard output.
#include "cli/commands/common.h"
#include "cli/formats.h"
#include "store/database.h"
#include "store/filesystem.h"
#include "store/records.h"
#include "store/settings.h"
#include "store/vault.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>

namespace cli {

using core::Error;

namespace {

// Turns an errno value into the Error the user sees. A full disk or a used-up quota becomes
// DiskFull, any other code ReadOnly. It never returns, so callers need no return after it.
[[noreturn]] void cannotWrite(const QString& path, int err)
{
    throw Error(QStringLiteral("Could not write \"%1\": %2.").arg(shown(path), QString::fromLocal8Bit(strerror(err))),
                err == ENOSPC || err == EDQUOT ? Error::Kind::DiskFull : Error::Kind::ReadOnly);
}

// Writes the whole file under a temporary name (0600 from the start), syncs it and only then gives
// it its name: a failed export, or a power cut at any moment, leaves no partial file, and without
// `force` an existing file stays. Through the FileSystem seam, as every file Tresk writes.
void writeExport(const QString& path, const QByteArray& bytes, bool force)
{
    store::FileSystem& fs = store::FileSystem::current();
    const QFileInfo info(path);
    const QString target = info.absoluteFilePath();
    // The temporary file sits in the target's own folder because neither rename() nor link() can
    // cross file systems. The random number is padded to 16 hex digits: 255 would end the name in
    // 00000000000000ff.
    const QString temp = info.absoluteDir().filePath(
        QStringLiteral(".tresk-export-%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0')));
    // A failed write may leave a partial file, so the temporary name is removed first. A full
    // disk, quota or I/O error is reported against the file. Other codes, such as EACCES, mean
    // that the folder would not take a new file, so the message names the folder.
    if (const int err = fs.writeNew(temp, bytes); err != 0) {
        fs.remove(temp);
        if (err == ENOSPC || err == EDQUOT || err == EIO)
            cannotWrite(path, err);
        throw Error(QStringLiteral("Could not write to the folder \"%1\": %2.")
                        .arg(shown(info.absolutePath()), QString::fromLocal8Bit(strerror(err))),
                    Error::Kind::ReadOnly);
    }
    // The contents must be on disk before the final name points to them. `err` carries the first
    // failure on: if the sync fails, neither rename nor link is tried.
    int err = fs.sync(temp);
    if (err == 0)
        err = force ? fs.rename(temp, target) : fs.link(temp, target); // link() never replaces a file
    // After link() the file has two names and the temporary one must go. After a successful
    // rename() it is already gone. On failure it is removed in both modes, and `err` keeps the
    // code for the checks below.
    if (!force || err != 0)
        fs.remove(temp);
    // Reached when a file took the name after runExport's own check, for instance while the
    // password was being typed.
    if (err == EEXIST)
        throw Error(QStringLiteral("The file \"%1\" already exists; add --force to replace it.").arg(shown(path)),
                    Error::Kind::BadInput);
    if (err != 0)
        cannotWrite(path, err);
    // Syncing the file does not cover its folder entry; this makes the new name itself last
    // through a power cut.
    store::syncDir(info.absolutePath());
}

// Format and target are checked before unlocking, so a mistake there costs no password prompt. The
// whole export is then built in memory, written in one go and wiped on each way out after that.
int runExport(Context& ctx)
{
    const auto format = exportFormat(ctx.value(QStringLiteral("format")));
    if (!ctx.isSet(QStringLiteral("format")) || !format)
        throw UsageError{QStringLiteral("export needs --format %1").arg(exportFormatNames())};
    const QString output = ctx.isSet(QStringLiteral("output")) ? ctx.value(QStringLiteral("output"))
                                                               : QStringLiteral("-");
    // Only the exact text "-" means standard output; a file of that name can still be written as
    // "./-".
    const bool toStdout = output == QLatin1String("-");
    const bool force = ctx.isSet(QStringLiteral("force"));
    if (!toStdout) {
        // isFile() follows a symbolic link, so the separate isSymLink() test is what refuses a
        // link to a plain file.
        const QFileInfo target(output);
        // --force replaces a file, never a device or a folder (think of /dev/null).
        if (target.exists() && (!target.isFile() || target.isSymLink()))
            throw Error(QStringLiteral("\"%1\" is not a plain file; name a new file, or - for standard output.")
                            .arg(shown(output)),
                        Error::Kind::BadInput);
        // An early answer only. The final word without --force is link() in writeExport, which
        // fails if the file has appeared since.
        if (target.exists() && !force)
            throw Error(QStringLiteral("The file \"%1\" already exists; add --force to replace it.").arg(shown(output)),
                        Error::Kind::BadInput);
    }

    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    const std::vector<store::AccountRecord> rows = store::Records(*db).readAll();
    QByteArray bytes = exportRecords(*format, rows);
    if (toStdout) {
        // A short write counts as a failure too. The bytes hold passwords, so they are wiped
        // before the throw leaves the function.
        if (ctx.io.out.write(bytes) != bytes.size()) {
            core::wipe(bytes);
            throw Error(QStringLiteral("Could not write the export to standard output."), Error::Kind::ReadOnly);
        }
    } else {
        try {
            writeExport(output, bytes, force);
        } catch (...) {
            // Catches everything just to wipe the bytes; the rethrow passes the same error on
            // unchanged.
            core::wipe(bytes);
            throw;
        }
    }
    core::wipe(bytes);
    // Goes to standard error so that a piped export holds nothing but records, and comes only
    // after the write succeeded.
    say(ctx.io.err, QStringLiteral("%1: warning: %2 %3 %4 with every password in the clear; keep it safe and delete "
                                   "it when you no longer need it.\n")
                        .arg(QLatin1String(Program),
                             toStdout ? QStringLiteral("the output") : QStringLiteral("\"%1\"").arg(shown(output)),
                             toStdout ? QStringLiteral("carries") : QStringLiteral("holds"),
                             plural(qsizetype(rows.size()), "record", "records")));
    return ExitOk;
}

} // namespace

// The two 0s allow no positional arguments: the target is named with --output, never as a bare
// word.
Command exportCommand()
{
    return Command{
        QStringLiteral("export"),
        QStringLiteral("--format F [--output FILE|-] [--force]"),
        QStringLiteral("write every record to a file"),
        QStringLiteral("Writes every record, passwords included and in the clear, as F:\n"
                       "  csv            ID,DomainName,EMail,AccountName,Password,MoreInformation (RFC 4180),\n"
                       "                 and otp (one-time-password settings) when a record has one\n"
                       "  keepass-xml    KeePass 2 XML, for keepassxc-cli import (a two-factor setting as\n"
                       "                 KeePassXC's otp string)\n"
                       "  bitwarden-csv  Bitwarden's individual-vault CSV (a two-factor setting as login_totp)\n"
                       "The file is made with mode 0600 and never replaces one without --force."),
        0,
        0,
        true,
        [](QCommandLineParser& p) {
            p.addOption(
                {QStringLiteral("format"), QStringLiteral("csv, keepass-xml or bitwarden-csv."), QStringLiteral("F")});
            p.addOption({{QStringLiteral("o"), QStringLiteral("output")},
                         QStringLiteral("The file to write, or - for standard output (the default)."),
                         QStringLiteral("FILE")});
            p.addOption({QStringLiteral("force"), QStringLiteral("Replace an existing file.")});
        },
        runExport};
}

} // namespace cli
