// SPDX-License-Identifier: GPL-3.0-or-later
#include "datacontrol.h"

#include "dialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QToolButton>

namespace ui {

DataControl::DataControl(QWidget* parent) : QWidget(parent)
{
    static const char* const names[] = {"First", "Previous", "Next", "Last"};
    static const char* const glyphs[] = {"|◀", "◀", "▶", "▶|"};
    for (int i = 0; i < 4; ++i) {
        auto* b = new QToolButton(this);
        b->setObjectName(QString::fromLatin1(names[i]));
        b->setAccessibleName(QString::fromLatin1(names[i]));
        b->setToolTip(QString::fromLatin1(names[i]));
        b->setText(QString::fromUtf8(glyphs[i]));
        b->setFocusPolicy(Qt::NoFocus);
        const auto which = static_cast<Button>(i);
        connect(b, &QToolButton::clicked, this, [this, which] { navigate(which); });
        m_buttons[i] = b;
    }
    m_caption = new QLabel(this);
    m_caption->setObjectName(QStringLiteral("Caption"));
    m_caption->setTextFormat(Qt::PlainText);
    m_caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_caption->setFrameShape(QFrame::Panel);
    m_caption->setFrameShadow(QFrame::Sunken);
    setFocusPolicy(Qt::NoFocus);
    layoutBar();
}

DataControl::~DataControl()
{
    // The bound boxes and the views of the record set may be gone already: nothing is shown
    // from here on.
    if (m_recordset)
        m_recordset->blockSignals(true);
    release();
}

void DataControl::release()
{
    if (m_recordset) {
        // A save that landed just before a synchroniser renamed its own version over the file
        // lives only in the file this connection still holds: carry it into the new one before
        // that file is let go, at a lock as at the end.
        try {
            m_recordset->followReplacedFile();
        } catch (const core::Error& e) {
            qWarning("%s", qPrintable(e.text()));
        }
        m_recordset->close();
    }
    // The record set refers to the connection: drop it first.
    m_recordset.reset();
    m_db.reset();
}

void DataControl::setCaption(const QString& caption)
{
    m_caption->setText(caption);
    setAccessibleName(caption.trimmed()); // the caption is padded with spaces to centre it
}

QString DataControl::caption() const
{
    return m_caption->text();
}

void DataControl::open(const store::ConnectionSettings& settings)
{
    open(settings, nullptr);
}

void DataControl::open(const store::ConnectionSettings& settings, DataControl* source)
{
    close();
    auto db = store::Database::open(settings);
    auto rs = std::make_unique<store::Recordset>(*db);
    if (source && source->recordset())
        rs->openCopyOf(*source->recordset());
    else
        rs->open();
    m_db = std::move(db);
    m_recordset = std::move(rs);
    m_recordset->setHeld(m_editing);
    connect(m_recordset.get(), &store::Recordset::currentChanged, this, &DataControl::refresh);
    connect(m_recordset.get(), &store::Recordset::currentReread, this, &DataControl::showReread);
    refresh();
}

void DataControl::close()
{
    release();
    refresh();
}

bool DataControl::isOpen() const
{
    return m_recordset && m_recordset->state() == store::Recordset::adStateOpen;
}

void DataControl::bind(QLineEdit* edit, int field)
{
    m_bindings.push_back({edit, field});
    connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& text) { onEdited(field, text); });
    refresh();
}

void DataControl::bind(QPlainTextEdit* edit, int field)
{
    m_bindings.push_back({edit, field});
    connect(edit, &QPlainTextEdit::textChanged, this, [this, edit, field] {
        if (!m_refreshing && !edit->isReadOnly())
            onEdited(field, edit->toPlainText());
    });
    refresh();
}

void DataControl::bind(QLabel* label, int field)
{
    m_bindings.push_back({label, field});
    refresh();
}

void DataControl::onEdited(int field, const QString& text)
{
    if (m_refreshing || !m_recordset || !m_recordset->hasCurrent())
        return;
    try {
        m_recordset->setValue(field, text);
    } catch (const core::Error& e) {
        if (m_dialogs)
            m_dialogs->showError(e.text());
    }
}

void DataControl::setEditing(bool editing)
{
    m_editing = editing;
    if (m_recordset)
        m_recordset->setHeld(editing);
}

void DataControl::showReread()
{
    showValues(!m_editing);
}

void DataControl::refresh()
{
    showValues(true);
}

void DataControl::showValues(bool boxes)
{
    m_refreshing = true;
    for (const Binding& b : m_bindings) {
        if (!boxes && !qobject_cast<QLabel*>(b.widget))
            continue;
        QString text;
        if (m_recordset && m_recordset->hasCurrent())
            text = m_recordset->value(b.field).value_or(QString());
        if (auto* edit = qobject_cast<QLineEdit*>(b.widget)) {
            if (edit->text() != text) {
                edit->setText(text);
                edit->setCursorPosition(0);
            }
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(b.widget)) {
            if (plain->toPlainText() != text) {
                // Through the document: the widget's own setPlainText also selects the new text
                // and scrolls to it, which costs as much again as the rest of the move.
                plain->document()->setPlainText(text);
                plain->setTextCursor(QTextCursor(plain->document()));
            }
        } else if (auto* label = qobject_cast<QLabel*>(b.widget)) {
            label->setText(text);
        }
    }
    m_refreshing = false;
}

void DataControl::navigate(Button button)
{
    if (!m_recordset)
        return;
    if (m_guard && !m_guard())
        return;
    store::Recordset& rs = *m_recordset;
    try {
        switch (button) {
        case First: rs.moveFirst(); break;
        case Last: rs.moveLast(); break;
        case Next:
            if (!rs.isEOF())
                rs.moveNext();
            if (rs.isEOF())
                rs.moveLast(); // the end-of-file action keeps the last record current
            break;
        case Previous:
            if (!rs.isBOF())
                rs.movePrevious();
            if (rs.isBOF())
                rs.moveFirst(); // likewise at the beginning
            break;
        }
    } catch (const core::Error& e) {
        if (m_dialogs)
            m_dialogs->showError(e.text());
        return; // the position is where it was
    }
    emit moved();
}

void DataControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutBar();
}

void DataControl::layoutBar()
{
    const int h = height();
    const int w = qMax(h, 12) * 3 / 4 + 2;
    m_buttons[First]->setGeometry(0, 0, w, h);
    m_buttons[Previous]->setGeometry(w, 0, w, h);
    m_buttons[Next]->setGeometry(width() - 2 * w, 0, w, h);
    m_buttons[Last]->setGeometry(width() - w, 0, w, h);
    m_caption->setGeometry(2 * w, 0, qMax(0, width() - 4 * w), h);
}

} // namespace ui
