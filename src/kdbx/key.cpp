// SPDX-License-Identifier: GPL-3.0-or-later
#include "kdbx/key.h"

#include "core/error.h"
#include "kdbx/crypto.h"

#include <QXmlStreamReader>

namespace kdbx {

using core::Error;

// Each part that is present adds 32 bytes, the password's first, so a password with a key file
// gives 64 bytes to hash. The order counts: swapped parts would give another key. A password that
// is set but empty still adds its hash, so it does not give the same key as no password.
QByteArray Key::composite() const
{
    QByteArray parts;
    if (password)
        parts += sha256(password->toUtf8());
    if (keyFile)
        parts += *keyFile;
    return sha256(parts);
}

namespace {

// True for empty text, so callers test the length as well.
bool isHex(const QByteArray& text)
{
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

[[noreturn]] void badKeyFile(const QString& why)
{
    throw Error(QStringLiteral("The key file is not one KeePass would accept: %1.").arg(why), Error::Kind::BadInput);
}

// The key of a KeePass XML key file, or nothing when the file is no such XML.
std::optional<QByteArray> xmlKey(const QByteArray& contents)
{
    QXmlStreamReader r(contents);
    // Content without a KeyFile root element gives nothing, and keyFileKey tries the other forms.
    // Past this point a problem throws instead, so a damaged XML key file is not hashed like an
    // ordinary file.
    if (!r.readNextStartElement() || r.name() != QLatin1String("KeyFile"))
        return std::nullopt;
    QString version, data, hash;
    while (r.readNextStartElement()) {
        if (r.name() == QLatin1String("Meta")) {
            while (r.readNextStartElement()) {
                if (r.name() == QLatin1String("Version"))
                    version = r.readElementText().trimmed();
                else
                    r.skipCurrentElement();
            }
        } else if (r.name() == QLatin1String("Key")) {
            while (r.readNextStartElement()) {
                if (r.name() == QLatin1String("Data")) {
                    // Read before the text, because readElementText moves the reader on to the end
                    // tag.
                    hash = r.attributes().value(QLatin1String("Hash")).toString();
                    data = r.readElementText();
                } else {
                    r.skipCurrentElement();
                }
            }
        } else {
            r.skipCurrentElement();
        }
    }
    if (r.hasError())
        badKeyFile(QStringLiteral("its XML is malformed"));
    if (version.startsWith(QLatin1String("1."))) {
        const QByteArray key = QByteArray::fromBase64(data.trimmed().toLatin1());
        if (key.size() != 32)
            badKeyFile(QStringLiteral("its key is not 32 bytes"));
        return key;
    }
    if (version.startsWith(QLatin1String("2."))) {
        QByteArray hex = data.simplified().remove(QLatin1Char(' ')).toLatin1();
        if (hex.size() != 64 || !isHex(hex))
            badKeyFile(QStringLiteral("its key is not 64 hexadecimal digits"));
        const QByteArray key = QByteArray::fromHex(hex);
        // The check sum is the first 4 bytes of the key's SHA-256, 8 hexadecimal digits in either
        // case. Without a Hash attribute the key is taken unchecked.
        if (!hash.isEmpty() && sha256(key).left(4).toHex().compare(hash.toLatin1().toLower()) != 0)
            badKeyFile(QStringLiteral("its key does not match its check sum (the file is damaged)"));
        return key;
    }
    badKeyFile(QStringLiteral("its version (%1) is unknown").arg(version.isEmpty() ? QStringLiteral("none") : version));
}

} // namespace

QByteArray keyFileKey(const QByteArray& contents)
{
    if (auto key = xmlKey(contents))
        return *key;
    if (contents.size() == 32)
        return contents;
    // Both length and digits must fit: 64 bytes with one other character, or 65 with a line break
    // at the end, are hashed whole below.
    if (contents.size() == 64 && isHex(contents))
        return QByteArray::fromHex(contents);
    return sha256(contents);
}

QByteArray newKeyFile()
{
    const QByteArray key = randomBytes(32);
    const QByteArray hex = key.toHex().toUpper();
    QByteArray data;
    // Eight groups of eight digits, with a line break before the fifth (i == 32). xmlKey removes
    // this white space again.
    for (int i = 0; i < 64; i += 8)
        data += (i == 0 ? "" : (i == 32 ? "\n            " : " ")) + hex.mid(i, 8);
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile>\n    <Meta>\n        <Version>2.0</Version>\n"
           "    </Meta>\n    <Key>\n        <Data Hash=\""
           + sha256(key).left(4).toHex().toUpper() + "\">\n            " + data
           + "\n        </Data>\n    </Key>\n</KeyFile>\n";
}

} // namespace kdbx
