// SPDX-License-Identifier: GPL-3.0-or-later
#include "hostmanifest.h"

#include "hostmanifesttemplate.h"
#include "socketpath.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace browser {

namespace {

// A text as a JSON string, quotes and escapes included.
QByteArray jsonString(const QString& text)
{
    // The string is wrapped in a one-element array to get Qt's escaping, then the two brackets are
    // cut off: ["a\"b"] becomes "a\"b" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

QByteArray hostManifest(bool chromium, const QString& hostPath)
{
    QByteArray out(HostManifestTemplate);
    out.replace("@HOST_NAME@", HostName);
    out.replace("@HOST_PATH@", jsonString(hostPath));
    out.replace("@ALLOWED_KEY@", chromium ? "allowed_origins" : "allowed_extensions");
    // Chromium names an extension by its origin, closing slash included, and Firefox by the bare
    // id. The value brings its own quotes from jsonString().
    out.replace("@ALLOWED@",
                chromium ? jsonString(QStringLiteral("chrome-extension://%1/").arg(QLatin1String(ChromiumExtensionId)))
                         : jsonString(QLatin1String(FirefoxExtensionId)));
    return out;
}

} // namespace browser
