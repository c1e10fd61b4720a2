// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel.h"

#include "socketpath.h"

#include <QJsonDocument>

#include <sodium.h>

#include <cstring>

namespace browser {

namespace channel {

// Builds and splits length-prefixed JSON frames, and seals or opens their contents with crypto_box
// between two key pairs. A sender seals the inner object, which puts nonce and box as base64 text
// into the outer one, and frames the result; a receiver takes a frame off its buffer, decodes
// those fields and opens the box. No state is kept here: the caller owns the buffer and the keys.
// The replies functions build the error objects sent in the clear or as the inner part of a sealed
// answer.
QByteArray frame(const QJsonObject& message)
{
    const QByteArray json = QJsonDocument(message).toJson(QJsonDocument::Compact);
    const quint32 size = quint32(json.size());
    QByteArray out(reinterpret_cast<const char*>(&size), 4); // native order, as the browsers use
    out += json;
    return out;
}

Take takeFrame(QByteArray& buffer, QByteArray& json)
{
    if (buffer.size() < 4)
        return Take::Incomplete;
    quint32 size = 0;
    std::memcpy(&size, buffer.constData(), 4);
    // Judged on the length alone, so the caller never gathers the body of an oversized frame.
    if (size > MaxMessage)
        return Take::TooLarge;
    // A length of 10 needs 14 bytes in the buffer. Until then nothing is removed, so the caller
    // can append more and call again.
    if (buffer.size() < qsizetype(4 + size))
        return Take::Incomplete;
    json = buffer.mid(4, size);
    buffer.remove(0, 4 + size);
    return Take::Frame;
}

QByteArray fromBase64(const QJsonValue& v)
{
    if (!v.isString())
        return {};
    auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

QString toBase64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray randomBytes(int size)
{
    QByteArray b(size, Qt::Uninitialized);
    randombytes_buf(b.data(), size_t(size));
    return b;
}

std::optional<QJsonObject> seal(QJsonObject message, const QJsonObject& inner, const QByteArray& theirKey,
                                const core::SecureBytes& ourSecret)
{
    // crypto_box_easy reads a fixed number of bytes from the key pointer, so a shorter key must
    // not get that far.
    if (theirKey.size() != crypto_box_PUBLICKEYBYTES)
        return std::nullopt;
    QByteArray plain = QJsonDocument(inner).toJson(QJsonDocument::Compact);
    const QByteArray nonce = randomBytes(crypto_box_NONCEBYTES);
    QByteArray box(plain.size() + qsizetype(crypto_box_MACBYTES), Qt::Uninitialized);
    const int sealed = crypto_box_easy(reinterpret_cast<unsigned char*>(box.data()),
                                       reinterpret_cast<const unsigned char*>(plain.constData()), quint64(plain.size()),
                                       reinterpret_cast<const unsigned char*>(nonce.constData()),
                                       reinterpret_cast<const unsigned char*>(theirKey.constData()), ourSecret.data());
    // Wiped before the result is looked at, so the failing path clears the plain text too.
    core::wipe(plain);
    if (sealed != 0)
        return std::nullopt;
    message.insert(QStringLiteral("nonce"), toBase64(nonce));
    message.insert(QStringLiteral("box"), toBase64(box));
    return message;
}

std::optional<core::SecureBytes> open(const QByteArray& box, const QByteArray& nonce, const QByteArray& theirKey,
                                      const core::SecureBytes& ourSecret)
{
    if (theirKey.size() != crypto_box_PUBLICKEYBYTES || nonce.size() != crypto_box_NONCEBYTES
        || box.size() < qsizetype(crypto_box_MACBYTES))
        return std::nullopt;
    // A 36-byte box holds 16 bytes of tag and 20 of text, so 21 bytes are taken: the last is for
    // the NUL.
    core::SecureBytes plain(size_t(box.size()) - crypto_box_MACBYTES + 1);
    if (crypto_box_open_easy(plain.data(), reinterpret_cast<const unsigned char*>(box.constData()), quint64(box.size()),
                             reinterpret_cast<const unsigned char*>(nonce.constData()),
                             reinterpret_cast<const unsigned char*>(theirKey.constData()), ourSecret.data())
        != 0)
        return std::nullopt;
    plain.data()[plain.size() - 1] = 0;
    return plain;
}

} // namespace channel

namespace replies {

QJsonObject clearError(const QJsonValue& id, const QString& error)
{
    QJsonObject out{{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("error"), error}};
    // An undefined id means the message had none, and the field is left out; a JSON null is still
    // echoed.
    if (!id.isUndefined())
        out.insert(QStringLiteral("id"), id);
    return out;
}

QJsonObject status(const QString& error)
{
    return {{QStringLiteral("status"), QStringLiteral("error")}, {QStringLiteral("error"), error}};
}

QJsonObject vault(const QString& message)
{
    QJsonObject out = status(QStringLiteral("vault"));
    out.insert(QStringLiteral("message"), message);
    return out;
}

} // namespace replies

} // namespace browser
