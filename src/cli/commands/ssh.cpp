// SPDX-License-Identifier: GPL-3.0-or-later
// ssh: the SSH keys records keep, which the running Tresk's agent serves.
#include "cli/commands/common.h"
#include "cli/commands/recordedit.h"

#include "core/secure.h"
#include "sshagent/keyfile.h"
#include "sshagent/vaultkeys.h"
#include "store/database.h"
#include "store/recordset.h"

#include <QFile>
#include <QFileInfo>

namespace cli {

using core::Error;

namespace {

// Gives vault records their SSH private keys, lists the keys kept there and takes them away again.
// runSsh checks the arguments and hands over to addKey, listKeys or removeKey. Adding has two
// halves: the key file is read, decrypted, parsed and labelled first, and the vault is opened for
// writing only once that has worked, so a bad key file changes no record. The key and its
// certificate live in two extras of the record, ExtraSshKey and ExtraSshCert, which adding and
// removing change together before one update and settleAfterWrite.
constexpr qint64 MaxKeyFile = 64 * 1024; // a 16384-bit rsa key is under 13 KiB

// A key or certificate file's text: a regular file of a key's size.
std::string readKeyFile(const QString& path)
{
    const QFileInfo info(path);
    // Tested apart from the next check so that a mistyped path is reported as NotFound, not as a
    // bad key file.
    if (!info.exists())
        throw Error(QStringLiteral("The file \"%1\" does not exist.").arg(shown(path)), Error::Kind::NotFound);
    if (!info.isFile() || info.size() > MaxKeyFile)
        throw Error(QStringLiteral("\"%1\" is not a key file.").arg(shown(path)), Error::Kind::BadInput);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("\"%1\" cannot be read: %2").arg(shown(path), file.errorString()));
    // One byte over the limit is asked for, as the file may have grown since its size was checked:
    // 65536 bytes pass, while 65537 show that there is too much.
    QByteArray bytes = file.read(MaxKeyFile + 1);
    // This makes a second copy of what may be a private key. The first is wiped here; wiping the
    // returned one is up to the caller, as addKey does.
    std::string text = bytes.toStdString();
    core::wipe(bytes);
    if (text.size() > size_t(MaxKeyFile)) {
        sshagent::wipeBytes(text);
        throw Error(QStringLiteral("\"%1\" is not a key file.").arg(shown(path)), Error::Kind::BadInput);
    }
    return text;
}

QString describe(const sshagent::Key& key)
{
    return QStringLiteral("%1 %2").arg(QString::fromStdString(key.base),
                                       QString::fromStdString(sshagent::fingerprint(key.blob)));
}

int addKey(Context& ctx, qint64 id)
{
    // Checked here, since the option belongs to add alone and list and remove run without it.
    if (!ctx.isSet(QStringLiteral("key")))
        throw UsageError{QStringLiteral("ssh add takes the key file: ssh add ID --key FILE")};
    const QString file = ctx.value(QStringLiteral("key"));
    std::string text = readKeyFile(file);
    std::string plain;
    try {
        std::string passphrase;
        // Only an encrypted key asks for a passphrase; for any other the string stays empty. The
        // typed text exists twice, as QString and as std::string, and each copy is wiped on its
        // own.
        if (sshagent::isEncryptedKey(text)) {
            QString typed = ctx.io.passwords.read(QStringLiteral("Passphrase for %1: ").arg(shown(file)));
            passphrase = typed.toStdString();
            core::wipe(typed);
        }
        // The inner try exists for the passphrase: whatever goes wrong, it is wiped and the same
        // exception goes on to the outer catch, which turns a KeyError into an Error naming the
        // file.
        try {
            plain = sshagent::toOpenSshKey(text, passphrase);
        } catch (...) {
            sshagent::wipeBytes(passphrase);
            throw;
        }
        sshagent::wipeBytes(passphrase);
    } catch (const sshagent::KeyError& e) {
        sshagent::wipeBytes(text);
        throw Error(QStringLiteral("\"%1\": %2").arg(shown(file), QString::fromStdString(e.text)),
                    Error::Kind::BadInput);
    }
    sshagent::wipeBytes(text);

    std::vector<sshagent::Key> keys;
    try {
        keys = sshagent::parseOpenSshPrivateKey(plain);
    } catch (const sshagent::KeyError& e) {
        sshagent::wipeBytes(plain);
        throw Error(QStringLiteral("\"%1\": %2").arg(shown(file), QString::fromStdString(e.text)),
                    Error::Kind::BadInput);
    }
    sshagent::wipeBytes(plain);
    // None and several are both refused, which also makes front() below valid.
    if (keys.size() != 1)
        throw Error(QStringLiteral("\"%1\" holds %2 keys; a record keeps one.").arg(shown(file)).arg(keys.size()),
                    Error::Kind::BadInput);
    sshagent::Key key = std::move(keys.front());

    // The comment ssh-add -l shows: the one of the key's .pub, else the file's name.
    const QString base = file.endsWith(QLatin1String(".pub")) ? file.chopped(4) : file;
    // A comment inside the private key wins, and then the .pub is not even opened.
    if (key.comment.empty()) {
        try {
            // The .pub is optional, so it is looked for first: readKeyFile would throw NotFound
            // for a missing one. One that is there but does not parse is passed over, and the
            // file's name serves instead.
            if (QFileInfo(base + QStringLiteral(".pub")).isFile())
                key.comment = sshagent::parsePublicLine(readKeyFile(base + QStringLiteral(".pub"))).comment;
        } catch (const sshagent::KeyError&) {
        }
        // The last resort: a key at keys/work without a comment is called "work".
        if (key.comment.empty())
            key.comment = QFileInfo(base).fileName().toStdString();
    }
    // A certificate beside the key (ssh-keygen -s writes KEY-cert.pub) goes with it.
    QString certificate;
    const QString certFile = base + QStringLiteral("-cert.pub");
    if (QFileInfo(certFile).isFile()) {
        const std::string line = readKeyFile(certFile);
        try {
            // Unlike a .pub that does not parse, a certificate that is refused here ends the
            // command, still before the vault is opened.
            sshagent::withCertificate(key, line);
        } catch (const sshagent::KeyError& e) {
            throw Error(QStringLiteral("\"%1\": %2").arg(shown(certFile), QString::fromStdString(e.text)),
                        Error::Kind::BadInput);
        }
        certificate = QString::fromStdString(line).trimmed();
    }

    const OpenVault v = openVault(ctx);
    auto db = openForWriting(ctx, v.connection);
    store::Recordset rs(*db);
    rs.open();
    moveToRecord(rs, id);
    // Must be read before setExtra below, or a first key would be reported as a new one.
    const bool had = rs.extra(QString::fromLatin1(sshagent::ExtraSshKey)).has_value();
    // Written from the parsed key, not from the file's text, so that the comment chosen above is
    // stored with it.
    std::string stored = sshagent::openSshPrivateKey(key);
    QString value = QString::fromStdString(stored);
    sshagent::wipeBytes(stored);
    rs.setExtra(QString::fromLatin1(sshagent::ExtraSshKey), value);
    core::wipe(value);
    // Without a certificate the extra is cleared, so the one of an earlier key does not stay
    // beside the new key.
    rs.setExtra(QString::fromLatin1(sshagent::ExtraSshCert),
                certificate.isEmpty() ? std::nullopt : std::optional<QString>(certificate));
    rs.update();
    settleAfterWrite(*db);
    // The last arguments go in with a single arg() call, which replaces them all at once: a "%5"
    // inside the key's comment stays plain text.
    say(ctx.io.out, QStringLiteral("Record %1 %2 SSH key: %3 (%4)%5.\n")
                        .arg(id)
                        .arg(had ? QStringLiteral("has a new") : QStringLiteral("has the"))
                        .arg(describe(key), QString::fromStdString(key.comment),
                             certificate.isEmpty() ? QString() : QStringLiteral(", with its certificate")));
    // Goes to the error stream, so the output holds only the result.
    say(ctx.io.err,
        QStringLiteral("The key file itself is left as it is; delete it once you trust the copy in Tresk.\n"));
    return ExitOk;
}

// Opens the database without openForWriting, as it only reads. Each row that is not deleted is
// made current with moveTo before its extras are read.
int listKeys(Context& ctx)
{
    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    store::Recordset rs(*db);
    rs.open();
    int found = 0;
    for (int row = 0; row < rs.rowCount(); ++row) {
        if (rs.isDeleted(row))
            continue;
        rs.moveTo(row);
        std::optional<QString> text = rs.extra(QString::fromLatin1(sshagent::ExtraSshKey));
        if (!text)
            continue;
        const std::optional<QString> cert = rs.extra(QString::fromLatin1(sshagent::ExtraSshCert));
        // A record without a certificate passes an empty string. The stored text is wiped as soon
        // as the keys are parsed from it.
        const std::vector<sshagent::Key> keys = sshagent::recordKeys(*text, cert.value_or(QString()));
        core::wipe(*text);
        // Counted before the key is known to be usable: a record whose key cannot be used still
        // gets its line, and the "No record" message stays away.
        ++found;
        if (keys.empty()) {
            say(ctx.io.out, QStringLiteral("%1\t(a key Tresk cannot use)\n").arg(rs.rowId(row)));
            continue;
        }
        // A record can yield more than one key. The last is the one shown, and having more than
        // one is what marks the line with "certificate".
        const sshagent::Key& key = keys.back();
        say(ctx.io.out, QStringLiteral("%1\t%2\t%3%4\n")
                            .arg(rs.rowId(row))
                            .arg(describe(key), oneLine(QString::fromStdString(key.comment)),
                                 keys.size() > 1 ? QStringLiteral("\tcertificate") : QString()));
    }
    if (!found)
        say(ctx.io.err,
            QStringLiteral("No record has an SSH key; tresk-cli ssh add ID --key FILE gives one its key.\n"));
    return ExitOk;
}

int removeKey(Context& ctx, qint64 id)
{
    const OpenVault v = openVault(ctx);
    auto db = openForWriting(ctx, v.connection);
    store::Recordset rs(*db);
    rs.open();
    moveToRecord(rs, id);
    // Leaves before update, so a record without a key is not written. This still counts as
    // success.
    if (!rs.extra(QString::fromLatin1(sshagent::ExtraSshKey))) {
        say(ctx.io.out, QStringLiteral("Record %1 has no SSH key; nothing was changed.\n").arg(id));
        return ExitOk;
    }
    rs.setExtra(QString::fromLatin1(sshagent::ExtraSshKey), std::nullopt);
    rs.setExtra(QString::fromLatin1(sshagent::ExtraSshCert), std::nullopt);
    rs.update();
    settleAfterWrite(*db);
    say(ctx.io.out, QStringLiteral("Record %1's SSH key removed; tresk-cli history keeps it.\n").arg(id));
    return ExitOk;
}

int runSsh(Context& ctx)
{
    const QStringList args = ctx.args();
    const QString action = args.front();
    if (action == QLatin1String("list")) {
        if (args.size() != 1)
            throw UsageError{QStringLiteral("ssh list takes no record")};
        return listKeys(ctx);
    }
    // Comes before the count of arguments, so a misspelt action is named instead of being asked
    // for an ID.
    if (action != QLatin1String("add") && action != QLatin1String("remove"))
        throw UsageError{QStringLiteral("ssh takes add, list or remove, not \"%1\"").arg(oneLine(action))};
    if (args.size() != 2)
        throw UsageError{QStringLiteral("ssh %1 takes the record's ID").arg(action)};
    if (action == QLatin1String("remove") && ctx.isSet(QStringLiteral("key")))
        throw UsageError{QStringLiteral("--key goes with ssh add")};
    const qint64 id = recordId(args.at(1));
    // Only add and remove can get this far, so whatever is not add is remove.
    return action == QLatin1String("add") ? addKey(ctx, id) : removeKey(ctx, id);
}

} // namespace

Command sshCommand()
{
    return Command{QStringLiteral("ssh"),
                   QStringLiteral("add ID --key FILE | list | remove ID"),
                   QStringLiteral("keep SSH keys in records for Tresk's SSH agent"),
                   QStringLiteral("add ID --key FILE  gives record ID the private key in FILE (OpenSSH, PEM or\n"
                                  "        PKCS#8; ed25519, ecdsa or rsa). An encrypted key asks its passphrase once;\n"
                                  "        the vault keeps it decrypted, under the vault's own encryption. A\n"
                                  "        certificate FILE-cert.pub beside it is kept too.\n"
                                  "list    lists the records with an SSH key: ID, type, fingerprint, comment.\n"
                                  "remove ID  takes the record's key and certificate away; history keeps them.\n"
                                  "The running Tresk serves the keys while it is unlocked (tresk-cli ssh-agent env)."),
                   1,
                   2,
                   true,
                   [](QCommandLineParser& p) {
                       p.addOption({{QStringLiteral("k"), QStringLiteral("key")},
                                    QStringLiteral("add: the private key file."),
                                    QStringLiteral("FILE")});
                       p.addPositionalArgument(QStringLiteral("ACTION"), QStringLiteral("add, list or remove."));
                       p.addPositionalArgument(QStringLiteral("ID"), QStringLiteral("add, remove: the record."),
                                               QStringLiteral("[ID]"));
                   },
                   runSsh};
}

} // namespace cli
