// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/secure.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace browser {

// The wire between the host and Tresk: frames (a 32-bit length in the machine's order, then that
// many bytes of JSON) and crypto_box between a browser's key and Tresk's.
namespace channel {

QByteArray frame(const QJsonObject& message);

enum class Take { Incomplete, Frame, TooLarge };
// Takes the first whole frame off `buffer` into `json`.
Take takeFrame(QByteArray& buffer, QByteArray& json);

QByteArray fromBase64(const QJsonValue& v); // empty for anything but standard base64
QString toBase64(const QByteArray& bytes);
QByteArray randomBytes(int size);

// `message` with "nonce" and "box" added: `inner` sealed from our secret key to theirs. Nothing
// when their key is not a curve point.
std::optional<QJsonObject> seal(QJsonObject message, const QJsonObject& inner, const QByteArray& theirKey,
                                const core::SecureBytes& ourSecret);
// The plain text of a box, in guarded memory with a closing NUL (size() counts it); nothing when
// it does not open.
std::optional<core::SecureBytes> open(const QByteArray& box, const QByteArray& nonce, const QByteArray& theirKey,
                                      const core::SecureBytes& ourSecret);

} // namespace channel

// Every answer that is not a success, in its two shapes.
namespace replies {

// In the clear, to a message Tresk cannot or will not open: {"type":"error","id","error"}.
QJsonObject clearError(const QJsonValue& id, const QString& error);
// Inside a sealed answer: {"status":"error","error"} (with "message" for a vault that fails).
QJsonObject status(const QString& error);
QJsonObject vault(const QString& message);

} // namespace replies

} // namespace browser
