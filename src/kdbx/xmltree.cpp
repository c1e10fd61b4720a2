// SPDX-License-Identifier: GPL-3.0-or-later
#include "kdbx/xmltree.h"

#include "core/error.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace kdbx {

using core::Error;

// Turns a KeePass XML document into a tree of Node values and the tree back into XML. parseXml
// sets up the stream reader and readElement builds the tree by recursion; writeXml and
// elementToText both go through writeElement, which hands leaf text to writeText. Lookups by name
// scan the children in document order and give the first match, so later children of the same name
// are reached only by walking the vector. The pointers and references handed out point into that
// vector and go stale when a sibling is added.
Node* Node::child(QStringView childName)
{
    for (Node& c : children)
        if (c.name == childName)
            return &c;
    return nullptr;
}

const Node* Node::child(QStringView childName) const
{
    for (const Node& c : children)
        if (c.name == childName)
            return &c;
    return nullptr;
}

QString Node::childText(QStringView childName, const QString& fallback) const
{
    // A child that is present but empty gives its empty text; the fallback stands in only for an
    // absent one.
    const Node* c = child(childName);
    return c ? c->text : fallback;
}

Node& Node::ensure(const QString& childName)
{
    if (Node* c = child(childName))
        return *c;
    // This may move every sibling, so a reference from an earlier ensure() on the same parent must
    // not be used after it.
    children.emplace_back(childName);
    return children.back();
}

QString Node::attribute(QStringView attr) const
{
    for (const auto& [k, v] : attributes)
        if (k == attr)
            return v;
    return {};
}

void Node::setAttribute(const QString& attr, const QString& value)
{
    // An existing attribute is changed in place, since order counts both in the written document
    // and in operator==.
    for (auto& [k, v] : attributes)
        if (k == attr) {
            v = value;
            return;
        }
    attributes.append({attr, value});
}

void Node::removeAttribute(QStringView attr)
{
    attributes.removeIf([&](const auto& a) { return a.first == attr; });
}

namespace {

// The element names of a KeePass document, shared rather than allocated once per element.
QString elementName(QStringView name)
{
    static const QStringList common{
        QStringLiteral("String"),
        QStringLiteral("Key"),
        QStringLiteral("Value"),
        QStringLiteral("Entry"),
        QStringLiteral("UUID"),
        QStringLiteral("Times"),
        QStringLiteral("IconID"),
        QStringLiteral("History"),
        QStringLiteral("AutoType"),
        QStringLiteral("Binary"),
        QStringLiteral("Tags"),
        QStringLiteral("CreationTime"),
        QStringLiteral("LastModificationTime"),
        QStringLiteral("LastAccessTime"),
        QStringLiteral("ExpiryTime"),
        QStringLiteral("Expires"),
        QStringLiteral("UsageCount"),
        QStringLiteral("LocationChanged"),
        QStringLiteral("ForegroundColor"),
        QStringLiteral("BackgroundColor"),
        QStringLiteral("OverrideURL"),
        QStringLiteral("Enabled"),
        QStringLiteral("DataTransferObfuscation"),
        QStringLiteral("Association"),
        QStringLiteral("Window"),
        QStringLiteral("KeystrokeSequence"),
        QStringLiteral("DefaultSequence"),
        QStringLiteral("CustomData"),
        QStringLiteral("Item"),
        QStringLiteral("Group"),
        QStringLiteral("Name"),
        QStringLiteral("Notes"),
        QStringLiteral("PreviousParentGroup"),
        QStringLiteral("QualityCheck"),
    };
    // The returned copy shares the list's string data. A name outside the list gets its own
    // string, so the list affects memory use but not the result.
    for (const QString& c : common)
        if (c == name)
            return c;
    return name.toString();
}

// Expects the reader on the element's start tag and leaves it on the matching end tag. Each nested
// call uses up its child's end tag, so the end tag seen in this loop is the element's own.
Node readElement(QXmlStreamReader& r)
{
    Node n(elementName(r.name()));
    for (const QXmlStreamAttribute& a : r.attributes())
        n.attributes.append({a.qualifiedName().toString(), a.value().toString()});
    // One value can arrive in several pieces, for instance around a comment, so they are joined
    // until the end tag.
    QString text;
    while (!r.atEnd()) {
        switch (r.readNext()) {
        case QXmlStreamReader::StartElement: n.children.push_back(readElement(r)); break;
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference: text += r.text(); break;
        case QXmlStreamReader::EndElement:
            // Text between child elements is only the layout.
            if (n.children.empty())
                n.text = std::move(text);
            return n;
        default: break;
        }
    }
    // Reached when the reader stops before the end tag; the node is then incomplete, and parseXml
    // throws on the reader's error instead of returning it.
    return n;
}

bool xmlCarries(char16_t u)
{
    if (u < 0x20)
        return u == '\t' || u == '\n' || u == '\r';
    return u != 0xFFFE && u != 0xFFFF;
}

// Text with each CR as a character reference: an XML reader turns a raw CR LF into LF.
void writeText(QXmlStreamWriter& w, const QString& v)
{
    // The whole value is checked before any of it is written. Character 0x1B, for example, is
    // reported as U+001b.
    for (QChar c : v)
        if (!xmlCarries(c.unicode()))
            throw Error(QStringLiteral("A value holds a control character (U+%1) that a KeePass file cannot carry.")
                            .arg(int(c.unicode()), 4, 16, QLatin1Char('0')),
                        Error::Kind::BadInput);
    // For "a", CR, LF, "b" the loop writes "a", then the reference #13, then moves start to 2 and
    // writes LF and "b" as the rest.
    qsizetype start = 0;
    for (;;) {
        const qsizetype cr = v.indexOf(QLatin1Char('\r'), start);
        if (cr < 0) {
            w.writeCharacters(v.mid(start));
            return;
        }
        w.writeCharacters(v.mid(start, cr - start));
        w.writeEntityReference(QStringLiteral("#13"));
        start = cr + 1;
    }
}

void writeElement(QXmlStreamWriter& w, const Node& n)
{
    if (n.children.empty() && n.text.isEmpty()) {
        w.writeEmptyElement(n.name);
        // The writer takes attributes only straight after the tag is opened, so they come before
        // any text or child in both branches.
        for (const auto& [k, v] : n.attributes)
            w.writeAttribute(k, v);
        return;
    }
    w.writeStartElement(n.name);
    for (const auto& [k, v] : n.attributes)
        w.writeAttribute(k, v);
    // Children win over text: a node given both in code is written without its text, matching what
    // readElement keeps.
    if (n.children.empty())
        writeText(w, n.text);
    for (const Node& c : n.children)
        writeElement(w, c);
    w.writeEndElement();
}

} // namespace

Node parseXml(const QByteArray& xml)
{
    QXmlStreamReader r(xml);
    if (!r.readNextStartElement())
        throw Error(
            QStringLiteral("The file's contents are not XML (line %1: %2).").arg(r.lineNumber()).arg(r.errorString()),
            Error::Kind::Corrupt);
    Node root = readElement(r);
    // Reading on past the root brings out errors behind it, such as a second root element.
    while (!r.atEnd())
        r.readNext();
    // A premature end is held back here so that a cut-off file gets its own message below.
    if (r.hasError() && r.error() != QXmlStreamReader::PrematureEndOfDocumentError)
        throw Error(
            QStringLiteral("The file's XML is malformed (line %1: %2).").arg(r.lineNumber()).arg(r.errorString()),
            Error::Kind::Corrupt);
    if (r.hasError())
        throw Error(QStringLiteral("The file's XML ends early (line %1).").arg(r.lineNumber()), Error::Kind::Corrupt);
    return root;
}

QByteArray writeXml(const Node& root)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    // The second argument marks the document as standalone.
    w.writeStartDocument(QStringLiteral("1.0"), true);
    writeElement(w, root);
    w.writeEndDocument();
    return out;
}

QString elementToText(const Node& node)
{
    QString out;
    QXmlStreamWriter w(&out);
    writeElement(w, node);
    return out;
}

Node elementFromText(const QString& text)
{
    // Without a declaration XML is read as UTF-8, so the text is encoded that way; bad text throws
    // the same errors as a file.
    return parseXml(text.toUtf8());
}

} // namespace kdbx
