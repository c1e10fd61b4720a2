// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The KeePass file itself: KDBX 3.1 and 4.x read, 4.x written, around the XML document.

#include "kdbx/key.h"
#include "kdbx/xmltree.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace kdbx {

enum class Cipher { Aes256, ChaCha20 };
enum class Kdf { AesKdf, Argon2d, Argon2id };

struct KdfSettings {
    Kdf kdf = Kdf::Argon2id;
    quint64 rounds = 1;                // AES-KDF's rounds
    quint64 iterations = 2;            // Argon2
    quint64 memoryBytes = 64ull << 20; // Argon2
    quint32 parallelism = 2;           // Argon2
    quint32 argonVersion = 0x13;       // Argon2
};

struct Attachment {
    QByteArray data;
    bool protectedInMemory = false;
};

// A file as read, or as it is to be written. Protected values in `document` are plain text
// with their Protected="True" kept; attachments sit in `binaries` and the document refers to
// them by index, as KDBX 4 does.
struct File {
    quint16 major = 4;
    quint16 minor = 0;
    Cipher cipher = Cipher::Aes256;
    KdfSettings kdf;
    bool compressed = true;
    QByteArray publicCustomData; // the header's, as it stood (a variant dictionary)
    std::vector<Attachment> binaries;
    Node document; // <KeePassFile>
};

// Throws core::Error: WrongKey for a key that does not open the file, Corrupt for a damaged file,
// BadInput for a file that is no KeePass database or one Tresk cannot read (Twofish, KDBX 1/2).
File readFile(const QByteArray& bytes, const Key& key);
// KDBX 4.0, or 4.1 when `file` was 4.1; fresh seeds and IVs each time.
QByteArray writeFile(const File& file, const Key& key);

} // namespace kdbx
