// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/settings.h"

#include <QStringList>

class QWidget;

namespace ui {
class Dialogs;
}

namespace report {

class DataEnv;

// Every record whose five texts are the five bound values, in table order.
inline constexpr char SelectByFiveTexts[] =
    "SELECT ID, DomainName, EMail, AccountName, Password, MoreInformation FROM Info "
    "WHERE DomainName = ? AND EMail = ? AND AccountName = ? AND Password = ? AND MoreInformation = ?";

// Points Command1 at the five texts (DomainName, EMail, AccountName, Password, MoreInformation),
// passed unchanged. Throws core::Error unless exactly five texts are given.
void pointCommand1(DataEnv& env, const QStringList& fiveTexts);

// The data environment of the report: made on the first preview and kept until the program ends.
// It belongs to one vault; a call with other connection settings (another vault) makes a new one.
DataEnv& dataEnv(const store::ConnectionSettings& connection);
// The data environment if one has been made, or nullptr.
DataEnv* currentDataEnv();
// Closes the data environment and lets its key go (a lock); the next preview makes a new one.
void dropDataEnv();

// The Click of cmdpreview: points Command1 at the five texts (read by the caller, in this order,
// from txtdname, txtemail, txtaname, txtpassword, txtminfo), shows the report preview (modeless,
// no owner) and closes rsCommand1 again. The report disables `mainWindow` while its preview is open.
// A failure is shown through `dialogs` as an "Error" box and leaves `mainWindow` enabled; nothing
// is thrown. `dialogs` must outlive the preview window.
void cmdpreview_Click(QWidget* mainWindow, ui::Dialogs& dialogs, const store::ConnectionSettings& connection,
                      const QStringList& fiveTexts);

} // namespace report
