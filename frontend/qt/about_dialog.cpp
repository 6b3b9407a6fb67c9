/*
 * Fills the About window from its form, fixes its size, shows the program's icon in the title bar
 * and a label, and lets the OK button close it.
 */
#include "frontend/qt/about_dialog.h"

#include <QIcon>

namespace sorvane {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    ui.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    const QIcon icon(QStringLiteral(":/icons/sorvane.svg"));
    setWindowIcon(icon);
    ui.iconLabel->setPixmap(icon.pixmap(ui.iconLabel->size()));
    connect(ui.okButton, &QPushButton::clicked, this, &AboutDialog::accept);
}

}  // namespace sorvane
