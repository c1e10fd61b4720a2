// SPDX-License-Identifier: GPL-3.0-or-later
#include "sitematch.h"

#include <QHostAddress>
#include <QUrl>

#include <libpsl.h>

namespace browser {

namespace {

const psl_ctx_t* publicSuffixes()
{
    // The newest of the list built into libpsl and the one Debian's publicsuffix installs.
    static const psl_ctx_t* const ctx = psl_latest(nullptr);
    return ctx ? ctx : psl_builtin();
}

QString normalHost(const QString& host)
{
    QString h = QString::fromLatin1(QUrl::toAce(host.trimmed().toLower()));
    while (h.endsWith(QLatin1Char('.')))
        h.chop(1);
    return h;
}

bool isAddress(const QString& host)
{
    QString h = host;
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    return !QHostAddress(h).isNull();
}

struct Site {
    QString scheme; // empty when the record names none
    QString host;
    int port = -1;
    QString path; // empty or "/" for any
};

// DomainName as people type it: "example.com", "www.example.com/login", "http://intranet:8080".
bool parseRecord(const QString& text, Site& site)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    const bool hasScheme = t.contains(QStringLiteral("://"));
    const QUrl url(hasScheme ? t : QStringLiteral("https://") + t, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (hasScheme)
        site.scheme = url.scheme().toLower();
    site.host = normalHost(url.host());
    site.port = url.port();
    site.path = url.path();
    return !site.host.isEmpty();
}

bool pathUnder(const QString& page, const QString& prefix)
{
    if (prefix.isEmpty() || prefix == QLatin1String("/"))
        return true;
    if (!page.startsWith(prefix))
        return false;
    // "/login" narrows to /login and /login/..., not to /loginx.
    return page.size() == prefix.size() || prefix.endsWith(QLatin1Char('/'))
           || page.at(prefix.size()) == QLatin1Char('/');
}

} // namespace

QString registrableDomain(const QString& host)
{
    const QString h = normalHost(host);
    if (h.isEmpty() || isAddress(h))
        return {};
    const QByteArray bytes = h.toLatin1();
    const char* domain = psl_registrable_domain(publicSuffixes(), bytes.constData());
    return domain ? QString::fromLatin1(domain) : QString();
}

bool siteMatches(const QString& domainName, const QString& pageUrl)
{
    return SiteMatcher(pageUrl).matches(domainName);
}

SiteMatcher::SiteMatcher(const QString& pageUrl)
{
    const QUrl page(pageUrl, QUrl::StrictMode);
    if (!page.isValid())
        return;
    m_scheme = page.scheme().toLower();
    if (m_scheme != QLatin1String("https") && m_scheme != QLatin1String("http"))
        return;
    m_host = normalHost(page.host());
    if (m_host.isEmpty())
        return;
    m_port = page.port(m_scheme == QLatin1String("https") ? 443 : 80);
    m_path = page.path().isEmpty() ? QStringLiteral("/") : page.path();
    m_base = registrableDomain(m_host);
    m_valid = true;
}

bool SiteMatcher::matches(const QString& domainName) const
{
    if (!m_valid)
        return false;
    // A record for this site names its host or its registrable domain somewhere in the text
    // (unless it is written in Unicode, which only parsing turns into the page's form).
    bool ascii = true;
    for (const QChar c : domainName)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii && !domainName.contains(m_base.isEmpty() ? m_host : m_base, Qt::CaseInsensitive))
        return false;
    Site record;
    if (!parseRecord(domainName, record))
        return false;
    if (record.scheme.isEmpty() ? m_scheme != QLatin1String("https") : m_scheme != record.scheme)
        return false;
    if (record.port != -1 && m_port != record.port)
        return false;
    if (!pathUnder(m_path, record.path))
        return false;
    if (m_host == record.host)
        return true;
    return !m_base.isEmpty() && registrableDomain(record.host) == m_base;
}

} // namespace browser
