// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kdbx {

// What opens a KeePass file: a password, a key file, or both.
struct Key {
    std::optional<QString> password;
    std::optional<QByteArray> keyFile; // the key file's 32-byte key (keyFileKey), not its bytes

    // SHA-256 over the parts' hashes, as every KeePass program composes them.
    QByteArray composite() const;
};

// The 32-byte key a key file stands for: KeePass XML (version 1 or 2, whose hash is checked),
// 32 raw bytes, 64 hexadecimal digits, or else the SHA-256 of the whole file.
// Throws core::Error for an XML key file that does not check out.
QByteArray keyFileKey(const QByteArray& contents);

// A new key file in KeePass's XML version 2.
QByteArray newKeyFile();

} // namespace kdbx
