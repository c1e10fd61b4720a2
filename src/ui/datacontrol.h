// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/database.h"
#include "store/recordset.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;

namespace ui {

class Dialogs;

// A bound record source with a navigation bar: first, previous, caption, next, last. It owns one
// connection and one Recordset, and keeps every bound widget showing its field of the current
// record (the empty text when there is none or the field is Null).
class DataControl : public QWidget {
    Q_OBJECT
public:
    enum Button { First, Previous, Next, Last };

    explicit DataControl(QWidget* parent = nullptr);
    ~DataControl() override;

    void setCaption(const QString& caption);
    QString caption() const;

    // Where failures of the navigation bar are shown; without it they are swallowed.
    void setDialogs(Dialogs* dialogs) { m_dialogs = dialogs; }

    // Opens its own connection and reads the table; throws core::Error.
    void open(const store::ConnectionSettings& settings);
    // Opens as open() does; the rows come from `source`'s snapshot when the file still holds them.
    void open(const store::ConnectionSettings& settings, DataControl* source);
    void close();
    bool isOpen() const;

    // The current record set; null until open() succeeded.
    store::Recordset* recordset() const { return m_recordset.get(); }
    // Its connection; null until open() succeeded.
    store::Database* database() const { return m_db.get(); }

    // Typed text becomes the field's pending value; the widget is refreshed on every move.
    void bind(QLineEdit* edit, int field);
    void bind(QPlainTextEdit* edit, int field);
    void bind(QLabel* label, int field);
    void refresh();

    // Edit mode: the record set holds the current record as read, and a refresh, a merge or a
    // followed file leaves the text boxes (text, cursor, selection, undo) exactly as they are;
    // only a move to another record, a save or a cancel puts the record's values in them.
    void setEditing(bool editing);
    bool isEditing() const { return m_editing; }

    // Asked before the navigation bar moves; returning false keeps the position.
    void setMoveGuard(std::function<bool()> guard) { m_guard = std::move(guard); }

    // What a press of a navigation button does, with the bar's end-of-set rules: moving back from
    // the first record or on from the last leaves that record current.
    void navigate(Button button);
    QToolButton* button(Button which) const { return m_buttons[which]; }

signals:
    void moved(); // the navigation bar changed the current record

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void release();
    struct Binding {
        QWidget* widget;
        int field;
    };
    void layoutBar();
    void onEdited(int field, const QString& text);
    // The same record read again: the labels follow it, and the boxes too outside edit mode.
    void showReread();
    void showValues(bool boxes);

    std::unique_ptr<store::Database> m_db;
    std::unique_ptr<store::Recordset> m_recordset;
    std::vector<Binding> m_bindings;
    QToolButton* m_buttons[4] = {};
    QLabel* m_caption = nullptr;
    Dialogs* m_dialogs = nullptr;
    std::function<bool()> m_guard;
    bool m_refreshing = false;
    bool m_editing = false;
};

} // namespace ui
