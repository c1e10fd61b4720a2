// SPDX-License-Identifier: GPL-3.0-or-later
#include "serverkey.h"

#include "core/error.h"
#include "store/database.h"
#include "store/filesystem.h"

#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <cstring>

namespace browser {

// Keeps one crypto_box key pair in the vault's database and its public half in a file beside the
// settings. Loading returns the stored row, or generates and inserts a pair within the same
// transaction. Writing and reading the file are separate steps, which work on whatever path the
// caller passes.
ServerKey loadOrCreateServerKey(store::Database& db)
{
    ServerKey key;
    store::Transaction tx(db);
    db.exec("CREATE TABLE IF NOT EXISTS BrowserServerKey (PublicKey BLOB NOT NULL, SecretKey BLOB NOT NULL)");
    {
        store::Statement st(db, "SELECT PublicKey, SecretKey FROM BrowserServerKey LIMIT 1");
        if (st.step()) {
            key.publicKey = st.blob(0);
            QByteArray secret = st.blob(1);
            const bool sound = key.publicKey.size() == crypto_box_PUBLICKEYBYTES
                               && secret.size() == crypto_box_SECRETKEYBYTES;
            if (sound)
                std::memcpy(key.secretKey.data(), secret.constData(), crypto_box_SECRETKEYBYTES);
            // Wiped before the throw below, so that a row with wrong sizes leaves no secret bytes
            // in this copy either.
            core::wipe(secret);
            if (!sound)
                throw core::Error(QStringLiteral("The browser key kept in the vault is damaged. Forget the "
                                                 "connected browsers and connect them again."));
            tx.commit();
            return key;
        }
    }
    // Sized first because crypto_box_keypair writes straight into both buffers and is told no
    // lengths.
    key.publicKey = QByteArray(crypto_box_PUBLICKEYBYTES, 0);
    crypto_box_keypair(reinterpret_cast<unsigned char*>(key.publicKey.data()), key.secretKey.data());
    store::Statement insert(db, "INSERT INTO BrowserServerKey (PublicKey, SecretKey) VALUES (?, ?)");
    insert.bindBlob(1, key.publicKey);
    QByteArray secret(reinterpret_cast<const char*>(key.secretKey.data()), crypto_box_SECRETKEYBYTES);
    insert.bindBlob(2, secret);
    insert.step();
    core::wipe(secret);
    tx.commit();
    return key;
}

QString publishedKeyPath(const QString& settingsPath)
{
    const QFileInfo settings(settingsPath);
    // completeBaseName() drops only the last suffix: "my.vault.json" gives "my.vault-browser.pub".
    return settings.absolutePath() + QLatin1Char('/') + settings.completeBaseName() + QStringLiteral("-browser.pub");
}

QByteArray readPublishedKey(const QString& path)
{
    if (path.isEmpty())
        return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // A 32-byte key takes 44 base64 characters, well within 256. trimmed() removes the newline
    // publishKey() adds, which the strict decoding would reject; a key of another length counts as
    // none.
    const auto decoded = QByteArray::fromBase64Encoding(f.read(256).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == crypto_box_PUBLICKEYBYTES ? decoded.decoded : QByteArray();
}

void publishKey(const QString& path, const QByteArray& publicKey)
{
    // A result other than zero is an errno value, turned into text for the message.
    const int error = store::writeFileAtomically(path, publicKey.toBase64() + '\n');
    if (error != 0)
        throw core::Error(
            QStringLiteral("Could not write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace browser
