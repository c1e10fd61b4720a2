// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <vector>

namespace kdbx {

// A KeePass XML element as it was read: its attributes and children in order, and the text of a
// leaf exactly as it stood. What Tresk does not understand stays in here untouched, so writing
// the tree again gives the same document.
struct Node {
    QString name;
    QList<QPair<QString, QString>> attributes;
    QString text;
    std::vector<Node> children;

    Node() = default;
    explicit Node(QString n, QString t = {}) : name(std::move(n)), text(std::move(t)) {}

    Node* child(QStringView childName);
    const Node* child(QStringView childName) const;
    // The child's text, or `fallback` when there is no such child.
    QString childText(QStringView childName, const QString& fallback = {}) const;
    // The child, made (at the end) when missing.
    Node& ensure(const QString& childName);
    QString attribute(QStringView attr) const;
    void setAttribute(const QString& attr, const QString& value);
    void removeAttribute(QStringView attr);
    bool operator==(const Node&) const = default;
};

// Throws core::Error (Corrupt) with the line for XML that does not parse.
Node parseXml(const QByteArray& xml);
// The document with its XML declaration; throws core::Error (BadInput) for a character XML
// cannot carry, naming `what` holds it.
QByteArray writeXml(const Node& root);
// One element without declaration, as a compact text.
QString elementToText(const Node& node);
Node elementFromText(const QString& text);

} // namespace kdbx
