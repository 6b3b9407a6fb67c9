/*
 * Loads an SVG picture once and draws it across the whole widget at each paint event.
 */
#include "frontend/qt/background_picture.h"

#include <QPainter>

namespace sorvane {

BackgroundPicture::BackgroundPicture(QWidget* parent)
    : QWidget(parent), renderer_(QStringLiteral(":/images/background.svg")) {
    renderer_.setAspectRatioMode(Qt::IgnoreAspectRatio);
    // Clicks, right clicks and drops belong to the dialog beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Qt no longer erases the widget before painting, so the picture has to cover all of it,
    // whatever its proportions.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

void BackgroundPicture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    renderer_.render(&painter, rect());
}

}  // namespace sorvane
