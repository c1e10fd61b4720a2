// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A record's one-time-password setting as the command line reads, shows and uses it.

#include "otp/otpcode.h"
#include "otp/otpsetting.h"

#include <QString>

namespace store {
class Database;
}

namespace cli {

// What a person or another keeper hands over as a two-factor setting: an otpauth:// address,
// Bitwarden's steam://SECRET, or a bare Base32 secret (TOTP, SHA-1, 6 digits, 30 s). Throws
// core::Error (BadInput) saying why it is none of them; the text itself is never quoted back.
otp::OtpSetting otpFromText(const QString& text);

// The address with its secret written as ********, for showing.
QString maskedOtpUri(const QString& uri);

// The code of record `id` now. For HOTP the stored counter is advanced in the same transaction
// that read it, before the code is handed out: a code shown is a code used, and the next one
// must differ. Throws core::Error when there is no such record or it has no setting.
otp::CodeNow takeCode(store::Database& db, qint64 id, const otp::Clock& clock = otp::systemClock());

// Record `id`'s stored otpauth:// address. Throws core::Error when there is no such record
// (NotFound) or it has no setting (NoRecord).
QString storedOtp(store::Database& db, qint64 id);

} // namespace cli
