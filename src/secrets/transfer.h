// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace secrets {

// How a secret travels between Tresk and one client over the bus: "plain" (the bus is the
// user's own, as for every libsecret program by default) or "dh-ietf1024-sha256-aes128-cbc-pkcs7",
// where the client and Tresk agree on an AES key by Diffie-Hellman and each secret is sealed.
class Transfer {
public:
    virtual ~Transfer() = default;

    // A session for `algorithm` with the client's `input` (its public number, or nothing for
    // plain); `output` is what goes back to the client. Nothing for an algorithm Tresk does not
    // offer or an input of the wrong form.
    static std::unique_ptr<Transfer> open(const QString& algorithm, const QByteArray& input, QByteArray& output);

    // Seals `value` for the client: `parameters` is the IV where there is one.
    virtual void seal(const QByteArray& value, QByteArray& parameters, QByteArray& sealed) const = 0;
    // Opens what the client sealed; false when it does not open (wrong key, bad padding).
    virtual bool unseal(const QByteArray& parameters, const QByteArray& sealed, QByteArray& value) const = 0;
};

} // namespace secrets
