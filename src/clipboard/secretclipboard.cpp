// SPDX-License-Identifier: GPL-3.0-or-later
#include "secretclipboard.h"

#include "core/secure.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <sodium.h>

namespace clipboard {

namespace {

// The copy the clipboard hands out: the text once, in a buffer of its own that goes wiped with
// the copy (QMimeData's own would keep it in a shared QVariant no one wipes). Each reader gets a
// copy made when it asks.
class SecretMimeData : public QMimeData {
public:
    explicit SecretMimeData(const QString& text) : m_utf8(text.toUtf8()) {}
    ~SecretMimeData() override { core::wipe(m_utf8); }

    QStringList formats() const override { return {QStringLiteral("text/plain"), QLatin1String(PasswordManagerHint)}; }

protected:
    QVariant retrieveData(const QString& format, QMetaType type) const override
    {
        if (format == QLatin1String("text/plain"))
            return type.id() == QMetaType::QByteArray ? QVariant(QByteArray(m_utf8.constData(), m_utf8.size()))
                                                      : QVariant(QString::fromUtf8(m_utf8));
        if (format == QLatin1String(PasswordManagerHint))
            return QByteArrayLiteral("secret");
        return {};
    }

private:
    QByteArray m_utf8;
};

} // namespace

SecretClipboard& SecretClipboard::instance()
{
    static SecretClipboard* self = nullptr;
    if (!self) {
        self = new SecretClipboard(QCoreApplication::instance());
        // The instance goes with the application; a later one (tests) makes a new instance.
        QObject::connect(self, &QObject::destroyed, [] { self = nullptr; });
    }
    return *self;
}

SecretClipboard::SecretClipboard(QObject* parent) : QObject(parent)
{
    core::initCrypto();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SecretClipboard::clearIfOurs);
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &SecretClipboard::onDataChanged);
    // A clipboard manager asked to keep the selection at exit would otherwise save it.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &SecretClipboard::clearIfOurs);
}

QByteArray SecretClipboard::digest(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), size_t(out.size()),
                       reinterpret_cast<const unsigned char*>(utf8.constData()), size_t(utf8.size()), nullptr, 0);
    QByteArray scratch = utf8;
    core::wipe(scratch);
    return out;
}

void SecretClipboard::copy(const QString& text)
{
    if (text.isEmpty())
        return;
    auto* data = new SecretMimeData(text);
    m_setting = true;
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    m_setting = false;
    m_digest = digest(text);
    if (m_clearAfter.count() > 0)
        m_timer.start(m_clearAfter);
    else
        m_timer.stop();
}

void SecretClipboard::onDataChanged()
{
    // Someone else (or another copy of ours) owns it now: never clear what the person copied.
    if (!m_setting)
        m_digest.clear();
}

bool SecretClipboard::holdsOurCopy() const
{
    if (m_digest.isEmpty())
        return false;
    QClipboard* cb = QGuiApplication::clipboard();
    if (cb->supportsSelection() && !cb->ownsClipboard())
        return false; // on X11 another client took it, even with the same text
    const QMimeData* data = cb->mimeData(QClipboard::Clipboard);
    return data && data->hasText() && digest(data->text()) == m_digest;
}

void SecretClipboard::dropOwnSelection()
{
    QClipboard* cb = QGuiApplication::clipboard();
    if (cb->supportsSelection() && cb->ownsSelection())
        cb->clear(QClipboard::Selection);
}

bool SecretClipboard::clearIfOurs()
{
    m_timer.stop();
    const bool ours = holdsOurCopy();
    m_digest.clear();
    if (!ours)
        return false;
    m_setting = true;
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    m_setting = false;
    emit cleared();
    return true;
}

} // namespace clipboard
