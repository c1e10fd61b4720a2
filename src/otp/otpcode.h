// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "otpsetting.h"

#include <QString>

namespace otp {

// Where the time comes from: the system's clock in the program, a set one in tests.
class Clock {
public:
    virtual ~Clock() = default;
    virtual quint64 secondsSinceEpoch() const = 0;
};

class SystemClock final : public Clock {
public:
    quint64 secondsSinceEpoch() const override;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(quint64 seconds = 0) : m_seconds(seconds) {}
    quint64 secondsSinceEpoch() const override { return m_seconds; }
    void set(quint64 seconds) { m_seconds = seconds; }
    void advance(quint64 seconds) { m_seconds += seconds; }

private:
    quint64 m_seconds;
};

const Clock& systemClock();

// RFC 4226: the code for one counter value, in the setting's algorithm, length and encoding.
// Throws core::Error when the setting has no secret.
QString codeForCounter(const OtpSetting& setting, quint64 counter);

// RFC 6238: the code at a time (seconds since 1970, steps counted from 0); for HOTP, the
// code for the setting's counter whatever the time.
QString codeAt(const OtpSetting& setting, quint64 time);

// What a window shows: the code, the one after it and how long the code has left.
struct CodeNow {
    QString code;
    QString next;            // TOTP: the next period's code; HOTP: the next counter's
    quint64 secondsLeft = 0; // TOTP only: 1 .. period
    quint64 period = 0;      // TOTP only
};
CodeNow codeNow(const OtpSetting& setting, const Clock& clock = systemClock());

} // namespace otp
