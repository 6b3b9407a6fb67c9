#pragma once

#include <QDialog>

#include "ui_about_dialog.h"

namespace sorvane {

// The program's name and version; opened from the converter window's context menu.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);

private:
    Ui::AboutDialog ui;
};

}  // namespace sorvane
