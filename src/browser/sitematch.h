// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace browser {

// Whether a record's DomainName gives its login to a page. The page matches when it is on the
// same host, or on a host under the same registrable domain as the record's host (decided with
// the Public Suffix List, so evil-example.com is not example.com and two sites under co.uk stay
// apart). A scheme, port or path in DomainName narrows the match to it. Pages that are not
// https: match only a record that names their scheme (http:).
bool siteMatches(const QString& domainName, const QString& pageUrl);

// The same for one page against many records: the page is read once, and a record that cannot
// name the page's site is passed over without being parsed.
class SiteMatcher {
public:
    explicit SiteMatcher(const QString& pageUrl);
    bool matches(const QString& domainName) const;

private:
    bool m_valid = false;
    QString m_scheme, m_host, m_path, m_base;
    int m_port = -1;
};

// The registrable domain of a host ("login.example.co.uk" -> "example.co.uk"); empty for a public
// suffix itself, an IP address or a name without one.
QString registrableDomain(const QString& host);

} // namespace browser
