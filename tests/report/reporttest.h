// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reading rendered reports back: the text of each page and where each word sits; the preview
// window and the record values a report shows.

#include "store/record.h"

#include <QApplication>
#include <QPrintPreviewDialog>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtTest>

namespace reporttest {

// The record's values in field order, an empty text for a missing one.
inline QStringList texts(const store::AccountRecord& r)
{
    QStringList out;
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        out.append(r.values[size_t(f)].value_or(QString()));
    return out;
}

// The open preview window, found as a user-level tool would find it.
inline QPrintPreviewDialog* openPreview()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("DataReport1") && w->isVisible())
            return qobject_cast<QPrintPreviewDialog*>(w);
    return nullptr;
}

// pdftotext's text of each page, laid out as on paper.
inline QStringList pdfPages(const QString& pdf)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    QStringList pages = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\f'));
    if (!pages.isEmpty() && pages.last().trimmed().isEmpty())
        pages.removeLast();
    return pages;
}

struct Word {
    QString text;
    double xMin, yMin, xMax, yMax; // points from the page's top left corner
};

// Every word of every page with its box.
inline QList<QList<Word>> pdfWords(const QString& pdf)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    const QString html = QString::fromUtf8(p.readAllStandardOutput());
    QList<QList<Word>> pages;
    static const QRegularExpression tag(QStringLiteral(
        R"re(<page\b|<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re"));
    for (auto it = tag.globalMatch(html); it.hasNext();) {
        const auto m = it.next();
        if (m.captured(0).startsWith(QLatin1String("<page"))) {
            pages.append(QList<Word>());
            continue;
        }
        if (pages.isEmpty())
            continue;
        QString text = m.captured(5);
        text.replace(QLatin1String("&quot;"), QLatin1String("\""))
            .replace(QLatin1String("&apos;"), QLatin1String("'"))
            .replace(QLatin1String("&lt;"), QLatin1String("<"))
            .replace(QLatin1String("&gt;"), QLatin1String(">"))
            .replace(QLatin1String("&amp;"), QLatin1String("&"));
        pages.last().append({text, m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble(),
                             m.captured(4).toDouble()});
    }
    return pages;
}

// The words of a page equal to `text`, top to bottom.
inline QList<Word> find(const QList<Word>& page, const QString& text)
{
    QList<Word> out;
    for (const Word& w : page)
        if (w.text == text)
            out.append(w);
    return out;
}

inline constexpr double pt(double twips)
{
    return twips / 20.0;
}

} // namespace reporttest
