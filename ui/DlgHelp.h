#pragma once

#include <memory>

#include <QDialog>

namespace Ui {
class DlgHelp;
}

// The built-in user guide: sound setup, graphics driver, internal and external
// recording, screen recording and camera recording, with an illustration.
class DlgHelp : public QDialog {
    Q_OBJECT

public:
    explicit DlgHelp(QWidget* parent = nullptr);
    ~DlgHelp() override;

private:
    std::unique_ptr<Ui::DlgHelp> ui;
};
