// SPDX-License-Identifier: GPL-3.0-or-later
#include "qrreader.h"

#include "core/error.h"

#include <QImageReader>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zbar.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <future>
#include <memory>

namespace otp {

namespace {

using core::Error;
// zbar's C++ header puts its C interface in a namespace.
using zbar::zbar_image_scanner_t;
using zbar::zbar_image_t;
using zbar::zbar_symbol_t;

// Finds QR codes in pictures and turns what they hold into two-factor settings. Picture files and
// the X11 root window both become a QImage, which is reduced to grey and handed to zbar twice, as
// it is and inverted, before the results are merged and sorted by position. Parsing the texts into
// settings is a separate last step, so a caller can have the codes without treating them as
// settings. The screen grab shares file-level variables with an Xlib error handler, so two grabs
// must not run at the same time.
struct ScannerDeleter {
    void operator()(zbar_image_scanner_t* s) const { zbar::zbar_image_scanner_destroy(s); }
};
struct ImageDeleter {
    void operator()(zbar_image_t* i) const { zbar::zbar_image_destroy(i); }
};

// Smallest rectangle around the points zbar gives for a symbol, or a null rectangle when it gives
// none. QRect counts both corners as inside, so points from x = 10 to x = 19 make a width of 10.
QRect symbolBounds(const zbar_symbol_t* symbol)
{
    using namespace zbar;
    const unsigned points = zbar_symbol_get_loc_size(symbol);
    if (points == 0)
        return {};
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
    for (unsigned i = 0; i < points; ++i) {
        const int x = zbar_symbol_get_loc_x(symbol, i), y = zbar_symbol_get_loc_y(symbol, i);
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// Xlib reports a failed request through one process-wide handler; while the screen is read, the
// errors of that connection are noted instead of ending the program.
Display* grabbingDisplay = nullptr;
bool grabFailed = false;
XErrorHandler previousHandler = nullptr;

// Swallows errors of the connection being grabbed and leaves a flag for grabScreen to check once
// it has cleaned up. Errors of other connections in the process still go to the handler that was
// installed before.
int onGrabError(Display* display, XErrorEvent* event)
{
    if (display == grabbingDisplay) {
        grabFailed = true;
        return 0;
    }
    return previousHandler ? previousHandler(display, event) : 0;
}

// Position of the lowest set bit: 0xff00 gives 8. The test for a zero mask comes first because
// shifting zero would never end the loop.
int shiftOf(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

QImage toQImage(XImage* x)
{
    const int w = x->width, h = x->height;
    if (x->bits_per_pixel == 32 && x->byte_order == LSBFirst && x->red_mask == 0xff0000 && x->green_mask == 0xff00
        && x->blue_mask == 0xff) {
        // The usual 24-bit TrueColor screen is already in Qt's RGB32 layout.
        return QImage(reinterpret_cast<const uchar*>(x->data), w, h, x->bytes_per_line, QImage::Format_RGB32).copy();
    }
    QImage out(w, h, QImage::Format_RGB32);
    // Other layouts go pixel by pixel: each channel is shifted down to bit 0 and stretched to
    // 0..255. With a red mask of 0xf800 the shift is 11 and the maximum 31, so a red of 16 becomes
    // 16 * 255 / 31 = 131. An empty mask yields 0 instead of a division by zero.
    const int rs = shiftOf(x->red_mask), gs = shiftOf(x->green_mask), bs = shiftOf(x->blue_mask);
    const unsigned long rm = x->red_mask >> rs, gm = x->green_mask >> gs, bm = x->blue_mask >> bs;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int i = 0; i < w; ++i) {
            const unsigned long p = XGetPixel(x, i, y);
            const auto scale = [](unsigned long v, unsigned long m) { return m ? int(v * 255 / m) : 0; };
            line[i] = qRgb(scale((p >> rs) & rm, rm), scale((p >> gs) & gm, gm), scale((p >> bs) & bm, bm));
        }
    }
    return out;
}

} // namespace

namespace {

// One pass of zbar over grey pixels (rows without padding), adding the codes not seen yet.
void scan(const QByteArray& pixels, int w, int h, QList<QrCode>& out)
{
    using namespace zbar;
    // Scanner and image belong to this call alone, which lets readQrCodes run two scans in
    // parallel.
    std::unique_ptr<zbar_image_scanner_t, ScannerDeleter> scanner(zbar_image_scanner_create());
    // ZBAR_NONE addresses every symbology, so all are switched off first and QR alone is switched
    // on again; the reverse order would leave nothing enabled.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    std::unique_ptr<zbar_image_t, ImageDeleter> zimage(zbar_image_create());
    zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimage.get(), unsigned(w), unsigned(h));
    // zbar reads the caller's buffer in place, and the null cleanup handler leaves ownership with
    // the caller, so the pixels must outlive the image.
    zbar_image_set_data(zimage.get(), pixels.constData(), unsigned(pixels.size()), nullptr);
    if (zbar_scan_image(scanner.get(), zimage.get()) <= 0)
        return;
    for (const zbar_symbol_t* s = zbar_image_first_symbol(zimage.get()); s; s = zbar_symbol_next(s)) {
        if (zbar_symbol_get_type(s) != ZBAR_QRCODE)
            continue;
        QrCode code{QString::fromUtf8(zbar_symbol_get_data(s), int(zbar_symbol_get_data_length(s))), symbolBounds(s)};
        const bool seen = std::any_of(out.cbegin(), out.cend(), [&](const QrCode& c) { return c.text == code.text; });
        if (!seen)
            out.append(code);
    }
}

} // namespace

QList<QrCode> readQrCodes(const QImage& image)
{
    QList<QrCode> out;
    if (image.isNull())
        return out;
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    const int w = grey.width(), h = grey.height();
    // QImage pads its lines to a multiple of four bytes, so a picture 5 pixels wide has 8 bytes a
    // line. Copying line by line drops the padding that scan does not expect.
    QByteArray pixels(qsizetype(w) * h, Qt::Uninitialized);
    for (int y = 0; y < h; ++y)
        memcpy(pixels.data() + qsizetype(y) * w, grey.constScanLine(y), size_t(w));
    // Light on dark too, as a dark theme draws them: zbar's own retry of the inverted picture
    // runs only when the first pass found nothing at all. Each pass reads every line (codes
    // of two pixels a module are missed otherwise), so the two run side by side.
    auto inverted = std::async(std::launch::async, [&pixels, w, h] {
        QByteArray negative = pixels;
        // Writing through the loop detaches this copy, so the other pass keeps reading the
        // original pixels undisturbed.
        for (char& p : negative)
            p = char(~p);
        QList<QrCode> found;
        scan(negative, w, h, found);
        return found;
    });
    scan(pixels, w, h, out);
    // Waits for the second pass, which still refers to the local pixel buffer. A text found by
    // both passes keeps the bounds from the first.
    for (const QrCode& code : inverted.get()) {
        if (!std::any_of(out.cbegin(), out.cend(), [&](const QrCode& c) { return c.text == code.text; }))
            out.append(code);
    }
    // Tops are compared exactly: a code at top 100 comes before its neighbour at 101, even when
    // the neighbour is further left.
    std::stable_sort(out.begin(), out.end(), [](const QrCode& a, const QrCode& b) {
        return a.bounds.top() != b.bounds.top() ? a.bounds.top() < b.bounds.top() : a.bounds.left() < b.bounds.left();
    });
    return out;
}

QList<QrCode> readQrCodesFromFile(const QString& path)
{
    QImageReader reader(path);
    // Must be set before reading, so that a photo's stored orientation is applied to the picture.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        throw Error(QStringLiteral("The picture “%1” cannot be read: %2.").arg(path, reader.errorString()),
                    Error::Kind::BadInput);
    return readQrCodes(image);
}

QImage grabScreen(const QString& display)
{
    const QByteArray name = display.isEmpty() ? qgetenv("DISPLAY") : display.toLocal8Bit();
    if (name.isEmpty())
        throw Error(QStringLiteral("The screen cannot be read: this session has no X11 display. "
                                   "Save the QR code as a picture and read it from the file instead."));
    Display* x = XOpenDisplay(name.constData());
    if (!x)
        throw Error(QStringLiteral("The screen cannot be read: the X11 display “%1” cannot be opened.")
                        .arg(QString::fromLocal8Bit(name)));
    grabbingDisplay = x;
    grabFailed = false;
    previousHandler = XSetErrorHandler(onGrabError);

    const Window root = DefaultRootWindow(x);
    XWindowAttributes attributes{};
    QImage out;
    if (XGetWindowAttributes(x, root, &attributes)) {
        if (XImage* image = XGetImage(x, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes,
                                      ZPixmap)) {
            out = toQImage(image);
            XDestroyImage(image);
        }
    }
    // Xlib reports errors late; the round trip brings in those still outstanding while this
    // connection's handler is installed.
    XSync(x, False);
    XSetErrorHandler(previousHandler);
    previousHandler = nullptr;
    grabbingDisplay = nullptr;
    XCloseDisplay(x);
    // Checked only now, so that a failure too leaves the connection closed and the previous
    // handler restored.
    if (out.isNull() || grabFailed)
        throw Error(QStringLiteral("The screen cannot be read: the X11 display refused to hand over its picture."));
    return out;
}

QList<QrCode> readQrCodesFromScreen(const QString& display)
{
    return readQrCodes(grabScreen(display));
}

QList<OtpSetting> settingsFromQrCodes(const QList<QrCode>& codes, const QString& nothingFound)
{
    if (codes.isEmpty())
        throw Error(nothingFound, Error::Kind::BadInput);
    QList<OtpSetting> out;
    QString firstFailure;
    // Each code has its own try block, so one that cannot be parsed does not stop the rest. Two
    // codes with an equal setting and one web address give a single setting and no error.
    for (const QrCode& code : codes) {
        try {
            for (const OtpSetting& s : OtpSetting::fromText(code.text)) {
                if (!out.contains(s))
                    out.append(s);
            }
        } catch (const Error& e) {
            if (firstFailure.isEmpty())
                firstFailure = e.text();
        }
    }
    if (out.isEmpty()) {
        const QString where =
            codes.size() == 1
                ? QStringLiteral("The QR code does not hold a two-factor setting. ")
                : QStringLiteral("None of the %1 QR codes holds a two-factor setting. ").arg(codes.size());
        throw Error(where + firstFailure, Error::Kind::BadInput);
    }
    return out;
}

} // namespace otp
