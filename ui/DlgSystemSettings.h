#pragma once

#include <memory>

#include <QDialog>

namespace Ui {
class DlgSystemSettings;
}

// The settings dialog: the output folder for recordings. The folder is chosen
// with the folder browser and shown read-only; OK stores it in the settings
// file and in g_videoFolder, Cancel (also Escape and the title bar's close)
// changes nothing.
class DlgSystemSettings : public QDialog {
    Q_OBJECT

public:
    explicit DlgSystemSettings(QWidget* parent = nullptr);
    ~DlgSystemSettings() override;

public slots:
    int OnBtnOK();
    int OnBtnCancel();
    int OnChooseFolder();

private:
    std::unique_ptr<Ui::DlgSystemSettings> ui;
};
