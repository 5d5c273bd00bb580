#pragma once

#include <QFrame>

// A vertical sound level bar: a narrow trough filled from the bottom, green
// while its input is recorded and grey while it is not, beside a scale.
class VolumeBar : public QFrame {
    Q_OBJECT

public:
    explicit VolumeBar(QWidget* parent = nullptr);

    // Level 0 … 100 (more counts as 100); repaints at once.
    void SetLevel(int level);
    // Grey instead of green; repaints at once.
    void SetInactive(bool inactive);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int level = 0;
    bool inactive = true;
};
