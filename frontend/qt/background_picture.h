#pragma once

#include <QSvgRenderer>
#include <QWidget>

namespace sorvane {

// The picture under the converter's controls, drawn from a vector image at the
// screen's own resolution and stretched over the whole widget.
class BackgroundPicture : public QWidget {
    Q_OBJECT
public:
    explicit BackgroundPicture(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSvgRenderer renderer_;
};

}  // namespace sorvane
