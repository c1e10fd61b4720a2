// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/secure.h"

#include <QByteArray>
#include <QString>

namespace store {
class Database;
}

namespace browser {

// Tresk's long-term crypto_box key pair, which every browser pins when it is associated. Both
// halves live in the vault (table BrowserServerKey, one row), so the secret half is sealed by the
// vault's key and no program that only reads files can use it. The public half is also published
// in a file beside the settings, so that a Tresk started locked greets with the key the browsers
// pinned; that file is a convenience, never trusted: the vault's row wins at every unlock.
struct ServerKey {
    QByteArray publicKey;
    core::SecureBytes secretKey{32};
};

// The vault's key pair, made (and kept) on first use.
ServerKey loadOrCreateServerKey(store::Database& db);

// "<settings folder>/<settings name>-browser.pub" ("tresk-browser.pub" beside tresk.json).
QString publishedKeyPath(const QString& settingsPath);
// The public key in that file (one line of base64), or empty when there is none or it is damaged.
QByteArray readPublishedKey(const QString& path);
// Writes it (atomically, mode 0600); throws core::Error.
void publishKey(const QString& path, const QByteArray& publicKey);

} // namespace browser
