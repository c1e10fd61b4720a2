// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

namespace browser {

// The host manifest a browser reads to start tresk-browser-host at `hostPath`: Chromium's
// (allowed_origins) or Firefox's (allowed_extensions). Made from hostmanifest.json.in, the one
// template the install's system-wide manifests are made from too.
QByteArray hostManifest(bool chromium, const QString& hostPath);

} // namespace browser
