// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "otpsetting.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

namespace otp {

// One QR code found in a picture: what it holds (which may be a secret: the caller wipes it
// with core::wipe once read) and where it is.
struct QrCode {
    QString text;
    QRect bounds;
};

// Every QR code in the image, each text once, top to bottom then left to right. Codes drawn
// light on dark are found too.
QList<QrCode> readQrCodes(const QImage& image);
// An image file (PNG, JPEG, or any format Qt reads). Throws core::Error when it cannot be read.
QList<QrCode> readQrCodesFromFile(const QString& path);

// The whole screen, read from the X11 root window of the display (empty: $DISPLAY).
// Throws core::Error when there is no X11 display to read.
QImage grabScreen(const QString& display = {});
// Every QR code visible on the screen, in any window.
QList<QrCode> readQrCodesFromScreen(const QString& display = {});

// The two-factor settings the codes hold, in order, each once. Codes holding something else are
// passed over while another holds a setting; when none does, throws core::Error naming what the
// first one holds, or nothingFound when there are no codes at all.
QList<OtpSetting> settingsFromQrCodes(const QList<QrCode>& codes, const QString& nothingFound);

} // namespace otp
