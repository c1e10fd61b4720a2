// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/settings.h"

#include <QWidget>

class QPlainTextEdit;

namespace lock {

// The recovery sheet that lists the program's three passwords. It has no handlers: the user reads
// it and closes it.
class frmsecpass : public QWidget {
    Q_OBJECT
public:
    explicit frmsecpass(const store::SheetPasswords& passwords, QWidget* parent = nullptr);
    ~frmsecpass() override;

    // The eleven lines, each ended by CR LF.
    static QString sheetText(const store::SheetPasswords& passwords);

    QPlainTextEdit* Text1 = nullptr;
};

} // namespace lock
